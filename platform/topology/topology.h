#pragma once
// The topology layer in one include: the interface the walk uses and its two
// implementations (real sysfs, simulated tree).

#include "platform/topology/sim_topology.h"
#include "platform/topology/sysfs_topology.h"
#include "platform/topology/topology_backend.h"

#pragma once
// The Windows topology walk over the system's own calls, for code that must not see the
// system headers (their types clash with the station's own registry and version records).
#include <memory>

#include "platform/topology/topology_backend.h"

namespace prov {

std::unique_ptr<TopologyBackend> MakeSetupApiTopology();

}  // namespace prov

#pragma once
// A recorded Windows machine for the topology walk: one controller whose root hub has two
// hubs of eight ports, a loader on every port, answering the system calls as Windows
// answers them. Kept apart from the walk's own header, which declares a version record of
// the same name as the system's.
#include <cstddef>
#include <memory>

#include "platform/topology/topology_backend.h"

namespace prov::test {

inline constexpr int kRecordedHubs = 2;
inline constexpr int kRecordedHubPorts = 8;
inline constexpr uint16_t kRecordedLoaderPid = 0x5A21;
inline constexpr uint16_t kRecordedHubVid = 0x05E3;
inline constexpr uint16_t kRecordedHubPid = 0x0608;

// Something pulled in the middle of a walk; hubs are 1..2 on the root hub's ports, ports
// 1..8 on a hub's.
struct RecordedFaults {
    int goneOnDriverKeyHub = 0;  // this loader leaves as its driver key is asked
    int goneOnDriverKeyPort = 0;
    int nodeLeftHub = 0;  // this loader's port still reports it, its node is gone
    int nodeLeftPort = 0;
    int pulledHub = 0;  // this hub cannot be opened any more
};

class RecordedTopology {
public:
    virtual ~RecordedTopology() = default;
    // The Windows topology backend over the recorded machine.
    virtual TopologyBackend& Backend() = 0;
    // Files the machine has open, and handles the backend holds.
    virtual int OpenFiles() const = 0;
    virtual size_t OpenHandles() const = 0;
};

std::unique_ptr<RecordedTopology> MakeRecordedTopology(const RecordedFaults& faults = {});

}  // namespace prov::test

#pragma once
// Device-change notifications: the station's stand-in for the window message a top-level
// window receives when USB devices come and go. A source delivers one event type per
// change to one handler; the station only counts them (each count costs one rescan), so a
// source may report a change more than once but must never miss one.

#include <cstdint>
#include <functional>

namespace prov {

// Event types handed to the handler (the values the station's device-change handler counts).
inline constexpr uint32_t kDeviceNodesChanged = 0x0007;    // something changed, unspecified
inline constexpr uint32_t kDeviceArrival = 0x8000;         // a device was added
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;  // a device was removed

// Called from the source's own thread (or from whoever emits, for a simulated source).
// Must not block for long: it runs on the source's delivery path.
using DeviceChangeHandler = std::function<void(uint32_t eventType)>;

class HotplugSource {
public:
    virtual ~HotplugSource() = default;
    // Starts delivering events to `handler`. Returns false (and delivers nothing) when the
    // source cannot run here or is already started.
    virtual bool Start(DeviceChangeHandler handler) = 0;
    // Stops delivery. When it returns the handler is not running and is never called
    // again. Safe to call when not started and more than once.
    virtual void Stop() = 0;
    // Short name for logs and the terminal view ("udev", "sysfs-poll", "simulated").
    virtual const char* Name() const = 0;
};

}  // namespace prov

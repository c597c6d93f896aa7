/*
 * Udev is checked on each call. Without it, the sysfs poll gets the given root and clock and its
 * default 500 ms interval.
 */
#include "platform/hotplug/make_hotplug.h"

#include "platform/hotplug/sysfs_poll_hotplug.h"
#include "platform/hotplug/udev_hotplug.h"

namespace prov {

std::unique_ptr<HotplugSource> MakeSystemHotplug(const std::string& sysRoot, Clock& clock) {
    if (UdevHotplug::Available()) {
        return std::make_unique<UdevHotplug>();
    }
    return std::make_unique<SysfsPollHotplug>(sysRoot, clock);
}

}  // namespace prov

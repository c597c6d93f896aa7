#pragma once
// Picks the hotplug source for this machine: the udev monitor when a udev daemon runs,
// else the sysfs poll below `sysRoot`.

#include <memory>
#include <string>

#include "platform/hotplug/hotplug.h"
#include "support/clock.h"

namespace prov {

std::unique_ptr<HotplugSource> MakeSystemHotplug(const std::string& sysRoot = "/sys",
                                                 Clock& clock = SystemClock());

}  // namespace prov

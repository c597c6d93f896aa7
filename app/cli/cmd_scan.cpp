// provisor-cli scan [--sysfs ROOT] [--all]: runs the station's device search once and
// prints what it finds, so an engineer can check cabling and hubs at a station. Without
// --all: one line per loader device the station would provision (the monitor's
// Search(2)). With --all: the controllers, hubs and every device of the walk, loader or
// not, indented by hub depth. Walk failures go to stderr.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "app/cli/cli_command.h"
#include "app/cli/stderr_log.h"
#include "discovery/jx_scan.h"
#include "platform/topology/sysfs_topology.h"
#include "support/log.h"
#include "support/text.h"

namespace prov {
namespace {

std::string Indent(const std::string& location) {
    size_t depth = 0;
    for (char c : location) {
        depth += c == '-' ? 1 : 0;
    }
    return std::string(2 * depth, ' ');
}

// "2-3-1" -> {2, 3, 1}.
std::vector<int> LocationKey(const std::string& location) {
    std::vector<int> key;
    int value = 0;
    for (char c : location) {
        if (c == '-') {
            key.push_back(value);
            value = 0;
        } else if (c >= '0' && c <= '9' && value < 100000) {
            value = value * 10 + (c - '0');
        }
    }
    key.push_back(value);
    return key;
}

std::string DeviceLine(const UsbDeviceRecord& d) {
    return StrPrintf("%-10s %04x:%04x  bcdUSB %04x  ", d.location.c_str(), d.vendorId, d.productId,
                     d.bcdUsb);
}

int RunScan(const std::string& root, bool all) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "scan: %s is not a directory\n", root.c_str());
        return 1;
    }
    SysfsTopology topology(root);
    StderrLog log;
    JXScan scan(0, &log, topology);
    if (!all) {
        const int count = scan.Search(2);
        for (int i = 0; i < count; ++i) {
            UsbDeviceRecord d;
            if (scan.GetDevice(i, d) == 1) {
                std::printf("%s%-10s %s\n", DeviceLine(d).c_str(),
                            d.deviceType == VendorOdd ? "VendorOdd" : "VendorEven",
                            d.devicePath.c_str());
            }
        }
        std::printf("%d loader device(s)\n", count);
        return 0;
    }
    scan.EnumerateHostControllers();
    // Controllers, hubs and devices merged into walk order: by the port numbers of their
    // locations, a hub before what hangs on it.
    std::vector<std::pair<std::vector<int>, std::string>> lines;
    for (const auto& c : scan.Controllers()) {
        lines.emplace_back(
            LocationKey(c.locationPrefix),
            StrPrintf("controller %-3s %-8s %s  ports %d%s", c.locationPrefix.c_str(),
                      c.controllerPath.c_str(),
                      c.rootHubName.empty() ? "(root hub unknown)" : c.rootHubName.c_str(),
                      c.portCount,
                      !c.rootHubName.empty() && c.highSpeedRoot == 0
                          ? "  (USB 1.x: the station does not walk its ports)"
                          : ""));
    }
    for (const auto& h : scan.Hubs()) {
        lines.emplace_back(LocationKey(h.location),
                           StrPrintf("%shub    %-10s %s  ports %d", Indent(h.location).c_str(),
                                     h.location.c_str(), h.hubName.c_str(), h.portCount));
    }
    int loaders = 0;
    for (const auto& d : scan.Devices()) {
        const bool loader = IsLoaderClass(d.vendorId, d.productId);
        loaders += loader ? 1 : 0;
        lines.emplace_back(
            LocationKey(d.location),
            StrPrintf("%s%s%-7s %s", Indent(d.location).c_str(), DeviceLine(d).c_str(),
                      loader ? "loader" : "-", d.devicePath.c_str()));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& line : lines) {
        std::printf("%s\n", line.second.c_str());
    }
    std::printf("%zu device(s), %d loader device(s), %zu hub(s)\n", scan.Devices().size(), loaders,
                scan.Hubs().size());
    return 0;
}

CliCommandRegistrar scanCommand([](CLI::App& app) {
    auto root = std::make_shared<std::string>("/sys");
    auto all = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand(
        "scan", "Search the USB tree once and list the loader devices the station would see");
    sub->add_option("--sysfs", *root, "sysfs root to read instead of /sys (e.g. a copy)");
    sub->add_flag("--all", *all, "List every controller, hub and device of the walk");
    return CliCommand{sub, [root, all]() { return RunScan(*root, *all); }};
});

}  // namespace
}  // namespace prov

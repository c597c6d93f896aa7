/*
 * Writes the simulated loader's stored items, received commands and counters as files under one
 * directory, each through Replace. It stops at the first file that cannot be written and leaves
 * the reason in `error`.
 */
#include "gadget/state_dump.h"

#include <cstdio>
#include <fstream>

namespace prov::gadget {
namespace {

bool Replace(const std::string& path, const std::string& bytes, std::string& error) {
    const std::string aside = path + ".new";
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            error = "cannot write " + aside;
            return false;
        }
    }
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path;
        return false;
    }
    return true;
}

}  // namespace

bool WriteStateDump(const std::string& dir, const sim::LoaderDevice& device, std::string& error) {
    auto keys = device.ItemKeys();
    // An item whose lookup returns nothing is skipped, yet it still counts in the "items" line
    // below, because that line uses the number of keys.
    for (auto [selector, id] : keys) {
        auto payload = device.Item(selector, id);
        if (!payload) {
            continue;
        }
        std::string name =
            dir + "/item-" + std::to_string(selector) + "-" + std::to_string(id) + ".bin";
        if (!Replace(name, std::string(payload->begin(), payload->end()), error)) {
            return false;
        }
    }
    std::string commands;
    char line[64];
    for (const auto& c : device.Commands()) {
        std::snprintf(line, sizeof line, "%02x %08x %u\n", c.Opcode(), c.tag, c.dataLength);
        commands += line;
    }
    if (!Replace(dir + "/commands.txt", commands, error)) {
        return false;
    }
    std::string state = "present " + std::to_string(device.Present() ? 1 : 0) + "\nrestarts " +
                        std::to_string(device.RestartCount()) + "\nitems " +
                        std::to_string(keys.size()) + "\n";
    return Replace(dir + "/state.txt", state, error);
}

}  // namespace prov::gadget

// Feeds arbitrary bytes to the scenario parser: it must reject or accept without crashing,
// and an accepted scenario must hold what the parser promises.
//
// Byte mutations almost always break the JSON before the scenario rules are reached, so a
// custom mutator mostly edits the document instead: it parses the input, changes one
// value, key or list of it (numbers at the edges of their ranges, the scenario's own
// words, removed or repeated entries) and writes it back as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/scenario.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Json = nlohmann::json;

constexpr const char* kWords[] = {
    "controllers", "devices",      "end_ms",   "bus",        "ports",         "hubs",
    "port",        "name",         "plug_ms",  "unplug_ms",  "ready",         "latency",
    "command_ms",  "write_ms",     "reset_ms", "events",     "at_ms",         "action",
    "plug",        "unplug",       "faults",   "fault",      "opcode",        "after",
    "times",       "any",          "vid",      "pid",        "bcd_usb",       "vanish",
    "status1",     "stall_status", "bad_tag",  "crash_host", "overflow_host", "fail_open_write",
    "fail_reset",  "0x26",         "1-1",      "1-3.2",      "2-1.4.3",       "",
};
constexpr int64_t kNumbers[] = {
    -1,  0,   1,     2,     7,          15,           16,           127,       128,
    255, 256, 65535, 65536, 2147483647, 4294967295LL, 4294967296LL, INT64_MAX, INT64_MIN};

void Collect(Json& node, std::vector<Json*>& nodes) {
    nodes.push_back(&node);
    if (node.is_structured()) {
        for (auto& child : node) {
            Collect(child, nodes);
        }
    }
}

void MutateNode(Json& node, std::mt19937& rng) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    switch (pick(6)) {
        case 0:
            // One either side too, wrapping at the ends of the 64-bit range.
            node = static_cast<int64_t>(static_cast<uint64_t>(kNumbers[pick(std::size(kNumbers))]) +
                                        pick(3) - 1);
            break;
        case 1:
            node = kWords[pick(std::size(kWords))];
            break;
        case 2:
            node = pick(2) == 0;
            break;
        case 3:  // drop an entry
            if (node.is_array() && !node.empty()) {
                node.erase(pick(node.size()));
            } else if (node.is_object() && !node.empty()) {
                auto it = node.begin();
                std::advance(it, static_cast<long>(pick(node.size())));
                node.erase(it);
            }
            break;
        case 4:  // repeat an entry
            if (node.is_array() && !node.empty()) {
                node.push_back(Json(node[pick(node.size())]));
            }
            break;
        default:  // add a key the parser knows, with a value taken from elsewhere
            if (node.is_object()) {
                Json value =
                    node.empty()
                        ? Json(kNumbers[pick(std::size(kNumbers))])
                        : Json(*std::next(node.begin(), static_cast<long>(pick(node.size()))));
                node[kWords[pick(std::size(kWords))]] = std::move(value);
            } else if (node.is_array()) {
                node.push_back(Json::object());
            }
            break;
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    std::mt19937 rng(seed);
    Json doc = Json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded() || rng() % 8 == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);  // the syntax too gets its share
    }
    std::vector<Json*> nodes;
    Collect(doc, nodes);
    MutateNode(*nodes[rng() % nodes.size()], rng);
    const std::string out = doc.dump();
    if (out.size() > maxSize) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prov::sim::Scenario s;
    std::string error;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (prov::sim::ParseScenario(text, s, error)) {
        if (s.controllers.empty() || s.endMs < s.LastEventMs()) {
            std::abort();
        }
        for (const auto& d : s.devices) {
            // No events at all is a device the bench plugs by hand; a timeline starts with
            // its plug.
            if (!d.events.empty() && !d.events.front().plug) {
                std::abort();
            }
        }
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}

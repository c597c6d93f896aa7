#pragma once
// What the loader gadget's device holds, written where a test or an engineer can read it:
// one file per stored item ("item-<selector>-<id>.bin", the payload as stored), and
// "commands.txt", one line per command received ("<opcode> <tag> <data length>" in hex,
// hex, decimal; a resent command repeats its tag), then "state.txt" ("present 1",
// "restarts N", "items N"). Files are replaced whole (written aside, then renamed), so a
// reader never sees half a file.

#include <string>

#include "sim/loader_device.h"

namespace prov::gadget {

// False when a file could not be written (the reason in `error`).
bool WriteStateDump(const std::string& dir, const sim::LoaderDevice& device, std::string& error);

}  // namespace prov::gadget

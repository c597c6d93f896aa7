#pragma once
// The engineers' check of a key database before it goes to a station (provisor-cli kdb):
// loads and verifies the file exactly as the window's load command does.

#include <string>

namespace prov {

struct KeyFileCheck {
    int error = 1;        // 0 when the file is a valid key database
    std::string report;   // on success: path, key count, unused count, creation time
    std::string failure;  // on failure: the failing step's log line(s)
};

KeyFileCheck CheckKeyFile(const std::string& path);

}  // namespace prov

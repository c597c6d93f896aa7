/*
 * Parses the compiled-in PROVISOR_VERSION text into four numbers.
 */
#include "app/core/file_version.h"

#include <cstdio>

namespace prov {

bool ReadProgramFileVersion(unsigned parts[4]) {
    unsigned read[4] = {0, 0, 0, 0};
    // Only the major part is required: "2.5" gives 2, 5, 0, 0.
    if (std::sscanf(PROVISOR_VERSION, "%u.%u.%u.%u", &read[0], &read[1], &read[2], &read[3]) < 1) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        parts[i] = read[i];
    }
    return true;
}

}  // namespace prov

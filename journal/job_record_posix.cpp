// The station's host and operator names on Linux.
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "journal/job_record.h"

namespace prov::journal {

std::string HostName() {
    char name[256] = {};
    // The buffer is zeroed and one byte held back, so a truncated name stays terminated.
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::string LoginName() {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    // No passwd entry, or a failed lookup, gives the effective user id as digits.
    return std::to_string(geteuid());
}

}  // namespace prov::journal

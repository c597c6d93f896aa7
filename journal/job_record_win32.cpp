// The station's host and operator names on Windows, as UTF-8.
#include <windows.h>

#include <string>

#include "journal/job_record.h"

namespace prov::journal {
namespace {

// Converts `units` UTF-16 units in two passes, sizing then filling; with an explicit length no
// terminator is written, and a failed conversion gives an empty string.
std::string Utf8Of(const wchar_t* text, int units) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string out(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
    }
    return out;
}

}  // namespace

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) {
        return "";
    }
    // On success `size` is the name's length without its terminator.
    return Utf8Of(name, static_cast<int>(size));
}

std::string LoginName() {
    wchar_t name[257] = {};
    DWORD size = 257;  // with the terminator
    if (!GetUserNameW(name, &size) || size == 0) {
        return "";
    }
    // Here `size` counts the terminator, hence the one taken off.
    return Utf8Of(name, static_cast<int>(size - 1));
}

}  // namespace prov::journal

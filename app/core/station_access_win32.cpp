// Whether the operator may write the station's log directory, on Windows: the directory's
// access list decides, so the check is the write itself (a probe file that deletes itself
// on close). The port map lives in the registry, which falls back to memory on its own.
#include <windows.h>

#include <string>

#include "app/core/station_access.h"
#include "support/text.h"

namespace prov {
namespace {

std::wstring WideOf(const std::string& text) {
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(units > 0 ? static_cast<size_t>(units) : 0, L'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            units);
    }
    return out;
}

std::string UserName() {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (!GetUserNameW(name, &size) || size == 0) {
        return "this user";
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size - 1), nullptr, 0,
                                          nullptr, nullptr);
    std::string out(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size - 1), out.data(), bytes, nullptr,
                        nullptr);
    return out;
}

// Empty when `dir` is missing, not a directory, or this user may create files in it.
std::string CheckDirectoryWritable(std::string dir) {
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) {
        dir.pop_back();
    }
    const std::wstring wide = WideOf(dir);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (dir.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return {};
    }
    const std::wstring probe =
        wide + L"\\.provisor-write-probe-" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return {};
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_WRITE_PROTECT) {
        return {};
    }
    return StrPrintf(
        "user %s may not write %s (%s); an administrator gives the station's users "
        "write access to it",
        UserName().c_str(), dir.c_str(),
        err == ERROR_WRITE_PROTECT ? "the medium is write-protected" : "access denied");
}

}  // namespace

std::string CheckOperatorAccess(const std::string& logDir, const std::string& /*storeFile*/) {
    return CheckDirectoryWritable(logDir);
}

}  // namespace prov

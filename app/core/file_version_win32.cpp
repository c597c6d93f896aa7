// The file version from the running program's version resource (VS_FIXEDFILEINFO).
#include <windows.h>

#include <string>
#include <vector>

#include "app/core/file_version.h"

namespace prov {

bool ReadProgramFileVersion(unsigned parts[4]) {
    std::wstring path(MAX_PATH, L'\0');
    // A result equal to the buffer size means the path was cut off. The buffer then doubles,
    // starting from MAX_PATH, and the loop gives up once a cut-off read already used 32768 or more
    // characters.
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return false;
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) {
            return false;
        }
        path.resize(path.size() * 2);
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return false;
    }
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        return false;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    // The root query yields the fixed file information. A block that is too short or lacks the
    // fixed VS_FIXEDFILEINFO signature counts as having no version.
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) ||
        info == nullptr || infoSize < sizeof(VS_FIXEDFILEINFO) ||
        info->dwSignature != 0xFEEF04BDu) {
        return false;
    }
    // Each 32-bit half holds two 16-bit parts, high word first: MS gives major and minor, LS gives
    // build and revision.
    parts[0] = HIWORD(info->dwFileVersionMS);
    parts[1] = LOWORD(info->dwFileVersionMS);
    parts[2] = HIWORD(info->dwFileVersionLS);
    parts[3] = LOWORD(info->dwFileVersionLS);
    return true;
}

}  // namespace prov

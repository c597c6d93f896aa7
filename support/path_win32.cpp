// Path helpers on Windows. Paths are UTF-8 in the station; the wide calls get UTF-16.
#include <windows.h>

#include <string>

#include "support/path.h"

namespace {

// Converts UTF-8 to UTF-16 over the view's own length, so the text needs no terminator; empty or
// unconvertible input gives an empty string.
std::wstring WideOf(std::string_view text) {
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(units > 0 ? static_cast<size_t>(units) : 0, L'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            units);
    }
    return out;
}

}  // namespace

std::string GetModuleDir() {
    // Long paths: grow the buffer until the whole name fits.
    std::wstring buf(MAX_PATH, L'\0');
    // GetModuleFileNameW returns the full buffer size when it truncated, so only n below the size
    // counts as the whole name; the buffer doubles from MAX_PATH and the call gives up once it has
    // reached 32768 units without fitting.
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return {};
        }
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) {
            return {};
        }
        buf.resize(buf.size() * 2);
    }
    // buf no longer holds a terminator, so the converted UTF-8 has none either and is sized
    // exactly.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string path(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()), path.data(), bytes,
                        nullptr, nullptr);
    // The station joins names with '/', which every Windows file call accepts.
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return path.substr(0, slash + 1);
}

int GetPathKind(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return 0;
    }
    // A path the call cannot find, or whose attributes it cannot read, counts as missing (0).
    const DWORD attributes = GetFileAttributesW(WideOf(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 2 : 1;
}

// Same rules as the POSIX version: "C:\logs" becomes "C:/logs/", and an empty path stays empty.
std::string NormalizeDir(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (!out.empty() && out.back() != '/') {
        out += '/';
    }
    return out;
}

/*
 * Answers path questions on POSIX: the executable's directory from /proc/self/exe, whether a path
 * is missing, a directory or another file, and a directory string normalised to end with '/'.
 */
#include "support/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

std::string GetModuleDir() {
    // Linux has no limit of 260 units on this path; read it whole.
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // A result that fills the whole 4096-byte buffer may have been cut, so it counts as failure.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
        return {};
    }
    buf.resize(static_cast<size_t>(n));
    size_t slash = buf.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return buf.substr(0, slash + 1);
}

int GetPathKind(std::string_view path) {
    std::string p(path);
    if (p.empty() || p.find('\0') != std::string::npos) {
        return 0;
    }
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) {
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 2 : 1;
}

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

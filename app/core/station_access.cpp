/*
 * Explains in one line why this user cannot write the station's log directory or machine store on
 * a POSIX system. CheckOperatorAccess checks the log directory first, then the store's directory,
 * then the store file, and stops at the first refusal. CheckWritable asks access() and reports
 * only permission, privilege or read-only errors. Refusal then names the owner, group and mode and
 * the step an administrator takes.
 */
#include "app/core/station_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/text.h"

namespace prov {
namespace {

std::string UserName() {
    if (const passwd* pw = getpwuid(geteuid())) {
        return pw->pw_name;
    }
    // Falls back to the number, such as "uid 1001", when the password database has no entry.
    return "uid " + std::to_string(geteuid());
}

std::string GroupName(gid_t gid) {
    if (const group* gr = getgrgid(gid)) {
        return gr->gr_name;
    }
    return std::to_string(gid);
}

std::string OwnerName(uid_t uid) {
    if (const passwd* pw = getpwuid(uid)) {
        return pw->pw_name;
    }
    return std::to_string(uid);
}

// The refusal for `path`, which this user may not write (errno `err`).
std::string Refusal(const std::string& path, const struct stat& st, int err) {
    const std::string user = UserName();
    std::string line =
        StrPrintf("user %s may not write %s (owner %s, group %s, mode %04o: %s)", user.c_str(),
                  path.c_str(), OwnerName(st.st_uid).c_str(), GroupName(st.st_gid).c_str(),
                  static_cast<unsigned>(st.st_mode & 07777), std::strerror(err));
    if (err == EROFS) {
        return line + "; the file system is mounted read-only";
    }
    // For group 0 or a group without write permission, joining the group is not suggested; the
    // advice is to make the path writable by the group instead.
    if (st.st_gid == 0 || (st.st_mode & S_IWGRP) == 0) {
        return line + "; an administrator makes it writable by the station's group";
    }
    const std::string group = GroupName(st.st_gid);
    return line + StrPrintf(
                      "; an administrator adds the user to the station's group with "
                      "'adduser %s %s', then %s logs in again",
                      user.c_str(), group.c_str(), user.c_str());
}

// Empty when `path` is missing or this user may write in it (a directory) or to it.
std::string CheckWritable(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return {};
    }
    // Creating files in a directory needs both write and search permission.
    const int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return {};  // not ours to judge: the store and the log say what is wrong with it
    }
    if (::access(path.c_str(), mode) == 0) {
        return {};
    }
    const int err = errno;
    // Any other error gives empty, the same as no refusal.
    if (err != EACCES && err != EPERM && err != EROFS) {
        return {};
    }
    return Refusal(path, st, err);
}

std::string WithoutTrailingSlash(std::string path) {
    // A lone "/" is kept so the root is still checked; "Log//" becomes "Log".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string CheckOperatorAccess(const std::string& logDir, const std::string& storeFile) {
    std::string refusal = CheckWritable(WithoutTrailingSlash(logDir));
    if (refusal.empty() && !storeFile.empty()) {
        const size_t slash = storeFile.rfind('/');
        // A bare file name is checked in ".". For "data/store.db", "data/" is trimmed to "data"
        // and checked, then the file.
        const std::string dir = slash == std::string::npos ? "." : storeFile.substr(0, slash + 1);
        refusal = CheckWritable(WithoutTrailingSlash(dir));
        if (refusal.empty()) {
            refusal = CheckWritable(storeFile);
        }
    }
    return refusal;
}

}  // namespace prov

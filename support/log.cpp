#include "support/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "support/file_write.h"
#include "support/path.h"
#include "support/text.h"

namespace {

constexpr size_t kMaxRecordUnits = 1023;

// Writes all of `data`, retrying short writes. False on any error.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The log directory, opened without following a link in its last component.
int OpenLogDir(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return prov::OpenDirectory(dir.c_str());
}

}  // namespace

cmLog::cmLog(const std::string& dir, int& ok, prov::Clock* clock)
    : m_clock(clock != nullptr ? clock : &prov::SystemClock()) {
    ok = 1;
    if (GetPathKind(dir) != 2) {  // missing, or a file where the directory should be
        ok = 0;
        return;
    }
    // The directory itself must not be a link either: a planted link would send every
    // operator's records into a directory of someone else's choosing.
    const int dirFd = OpenLogDir(dir);
    if (dirFd < 0) {
        ok = 0;
        return;
    }
    ::close(dirFd);
    m_strDir = dir;
    if (m_strDir.back() != '/') {
        if (m_strDir.back() == '\\') {
            for (char& c : m_strDir) {
                if (c == '\\') {
                    c = '/';
                }
            }
        } else {
            m_strDir += '/';
        }
    }
}

cmLog::cmLog(prov::Clock* clock) : m_clock(clock != nullptr ? clock : &prov::SystemClock()) {}

cmLog::~cmLog() = default;

std::string cmLog::FilePathFor(const prov::LocalTime& t) const {
    return m_strDir + m_strPrefix + prov::StrPrintf("%04d-%02d-%02d.txt", t.year, t.month, t.day);
}

void cmLog::WriteLog(const char* format, ...) {
    if (!IsEnabled()) {
        return;
    }
    char buf[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        text.assign(buf, static_cast<size_t>(n));
    } else if (n >= 0) {
        // Longer than the stack buffer: format again into a string of the right size.
        text.resize(static_cast<size_t>(n));
        va_start(args, format);
        std::vsnprintf(text.data(), text.size() + 1, format, args);
        va_end(args);
    }
    WriteLine(prov::TruncateUtf16(text, kMaxRecordUnits));
}

int cmLog::WriteLine(const std::string& text) {
    if (m_strDir.empty()) {
        return 0;
    }
    const prov::LocalTime t = m_clock->LocalNow();
    const std::string path = FilePathFor(t);
    std::string record =
        prov::StrPrintf("%02d:%02d:%02d %03d\t", t.hour, t.minute, t.second, t.millisecond);
    record += text;
    record += "\r\n";
    const std::string bytes = prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16(record));

    std::lock_guard<std::mutex> lock(m_lock);
    // The log directory is shared by every operator, and a root station must not append to
    // whatever a link names: neither the directory nor the day file is followed through a
    // link, a day file with a second name is left alone, as is anything but a regular
    // file. Whether this writer created the file tells whether it owes it the BOM; every
    // operator appends to it, so it is group-writable whatever this process's umask (the
    // directory's set-group-id bit gives the group).
    const int dirFd = OpenLogDir(m_strDir);
    if (dirFd < 0) {
        return 0;
    }
    bool created = false;
    const std::string name = path.substr(m_strDir.size());
    int fd = prov::OpenForWriting(dirFd, name.c_str(), O_RDWR | O_APPEND | O_CREAT, 0664, &created);
    ::close(dirFd);
    m_bFileExisted = created ? 0 : 1;
    if (fd < 0) {
        return 0;
    }
    std::string out;
    if (m_bFileExisted == 0) {
        out = "\xFF\xFE";
    }
    out += bytes;
    bool ok = WriteAll(fd, out);
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok ? 1 : 0;
}

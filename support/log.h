#pragma once
// cmLog: the station's diagnostic log. One UTF-16LE file per local day, named
// Log%04d-%02d-%02d.txt in the log directory; one time-stamped record per WriteLog call,
// from any thread. The file is opened, appended to and closed for every record, so an
// outside reader always sees whole records and the day's file changes with the first
// record after midnight.

#include <mutex>
#include <string>

#include "support/clock.h"

class cmLog {
public:
    // Sets ok to 1. When `dir` does not exist or is not a directory, the writer stays empty-handed
    // (m_strDir empty, every call a no-op) and ok is set to 0. Otherwise the directory is stored
    // ending with '/': when its last character is not '/', then if that character is '\'
    // every '\' is turned into '/', else one '/' is appended.
    // `clock` (not owned) defaults to the system clock.
    cmLog(const std::string& dir, int& ok, prov::Clock* clock = nullptr);
    virtual ~cmLog();
    cmLog(const cmLog&) = delete;
    cmLog& operator=(const cmLog&) = delete;

    // printf-style record. The formatted text is cut at 1023 UTF-16 units (never inside a
    // character) and handed to WriteLine; nothing happens when the writer has no
    // directory. Formatting runs outside the lock.
    void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Appends one record "HH:MM:SS mmm\t" + text + CR LF to the file of the stamp's date.
    // The clock is read before the lock is taken. A file this writer creates starts with
    // the BOM FF FE and mode 0664 whatever the umask (operators share the directory);
    // an existing file (even empty) gets none. A symbolic link or anything but a regular
    // file at the day's path is never written through. Returns 1 when the record was
    // written, 0 when the file could not be opened or written (that record is lost, the
    // next call tries again).
    virtual int WriteLine(const std::string& text);

    // True when records go anywhere (the directory existed at construction).
    virtual bool IsEnabled() const { return !m_strDir.empty(); }

    const std::string& Dir() const { return m_strDir; }
    // Full path of the day file for the given date.
    std::string FilePathFor(const prov::LocalTime& t) const;

protected:
    // For test doubles that capture records instead of writing files.
    explicit cmLog(prov::Clock* clock);

private:
    std::string m_strDir;
    std::string m_strPrefix = "Log";
    int m_bFileExisted = 0;
    std::mutex m_lock;
    prov::Clock* m_clock;
};

#pragma once
// The journal's settings: journal.ini beside config.ini (UTF-16LE like it), section
// [Journal]. Every key is optional:
//
//   Enabled=0            turns the journal off (any other value, or none, leaves it on)
//   File=/path/x.db      the journal file (default: journal.db beside the machine store)
//   Station=line2-st07   the station's name in the records (default: the host name)
//   Central=...          a PostgreSQL connection string: ship every record there
//   ShipIntervalMs=1000  pause between shipping passes
//   RetryMs=5000         pause after a failed connection or shipment
//
// The connection string may hold a password, so the file must be readable by the
// station's group only: when others may read it, the connection string is refused (and
// the journal stays local) with a log line. The string itself is never logged.

#include <cstdint>
#include <string>

class cmLog;

namespace prov::journal {

inline constexpr const char* kJournalSettingsFile = "journal.ini";
inline constexpr const char* kJournalFileName = "journal.db";

struct JournalSettings {
    bool enabled = true;
    std::string file;
    std::string station;
    std::string central;
    uint32_t shipIntervalMs = 1000;
    uint32_t retryMs = 5000;
};

// Reads `appDir` + journal.ini (appDir ends with '/'). A missing file gives the defaults;
// an unreadable or malformed one gives the defaults and a log line. `station` is filled
// with the host name when the file names none.
JournalSettings LoadJournalSettings(const std::string& appDir, cmLog* log);

// host and database of a connection string, for log lines (no password, no options).
std::string DescribeConnection(const std::string& conninfo);

}  // namespace prov::journal

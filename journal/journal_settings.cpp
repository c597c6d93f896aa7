/*
 * Reads the journal's settings file through iniFile, starting from the defaults and carrying on
 * past every problem with a log line, and describes a PostgreSQL connection string for log lines.
 * Loading needs only the application directory; the station name always ends up filled.
 */
#include "journal/journal_settings.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include "journal/job_record.h"
#include "support/ini_file.h"
#include "support/log.h"

namespace prov::journal {
namespace {

// An empty value leaves `out` at its default and succeeds; otherwise the whole text must be a
// number from 1 to 3600000, so 1500ms (4 of 6 characters used) and 0 fail, and a throw from stoul
// becomes false.
bool ReadMs(const std::string& text, uint32_t& out) {
    if (text.empty()) {
        return true;
    }
    try {
        size_t used = 0;
        unsigned long value = std::stoul(text, &used);
        if (used != text.size() || value == 0 || value > 3600000) {
            return false;
        }
        out = static_cast<uint32_t>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

JournalSettings LoadJournalSettings(const std::string& appDir, cmLog* log) {
    JournalSettings settings;
    const std::string path = appDir + kJournalSettingsFile;
    auto note = [&](const char* line) {
        if (log != nullptr) {
            log->WriteLog("Error:JournalSettings-->%s %s", path.c_str(), line);
        }
    };
    // A missing file is not an error and gives the defaults silently; the stat result is kept for
    // the permission check below.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        iniFile ini;
        iniSection* section = nullptr;
        if (!ini.Load(path)) {
            note("cannot be read; the journal stays local with its defaults");
        } else if ((section = ini.GetSection("Journal")) == nullptr) {
            note("has no [Journal] section; the journal stays local with its defaults");
        } else {
            // Only the exact value 0 turns the journal off.
            settings.enabled = section->GetKeyValue("Enabled") != "0";
            settings.file = section->GetKeyValue("File");
            settings.station = section->GetKeyValue("Station");
            if (!ReadMs(section->GetKeyValue("ShipIntervalMs"), settings.shipIntervalMs) ||
                !ReadMs(section->GetKeyValue("RetryMs"), settings.retryMs)) {
                note("has a bad ShipIntervalMs or RetryMs (1..3600000); using the defaults");
                // Both are reset, as the first may already have been set before the second failed.
                settings.shipIntervalMs = 1000;
                settings.retryMs = 5000;
            }
            std::string central = section->GetKeyValue("Central");
            if (!central.empty()) {
                // The connection string is taken only when others cannot read the file, leaving
                // `central` empty otherwise; note never prints it.
                if ((st.st_mode & S_IROTH) != 0) {
                    note(
                        "is readable by others although it holds a connection string; not "
                        "shipping until only the station's group may read it");
                } else {
                    settings.central = std::move(central);
                }
            }
        }
    }
    // The host name is filled in even when the file is missing or unreadable.
    if (settings.station.empty()) {
        settings.station = HostName();
    }
    return settings;
}

std::string DescribeConnection(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        // The parser's error message is freed and not shown.
        PQfreemem(error);
        return "(malformed connection string)";
    }
    std::string host, port, dbname;
    // Unset keywords have a null value; only host, hostaddr, port and dbname are read, so host=db1
    // port=5433 dbname=jobs password=x gives postgresql db1:5433/jobs, and no host gives (local).
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) {
            continue;
        }
        std::string key = o->keyword;
        if (key == "host" || key == "hostaddr") {
            host = o->val;
        } else if (key == "port") {
            port = o->val;
        } else if (key == "dbname") {
            dbname = o->val;
        }
    }
    PQconninfoFree(options);
    return "postgresql " + (host.empty() ? std::string("(local)") : host) +
           (port.empty() ? "" : ":" + port) + "/" + dbname;
}

}  // namespace prov::journal

// Shipping the journal to a central target: in order, at least once, each job once at the
// target, records kept while the target is away and across restarts; the settings file.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "journal/journal_query.h"
#include "journal/sql_source.h"

#include "journal/journal_settings.h"
#include "journal/shipper.h"
#include "support/recording_log.h"
#include "tests/app/station_fixture.h"
#include "tests/journal/journal_fixture.h"

namespace prov::test {
namespace {

// A central server in memory: keeps jobs by id (a second copy is skipped, as ON CONFLICT
// DO NOTHING does) and the order they arrived in. It can be down, or commit a batch and
// then lose the answer (the station must ship again, the target must not double).
class FakeTarget final : public journal::ShipTarget {
public:
    // Drives journal::Shipper against FakeTarget, an in-memory ShipTarget that keeps the first
    // copy of each job by id, records arrival order and holds starts until their job's record
    // arrives. Its switches take it down, refuse any batch holding a chosen operator, lose the
    // reply after a commit, or run a hook once inside Ship. The tests record jobs into a
    // SqliteJournal, call ShipPending or Start and Stop, and check the target's contents,
    // PendingJobs and log lines; ShipPending returns the jobs shipped, or -1 when a pass fails.
    // JournalSettingsTest loads journal.ini with varied keys and file modes.
    bool Connect(std::string& error) override {
        if (down) {
            error = "connection refused";
        }
        return !down;
    }
    bool Ship(const journal::PendingBatch& batch, std::string& error) override {
        // Cleared at the start of every call, so LastRefused speaks only of the latest Ship.
        refused = false;
        if (down) {
            error = "server closed the connection";
            return false;
        }
        // The hook is moved out and cleared before it runs, so it fires once even if it leads to
        // another Ship.
        if (duringShip) {
            auto hook = std::move(duringShip);
            duringShip = nullptr;
            hook();
        }
        // A value the server will not take (as PostgreSQL refuses bytes that are not UTF-8)
        // refuses the whole batch.
        for (const auto& row : batch.jobs) {
            // values[3] is the operator column; one match refuses the whole batch before anything
            // is stored, so the other jobs arrive only if the shipper sends them apart from the
            // bad one.
            if (row.values[3] == refuseOperator) {
                refused = true;
                error = "invalid byte sequence for encoding \"UTF8\"";
                return false;
            }
        }
        // received counts every copy, resends included, while jobs keeps only the first copy of
        // each id in values[0].
        for (const auto& row : batch.jobs) {
            ++received;
            if (jobs.emplace(row.values[0], row.values).second) {
                order.push_back(row.values[0]);
            }
            starts.erase(row.values[0]);  // a job's record takes its start away
        }
        // The answer is lost after the rows are stored, so the next pass resends jobs the target
        // already holds.
        if (loseNextAnswer) {
            loseNextAnswer = false;
            error = "connection lost after commit";
            return false;
        }
        return true;
    }
    bool ShipStarts(const std::vector<journal::PendingRow>& rows, std::string& error) override {
        if (down) {
            error = "server closed the connection";
            return false;
        }
        for (const auto& row : rows) {
            ++startsReceived;
            // A start for a job whose record has already arrived is dropped, so a finished job
            // never shows as in flight again.
            if (jobs.count(row.values[0]) == 0) {
                starts.emplace(row.values[0], row.values);
            }
        }
        return true;
    }
    std::string Describe() const override { return "fake central"; }
    bool LastRefused() const override { return refused; }
    // Keeps the bound the shipper asks for, which the Stop test compares with exitWaitMs.
    void LimitWaits(uint32_t ms) override { limitedTo = ms; }

    bool down = false;
    bool refused = false;
    std::string refuseOperator = "\x01never";
    uint32_t limitedTo = 0;
    std::function<void()> duringShip;  // runs once, inside the next Ship
    bool loseNextAnswer = false;
    int received = 0;
    std::map<std::string, std::vector<std::string>> jobs;
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> starts;  // jobs in flight
    int startsReceived = 0;
};

class ShipperTest : public ::testing::Test {
protected:
    // Records SampleJob(from) to SampleJob(to) inclusive, so ids and start times follow n.
    void Record(int from, int to) {
        for (int i = from; i <= to; ++i) {
            m_journal->RecordJob(SampleJob(i));
        }
    }
    std::vector<std::string> Ids(int from, int to) {
        std::vector<std::string> ids;
        for (int i = from; i <= to; ++i) {
            ids.push_back(SampleJob(i).jobId);
        }
        return ids;
    }
    int CountLogged(const std::string& part) {
        int n = 0;
        for (const auto& line : m_log.Lines()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    TempDir m_dir;
    RecordingLog m_log;
    StepClock m_clock;
    FakeTarget m_target;
    std::unique_ptr<journal::SqliteJournal> m_journal =
        std::make_unique<journal::SqliteJournal>(m_dir.File("journal.db"), &m_log);
    // Four jobs per batch, so ten jobs take batches of 4, 4 and 2; repeatLogEvery 3 is what the
    // outage test counts log lines against.
    journal::ShipperOptions m_options{/*batchSize*/ 4, 1000, 5000, /*repeatLogEvery*/ 3};
};

TEST_F(ShipperTest, ShipsEverythingInOrderAcrossBatches) {
    Record(1, 10);
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    // All ten arrive in record order, and the second pass finds nothing, so received stays at 10.
    EXPECT_EQ(shipper.ShipPending(), 10);
    EXPECT_EQ(m_target.order, Ids(1, 10));
    EXPECT_EQ(m_journal->PendingJobs(), 0);
    EXPECT_EQ(shipper.ShipPending(), 0);
    EXPECT_EQ(m_target.received, 10);
}

TEST_F(ShipperTest, JobsInFlightReachTheTargetOnceAndLeaveItWithTheirRecords) {
    auto inFlight = [&] {
        std::vector<std::string> ids;
        for (const auto& start : m_target.starts) {
            ids.push_back(start.first);
        }
        return ids;
    };
    m_journal->RecordStart(SampleJob(1));
    m_journal->RecordStart(SampleJob(2));
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    // Starts alone ship no jobs, so the count is 0 while the target now holds both as in flight.
    EXPECT_EQ(shipper.ShipPending(), 0);
    EXPECT_EQ(inFlight(), Ids(1, 2));
    // Index 2 of a start row holds the job's row number.
    EXPECT_EQ(m_target.starts.begin()->second[2], std::to_string(SampleJob(1).row));
    EXPECT_EQ(shipper.ShipPending(), 0);
    EXPECT_EQ(m_target.startsReceived, 2) << "starts the target has are not sent again";

    Record(1, 1);  // job 1 ends
    // Job 1's record ships and takes its start away at the target.
    EXPECT_EQ(shipper.ShipPending(), 1);
    EXPECT_EQ(inFlight(), Ids(2, 2));

    // A start made while the server is away arrives once it is back.
    m_target.down = true;
    m_journal->RecordStart(SampleJob(3));
    // While down the pass fails and job 3's start stays queued for the next one.
    EXPECT_EQ(shipper.ShipPending(), -1);
    m_target.down = false;
    EXPECT_EQ(shipper.ShipPending(), 0);
    EXPECT_EQ(inFlight(), Ids(2, 3));

    // A job that ends before its start was shipped never shows as in flight.
    m_journal->RecordStart(SampleJob(4));
    // Whichever of job 4's start or record reaches the target first, the record removes or blocks
    // the start, so only jobs 2 and 3 stay in flight.
    Record(4, 4);
    EXPECT_EQ(shipper.ShipPending(), 1);
    EXPECT_EQ(inFlight(), Ids(2, 3));
}

TEST_F(ShipperTest, ServerDownKeepsTheQueueAcrossARestartAndSaysSoOnce) {
    m_target.down = true;
    Record(1, 3);
    {
        journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
        EXPECT_EQ(shipper.ShipPending(), -1);
        Record(4, 6);
        EXPECT_EQ(shipper.ShipPending(), -1);
    }
    // The connect failure with 3 records queued is logged once across both failed passes.
    EXPECT_EQ(CountLogged("Error:JournalShipper-->fake central connect failed: connection "
                          "refused; 3 records queued"),
              1);
    EXPECT_EQ(m_journal->PendingJobs(), 6);

    // The station restarts (new journal object, new shipper) and the server is back.
    m_journal = std::make_unique<journal::SqliteJournal>(m_dir.File("journal.db"), &m_log);
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    EXPECT_EQ(shipper.ShipPending(), -1);  // still down: logged again after repeatLogEvery
    m_target.down = false;
    EXPECT_EQ(shipper.ShipPending(), 6);
    EXPECT_EQ(m_target.order, Ids(1, 6));
}

TEST_F(ShipperTest, LostAnswerAfterCommitShipsAgainWithoutDuplicates) {
    Record(1, 6);
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    m_target.loseNextAnswer = true;
    // The first batch is stored at the target, yet the pass returns -1 and marks nothing shipped.
    EXPECT_EQ(shipper.ShipPending(), -1);
    EXPECT_EQ(m_journal->PendingJobs(), 6);  // not marked: it goes again
    EXPECT_EQ(shipper.ShipPending(), 6);
    EXPECT_GT(m_target.received, 6);      // at least once ...
    EXPECT_EQ(m_target.jobs.size(), 6u);  // ... and once at the target
    EXPECT_EQ(m_target.order, Ids(1, 6));
}

TEST_F(ShipperTest, BackgroundThreadShipsWhatJobsRecordAndDrainsOnStop) {
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    // Start ships on a background thread; jobs recorded after it still arrive, since Stop ends
    // with a last pass.
    shipper.Start();
    Record(1, 9);
    shipper.Stop();  // the last pass takes what is left
    EXPECT_EQ(m_target.order, Ids(1, 9));
}

TEST_F(ShipperTest, JournalReplacedWhileABatchIsInFlightLosesNoRecordOfTheNewFile) {
    Record(1, 3);
    // While the batch is at the server, journal.db is replaced by another journal holding
    // records of its own, and a job records into the station's journal meanwhile.
    const std::string other = m_dir.File("other.db");
    {
        journal::SqliteJournal replacement(other, nullptr);
        replacement.RecordJob(SampleJob(11));
        replacement.RecordJob(SampleJob(12));
        replacement.RecordJob(SampleJob(13));
    }
    // Runs inside the first Ship: the rename puts other.db's three jobs at journal.db's path, and
    // job 4 is recorded through the station's open journal object.
    m_target.duringShip = [&] {
        std::filesystem::rename(other, m_dir.File("journal.db"));
        m_journal->RecordJob(SampleJob(4));
    };
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    shipper.ShipPending();
    shipper.ShipPending();
    // After two passes every job of both files, 1 to 4 and 11 to 13, must be at the target and
    // nothing pending.
    for (const std::string& id : Ids(1, 4)) {
        EXPECT_EQ(m_target.jobs.count(id), 1u) << id;
    }
    for (const std::string& id : Ids(11, 13)) {
        EXPECT_EQ(m_target.jobs.count(id), 1u) << id;
    }
    EXPECT_EQ(m_journal->PendingJobs(), 0);
}

TEST_F(ShipperTest, JournalsTheStationMovedAwayFromAreShippedUntilEmptyAndReadAsOne) {
    Record(1, 2);
    for (int f = 0; f < 3; ++f) {
        journal::SqliteJournal old(
            m_dir.File("journal-20261201T00000000" + std::to_string(f) + ".db"), nullptr);
        for (int i = 0; i < 5; ++i) {
            old.RecordJob(SampleJob(100 + f * 10 + i));
        }
    }
    // Not the station's: never read, never marked.
    journal::SqliteJournal unrelated(m_dir.File("archive.db"), nullptr);
    unrelated.RecordJob(SampleJob(999));

    // Two jobs in journal.db plus five in each of the three files named after it make 17;
    // archive.db's job is not counted.
    EXPECT_EQ(m_journal->PendingJobs(), 17);
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    EXPECT_EQ(shipper.ShipPending(), 17);
    EXPECT_EQ(m_target.jobs.size(), 17u);
    EXPECT_EQ(m_target.jobs.count(SampleJob(999).jobId), 0u);
    EXPECT_EQ(m_journal->PendingJobs(), 0);
    EXPECT_EQ(unrelated.PendingJobs(), 1);

    std::string error;
    // OpenStationSource reads journal.db with the files named after it as one source, so the
    // summary counts all 17 jobs.
    auto source = journal::OpenStationSource(m_dir.File("journal.db"), error);
    ASSERT_TRUE(source) << error;
    journal::Summary summary;
    ASSERT_TRUE(journal::Summarise(*source, {}, summary, error)) << error;
    EXPECT_EQ(summary.jobs, 17);
    std::ostringstream listed;
    journal::JobFilter filter;
    filter.fromUtcMs = 0;  // the records themselves, not the counts
    ASSERT_TRUE(journal::ListJobs(*source, filter, journal::ListFormat::Csv, 0, listed, error));
    const std::string text = listed.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);  // and a header
}

TEST_F(ShipperTest, RecordTheServerRefusesIsSetAsideWithItsReasonAndTheQueueMovesOn) {
    Record(1, 2);
    journal::JobRecord bad = SampleJob(3);
    // Matches FakeTarget's refuseOperator, so any batch holding job 3 is refused.
    bad.operatorName = "\x01never";
    m_journal->RecordJob(bad);
    Record(4, 9);
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    // Eight of nine jobs ship; job 3 is set aside, logged once and no longer pending.
    EXPECT_EQ(shipper.ShipPending(), 8);
    EXPECT_EQ(m_target.jobs.size(), 8u);
    EXPECT_EQ(m_target.jobs.count(bad.jobId), 0u);
    EXPECT_EQ(m_journal->PendingJobs(), 0);
    EXPECT_EQ(CountLogged("refused job " + bad.jobId), 1);
    EXPECT_EQ(shipper.ShipPending(), 0);  // never sent again

    std::string error;
    auto source = journal::OpenSqliteSource(m_dir.File("journal.db"), error);
    ASSERT_TRUE(source) << error;
    journal::Summary summary;
    ASSERT_TRUE(journal::Summarise(*source, {}, summary, error)) << error;
    // The set-aside record keeps the target's refusal text as its reason.
    ASSERT_EQ(summary.setAside.size(), 1u);
    EXPECT_EQ(summary.setAside[0].jobs, 1);
    EXPECT_NE(summary.setAside[0].reason.find("UTF8"), std::string::npos);
    std::ostringstream text;
    journal::WriteSummary(summary, false, text);
    EXPECT_NE(text.str().find("set aside"), std::string::npos);
}

TEST_F(ShipperTest, StopBoundsTheLastPassAndSaysHowManyRecordsStayQueued) {
    m_target.down = true;
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    shipper.Start();
    Record(1, 3);
    shipper.Stop();
    // With the target down, Stop passes exitWaitMs to LimitWaits so the last pass cannot run
    // unbounded.
    EXPECT_EQ(m_target.limitedTo, m_options.exitWaitMs);
    EXPECT_EQ(CountLogged("stopped; 3 records stay queued"), 1);
}

class JournalSettingsTest : public ::testing::Test {
protected:
    // The body is written in UTF-16 and the mode set afterwards, since the loader judges the file
    // by its permissions.
    void WriteIni(const std::string& body, mode_t mode) {
        std::string path = m_dir.Write("journal.ini", Utf16File(body));
        chmod(path.c_str(), mode);
    }
    TempDir m_dir;
    RecordingLog m_log;
};

TEST_F(JournalSettingsTest, ReadsTheKeysAndRefusesAConnectionStringOthersMayRead) {
    const std::string central = "host=127.0.0.1 port=5439 dbname=factory user=st password=s3cret";
    WriteIni("[Journal]\nStation=line2-st07\nCentral=" + central +
                 "\nShipIntervalMs=250\nFile=/x/j.db\n",
             0640);
    journal::JournalSettings s = journal::LoadJournalSettings(m_dir.Path() + "/", &m_log);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.station, "line2-st07");
    EXPECT_EQ(s.central, central);
    EXPECT_EQ(s.shipIntervalMs, 250u);
    EXPECT_EQ(s.file, "/x/j.db");
    EXPECT_TRUE(m_log.Lines().empty());
    EXPECT_EQ(journal::DescribeConnection(central), "postgresql 127.0.0.1:5439/factory");

    // Mode 0644 lets others read the file, so Central is dropped; RetryMs=0 falls back to 5000, a
    // missing Station to the host name, and neither of the two log lines shows the password.
    WriteIni("[Journal]\nCentral=" + central + "\nRetryMs=0\n", 0644);
    s = journal::LoadJournalSettings(m_dir.Path() + "/", &m_log);
    EXPECT_TRUE(s.central.empty());
    EXPECT_EQ(s.retryMs, 5000u);
    EXPECT_EQ(s.station, journal::HostName());
    ASSERT_EQ(m_log.Lines().size(), 2u);
    for (const auto& line : m_log.Lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

TEST_F(JournalSettingsTest, MissingFileMeansOnAndLocalOffOnlyForZero) {
    journal::JournalSettings s = journal::LoadJournalSettings(m_dir.Path() + "/", &m_log);
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.central.empty());
    EXPECT_TRUE(m_log.Lines().empty());
    // Enabled=no still leaves the journal on, since only 0 turns it off.
    WriteIni("[Journal]\nEnabled=no\n", 0640);
    EXPECT_TRUE(journal::LoadJournalSettings(m_dir.Path() + "/", &m_log).enabled);
    WriteIni("[Journal]\nEnabled=0\n", 0640);
    EXPECT_FALSE(journal::LoadJournalSettings(m_dir.Path() + "/", &m_log).enabled);
}

}  // namespace
}  // namespace prov::test

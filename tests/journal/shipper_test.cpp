// Shipping the journal to a central target: in order, at least once, each job once at the
// target, records kept while the target is away and across restarts; the settings file.
#include <sys/stat.h>

#include <map>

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
    bool Connect(std::string& error) override {
        if (down) {
            error = "connection refused";
        }
        return !down;
    }
    bool Ship(const journal::PendingBatch& batch, std::string& error) override {
        if (down) {
            error = "server closed the connection";
            return false;
        }
        for (const auto& row : batch.jobs) {
            ++received;
            if (jobs.emplace(row.values[0], row.values).second) {
                order.push_back(row.values[0]);
            }
        }
        if (loseNextAnswer) {
            loseNextAnswer = false;
            error = "connection lost after commit";
            return false;
        }
        return true;
    }
    std::string Describe() const override { return "fake central"; }

    bool down = false;
    bool loseNextAnswer = false;
    int received = 0;
    std::map<std::string, std::vector<std::string>> jobs;
    std::vector<std::string> order;
};

class ShipperTest : public ::testing::Test {
protected:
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
    journal::ShipperOptions m_options{/*batchSize*/ 4, 1000, 5000, /*repeatLogEvery*/ 3};
};

TEST_F(ShipperTest, ShipsEverythingInOrderAcrossBatches) {
    Record(1, 10);
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    EXPECT_EQ(shipper.ShipPending(), 10);
    EXPECT_EQ(m_target.order, Ids(1, 10));
    EXPECT_EQ(m_journal->PendingJobs(), 0);
    EXPECT_EQ(shipper.ShipPending(), 0);
    EXPECT_EQ(m_target.received, 10);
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
    EXPECT_EQ(shipper.ShipPending(), -1);
    EXPECT_EQ(m_journal->PendingJobs(), 6);  // not marked: it goes again
    EXPECT_EQ(shipper.ShipPending(), 6);
    EXPECT_GT(m_target.received, 6);      // at least once ...
    EXPECT_EQ(m_target.jobs.size(), 6u);  // ... and once at the target
    EXPECT_EQ(m_target.order, Ids(1, 6));
}

TEST_F(ShipperTest, BackgroundThreadShipsWhatJobsRecordAndDrainsOnStop) {
    journal::Shipper shipper(*m_journal, m_target, m_clock, &m_log, m_options);
    shipper.Start();
    Record(1, 9);
    shipper.Stop();  // the last pass takes what is left
    EXPECT_EQ(m_target.order, Ids(1, 9));
}

class JournalSettingsTest : public ::testing::Test {
protected:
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
    WriteIni("[Journal]\nEnabled=no\n", 0640);
    EXPECT_TRUE(journal::LoadJournalSettings(m_dir.Path() + "/", &m_log).enabled);
    WriteIni("[Journal]\nEnabled=0\n", 0640);
    EXPECT_FALSE(journal::LoadJournalSettings(m_dir.Path() + "/", &m_log).enabled);
}

}  // namespace
}  // namespace prov::test

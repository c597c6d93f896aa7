// What the job leaves in the journal, and the read-back verification of VerifyAfterWrite.
#include "keydb/sha256.h"
#include "tests/app/station_fixture.h"

namespace prov::test {
namespace {

// Keeps what the station records, for the test to look at.
class RecordingJournal final : public journal::JobJournal {
public:
    // Keeps the end record and appends "end <id>" to the shared order, which lets a test check
    // that a job's start came before its end.
    void RecordJob(const journal::JobRecord& record) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(record);
        m_order.push_back("end " + record.jobId);
    }
    void RecordStart(const journal::JobRecord& started) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_starts.push_back(started);
        m_order.push_back("start " + started.jobId);
    }
    // Each accessor returns a copy taken under the mutex, so the test reads a snapshot while job
    // threads may still be recording.
    std::vector<journal::JobRecord> Starts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }
    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order;
    }
    void RecordRun(const journal::RunRecord& record) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runs.push_back(record);
    }
    std::vector<journal::JobRecord> Jobs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_jobs;
    }
    std::vector<journal::RunRecord> Runs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_runs;
    }
    // Only jobs and runs are emptied. Starts and order keep growing across repeated runs, and the
    // verify loop reads neither.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.clear();
        m_runs.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<journal::JobRecord> m_jobs;
    std::vector<journal::JobRecord> m_starts;
    // One entry per start or end call, in arrival order, across all jobs.
    std::vector<std::string> m_order;
    std::vector<journal::RunRecord> m_runs;
};

// Hands the dialog a journal that forwards to the test's recorder.
class Forward final : public journal::JobJournal {
public:
    // m_openJournal makes a fresh owning Forward for each dialog, while the recorder lives in the
    // fixture and outlives every dialog the test boots.
    explicit Forward(RecordingJournal& to) : m_to(to) {}
    void RecordJob(const journal::JobRecord& r) override { m_to.RecordJob(r); }
    void RecordRun(const journal::RunRecord& r) override { m_to.RecordRun(r); }
    void RecordStart(const journal::JobRecord& r) override { m_to.RecordStart(r); }

private:
    RecordingJournal& m_to;
};

// Passes everything to the bench's pipe layer and notes each device opened.
class OpenRecorder final : public UsbBackend {
public:
    explicit OpenRecorder(UsbBackend& inner) : m_inner(inner) {}
    // The device is noted in a scope of its own, so the lock is released before the inner open
    // runs.
    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_opened.push_back(device);
        }
        return m_inner.Open(device, kind, handle);
    }
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override {
        return m_inner.Write(handle, data, n, written);
    }
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override {
        return m_inner.Read(handle, buffer, n, got);
    }
    int ResetPipes(UsbHandle handle, uint8_t code) override {
        return m_inner.ResetPipes(handle, code);
    }
    void Close(UsbHandle handle) override { m_inner.Close(handle); }
    void Release(const UsbDevice& device) override { m_inner.Release(device); }
    void SetTransferTimeout(UsbHandle handle, uint32_t ms) override {
        m_inner.SetTransferTimeout(handle, ms);
    }
    // Every open is listed, including repeated opens of the same device for different pipes.
    std::vector<UsbDevice> Opened() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }

private:
    UsbBackend& m_inner;
    std::mutex m_mutex;
    std::vector<UsbDevice> m_opened;
};

// Formats the digest as hex, as the journal does, so recorded and expected digests compare as
// strings.
std::string Sha(const std::vector<uint8_t>& bytes) {
    Sha256Digest d = Sha256::Digest(bytes.data(), bytes.size());
    return journal::HexOf(d.data(), d.size());
}

class JournalJobTest : public StationTest {
protected:
    // This runs after the base setup and before any Boot, so every dialog the test boots records
    // into m_journal. Both arguments are ignored.
    void SetUp() override {
        StationTest::SetUp();
        m_openJournal = [this](const std::string&, cmLog*) {
            return std::make_unique<Forward>(m_journal);
        };
    }
    // Unlike the plain job helper, this always loads both items. The OpenRecorder wraps the
    // bench's pipe layer and goes into m_usb before Boot, so the station opens devices through it.
    void RunOneJob(const std::string& system, const std::string& device) {
        m_dir.Write("config.ini", Utf16File(ConfigIni(system)));
        UseBench(MakeScenario(1, [&](int) { return device; }));
        m_recorder = std::make_unique<OpenRecorder>(m_backends->Usb());
        m_usb = m_recorder.get();
        ASSERT_EQ(Boot(), 1);
        m_window.Click(kIdcPermAttrCheck);
        m_dlg->LoadAttrFromPath(1, m_dir.Write("pa.bin", std::string(1052, 'P')));
        m_window.Click(kIdcPermAttrCerCheck);
        m_dlg->LoadAttrFromPath(2, m_dir.Write("cer.bin", std::string(256, 'C')));
        ASSERT_TRUE(Plug(1));
        m_window.Click(kIdcStart);
        ASSERT_TRUE(Settle());
    }
    // The data phases of the device's vendor storage writes, in order.
    std::vector<std::vector<uint8_t>> Writes() {
        // Each attempt of a retried write appears separately, in command order.
        std::vector<std::vector<uint8_t>> writes;
        for (const auto& cmd : m_bench->Device("d1")->Commands()) {
            if (cmd.Opcode() == 0x26) {
                writes.push_back(cmd.data);
            }
        }
        return writes;
    }
    // Includes the readiness command (0x00) and the restart (0xFF) as well as the item writes and
    // read-backs.
    std::vector<uint8_t> Opcodes() {
        std::vector<uint8_t> opcodes;
        for (const auto& cmd : m_bench->Device("d1")->Commands()) {
            opcodes.push_back(cmd.Opcode());
        }
        return opcodes;
    }

    RecordingJournal m_journal;
    std::unique_ptr<OpenRecorder> m_recorder;
};

TEST_F(JournalJobTest, RecordTimesComeFromTheStationClock) {
    RunOneJob("", "");
    auto jobs = m_journal.Jobs();
    auto runs = m_journal.Runs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(runs.size(), 1u);
    // The step clock's time moves only when a thread waits on it: the run, then the job,
    // start after its origin, and the job ends no later than the clock reads now (a record
    // stamped by the system clock is years later).
    const int64_t now = StepClock::kUtcStartMs + m_clock.MonotonicMs();
    EXPECT_GE(runs[0].startUtcMs, StepClock::kUtcStartMs);
    EXPECT_GE(jobs[0].startUtcMs, runs[0].startUtcMs);
    EXPECT_GE(jobs[0].endUtcMs, jobs[0].startUtcMs);
    EXPECT_LE(jobs[0].endUtcMs, now);
}

TEST_F(JournalJobTest, RecordsTheJobWithItemsByContentAndTheRun) {
    // Item 2's status never arrives (-4 after both attempts): written, but unconfirmed.
    RunOneJob("ResetAfterWrite=1\nSetAvbLock=1\n",
              R"("faults": [{"fault": "no_status", "opcode": "0x26", "after": 1, "times": 2}])");
    auto jobs = m_journal.Jobs();
    auto runs = m_journal.Runs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(runs.size(), 1u);
    const journal::JobRecord& job = jobs[0];
    // 36 characters is the length of a UUID's hyphenated 8-4-4-4-12 text.
    EXPECT_EQ(job.jobId.size(), 36u);
    EXPECT_EQ(job.runId, runs[0].runId);
    EXPECT_EQ(job.row, 1);
    EXPECT_EQ(job.location, "1-1-1");
    EXPECT_EQ(job.instanceId, "USB\\VID_3A17&PID_5A21\\1-1.1");
    EXPECT_EQ(job.vendorId, 0x3A17);
    EXPECT_EQ(job.productId, 0x5A21);
    EXPECT_EQ(job.bcdUsb, 0x0200);
    EXPECT_EQ(job.operatorName, journal::LoginName());
    EXPECT_EQ(job.version, PROVISOR_VERSION);
    EXPECT_EQ(job.attempt, 1);
    EXPECT_LE(job.startUtcMs, job.endUtcMs);
    EXPECT_EQ(job.readyResult, 0);
    EXPECT_TRUE(job.success);
    EXPECT_EQ(job.statusKey, "IDS_WRITE_KEY_UNCONFIRMED");
    EXPECT_TRUE(job.resetSent);
    EXPECT_EQ(job.resetResult, 0);
    // The job's start went in first, under the id its end record carries, so the end
    // clears it from the jobs in flight.
    auto starts = m_journal.Starts();
    ASSERT_EQ(starts.size(), 1u);
    // The identity discovery made reaches the pipe layer unchanged on every open, and the
    // journal's start and end name the same enumeration of the device.
    EXPECT_GT(job.devnum, 0);
    EXPECT_EQ(starts[0].devnum, job.devnum);
    EXPECT_EQ(starts[0].productId, 0x5A21);
    // This is what discovery found: the device path, bus 1 with port path 1.1, the devnum the job
    // recorded and the two ids. Every recorded open must equal it field for field.
    const UsbDevice found{DevicePathOf(1),
                          {1, "1.1", static_cast<uint32_t>(job.devnum), 0x3A17, 0x5A21},
                          "USB\\VID_3A17&PID_5A21\\1-1.1"};
    const std::vector<UsbDevice> opened = m_recorder->Opened();
    ASSERT_FALSE(opened.empty());
    for (const UsbDevice& device : opened) {
        EXPECT_EQ(device, found);
    }
    // Exactly one start and one end, both carrying the same job id.
    EXPECT_EQ(m_journal.Order(),
              (std::vector<std::string>{"start " + job.jobId, "end " + job.jobId}));
    EXPECT_EQ(starts[0].row, 1);
    EXPECT_EQ(starts[0].location, "1-1-1");
    EXPECT_EQ(starts[0].startUtcMs, job.startUtcMs);

    auto writes = Writes();  // item 1, item 2 twice (two attempts), lock
    ASSERT_EQ(writes.size(), 4u);
    ASSERT_EQ(job.items.size(), 3u);
    const int ids[] = {1, 2, 3};
    const int selectors[] = {1, 2, 2};
    // Lengths are those of the data sent, not of the files (1052 and 256 bytes). The lock item
    // uses selector 2, as item 2 does.
    const int lengths[] = {2048, 264, 9};
    const int results[] = {0, -4, 0};
    // Item 2 is checked against its first attempt, writes[1]. writes[2] is its retry and writes[3]
    // is the lock.
    const std::vector<uint8_t>* sent[] = {&writes[0], &writes[1], &writes[3]};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("item " + std::to_string(ids[i]));
        EXPECT_EQ(job.items[i].id, ids[i]);
        EXPECT_EQ(job.items[i].selector, selectors[i]);
        EXPECT_EQ(job.items[i].length, lengths[i]);
        EXPECT_EQ(job.items[i].sha256, Sha(*sent[i]));
        EXPECT_EQ(job.items[i].result, results[i]);
        // An item is confirmed exactly when its result is 0, and only an unconfirmed item carries
        // a cause.
        EXPECT_EQ(job.items[i].confirmed, results[i] == 0);
        EXPECT_EQ(job.items[i].verify, journal::kNotVerified);
        // Why the device's word is missing travels with the item.
        EXPECT_EQ(job.items[i].cause.empty(), results[i] == 0) << job.items[i].cause;
    }
    // Only item 2's -4 counts here. The job itself still succeeded.
    EXPECT_EQ(job.UnconfirmedCount(), 1);

    const journal::RunRecord& run = runs[0];
    EXPECT_EQ(run.resetAfterWrite, 1);
    EXPECT_EQ(run.setAvbLock, 1);
    EXPECT_EQ(run.verifyAfterWrite, 0);
    // Files are digested from the loaded contents, so item 1's digest is over its 1052 bytes, not
    // the 2048 sent.
    ASSERT_EQ(run.files.size(), 2u);
    EXPECT_EQ(run.files[0].path, m_dir.File("pa.bin"));
    EXPECT_EQ(run.files[0].sha256, Sha(std::vector<uint8_t>(1052, 'P')));
    EXPECT_EQ(run.files[1].sha256, Sha(std::vector<uint8_t>(256, 'C')));
}

struct VerifyCase {
    const char* name;
    const char* device;  // JSON members of d1
    bool success;
    const char* status;
    const char* logPart;
    // 0 means the read-back matched, 1 means it differed, and a negative value is the read's
    // error. Only items the job reached appear.
    std::vector<int> verify;  // per item recorded
    // Expected opcodes without the final restart, which is checked apart on success.
    std::vector<uint8_t> opcodes;
};

// Each write (0x26) is followed by its read-back (0x27), and the first failure ends the job. With
// "after": 2 the fault skips two writes, so the lock item is the one stored wrongly. A failed read
// of item 2 records -8 and stops before the lock.
const VerifyCase kVerifyCases[] = {
    {"every item reads back as written",
     "",
     true,
     "Done",
     "",
     {0, 0, 0},
     {0x00, 0x26, 0x27, 0x26, 0x27, 0x26, 0x27}},
    {"device stores another item 1",
     R"("faults": [{"fault": "store_other", "opcode": "0x26"}])",
     false,
     "E-item1",
     "<1-1-1> Error:UpgradeThreadProc-->item 1 read back differs",
     {1},
     {0x00, 0x26, 0x27}},
    {"device stores another lock item",
     R"("faults": [{"fault": "store_other", "opcode": "0x26", "after": 2}])",
     false,
     "E-item3",
     "<1-1-1> Error:UpgradeThreadProc-->item 3 read back differs",
     {0, 0, 1},
     {0x00, 0x26, 0x27, 0x26, 0x27, 0x26, 0x27}},
    {"read-back of item 2 fails",
     R"("faults": [{"fault": "status1", "opcode": "0x27", "after": 1}])",
     false,
     "E-item2",
     "<1-1-1> Error:UpgradeThreadProc-->JXU_ReadVendorRpmb item 2 failed,err=-8",
     {0, -8},
     {0x00, 0x26, 0x27, 0x26, 0x27}},
};

// Each case resets the dialog, journal and log before RunOneJob rewrites the config and bench, so
// every case boots a fresh station.
TEST_F(JournalJobTest, VerifyAfterWriteReadsEveryItemBackAndFailsOnADifference) {
    for (const VerifyCase& c : kVerifyCases) {
        SCOPED_TRACE(c.name);
        m_dlg.reset();
        m_journal.Clear();
        m_log.Clear();
        RunOneJob("ResetAfterWrite=1\nSetAvbLock=1\nVerifyAfterWrite=1\n", c.device);
        auto jobs = m_journal.Jobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].success, c.success);
        EXPECT_EQ(Cell(1, 2), c.status);
        if (*c.logPart != '\0') {
            EXPECT_TRUE(HasLogLine(c.logPart));
        }
        std::vector<int> verify;
        for (const auto& item : jobs[0].items) {
            verify.push_back(item.verify);
        }
        EXPECT_EQ(verify, c.verify);
        std::vector<uint8_t> opcodes = Opcodes();
        // A successful job ends with a restart. Popping it leaves only the write and read-back
        // sequence for comparison.
        if (c.success) {
            EXPECT_EQ(opcodes.back(), 0xFF);  // restarted
            opcodes.pop_back();
        }
        EXPECT_EQ(opcodes, c.opcodes);
        EXPECT_EQ(Color(1), c.success ? kRowColorSuccess : kRowColorFailure);
    }
}

}  // namespace
}  // namespace prov::test

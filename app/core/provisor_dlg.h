#pragma once
// CProvisorDlg: the station's main window logic, without any GUI toolkit. It drives the
// dialog through the window layer (prov::DialogWindow) and owns, for the whole run, the
// log writer, the configuration, the language texts, the scan object, the loaded
// attribute contents, the row table and the port map.
//
// Threads. The UI thread is whichever thread the window layer runs its calls on (the Qt
// event loop, the terminal loop of provisor-cli, a test pumping a RecordingWindow): every
// public member is called there, except OnDeviceChange (any thread) and the accessors
// marked thread-safe. One monitor thread rescans on device changes; one job thread per
// busy row provisions a device. Other threads never touch the window: every list, colour
// and counter change they make is queued with PostToUi and applied on the UI thread, so
// nobody waits for the UI thread while holding m_csRows.
//
// Locks, in the only order in which two are ever held together (an arrow: the second is
// taken while the first is held):
//   m_csRows (the row table) -> m_csMap (the port map and free rows: the monitor assigns
//       a row while it holds the rows)
//   m_csRows -> m_csJobs (job thread objects: a job is started under the rows)
// m_csDeviceChanges (the change count), m_csCounters (the counter values), m_csAttr
// (attribute contents), m_csRunId (the current run's id) and m_csMonitorExit (the
// monitor's wait and end) are never held with another lock of the dialog. Every one of them is a
// leaf: nothing is taken while it is held. No lock of the dialog is held while the store or the
// journal is called (the monitor writes the port map after it has let go of the rows); under
// m_csRows the window is only posted to, which takes nothing but its queue's own lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/attribute_file.h"
#include "app/core/layout.h"
#include "journal/job_record.h"
#include "platform/hotplug/hotplug.h"
#include "platform/usb/usb_device.h"
#include "platform/window/window.h"
#include "services/multi_language.h"
#include "support/clock.h"
#include "support/ini_file.h"

class cmLog;
class JXScan;
class CKeyFile;
struct UsbDeviceRecord;

namespace prov {
class UsbBackend;
class TopologyBackend;
class MachineStore;
}  // namespace prov

// One row of the device list that holds a device (present, or gone while its job runs).
struct DeviceRow {
    int busy = 0;     // a job thread runs for this row
    int present = 0;  // the device was seen by the last scan
    // The device as the scan found it: its path (the port map's key) and identity. The
    // path and location name the port; the identity's device number (0: unknown) tells a
    // new device on the same port from the one before.
    prov::UsbDevice device;
    std::string location;
    uint16_t bcdUsb = 0;
    int jobs = 0;  // jobs run for the device since it arrived (for the journal)
};

// The completion message of a job: wParam row number, lParam 1 success / 0 failure.
inline constexpr unsigned WM_PROVISION_DONE = 0x047F;  // WM_USER + 127

// The monitor's pause between two passes: its cadence toward the devices.
inline constexpr uint32_t kMonitorSleepMs = 200;

// Row colours set on completion (0x00BBGGRR).
inline constexpr prov::ColorRef kRowColorSuccess = 0x0000FF00;
inline constexpr prov::ColorRef kRowColorFailure = 0x000000FF;

// Key codes of the key filter.
inline constexpr int kVkReturn = prov::kVirtualKeyReturn;
inline constexpr int kVkEscape = prov::kVirtualKeyEscape;

class CProvisorDlg;
namespace prov {
struct JobResult;
}

// Watches what the station shows, for views without a display (the terminal view of
// provisor-cli) and for factory systems. Called on the UI thread right after the window
// was changed.
class StationObserver {
public:
    virtual ~StationObserver() = default;
    // A list cell changed (row 0-based; column 1 location, 2 status).
    virtual void OnCellText(int listRow, int column, const std::string& text) {
        (void)listRow;
        (void)column;
        (void)text;
    }
    // A job wrote item `item` (1 to 3) but the device never confirmed it (result `err`,
    // -2 or -4); told before that job's OnJobDone.
    virtual void OnUnconfirmed(int row, int item, int err) {
        (void)row;
        (void)item;
        (void)err;
    }
    // A job's result (row number 1-based), told just before its OnJobDone: the outcome,
    // the unconfirmed items and each item's cause, as the journal records them.
    virtual void OnJobResult(int row, const prov::JobResult& result) {
        (void)row;
        (void)result;
    }
    // A job reported (row number 1-based) and its row got its colour.
    virtual void OnJobDone(int row, bool success) {
        (void)row;
        (void)success;
    }
    // A counter label changed.
    virtual void OnCounters(const std::string& success, const std::string& failure,
                            const std::string& total) {
        (void)success;
        (void)failure;
        (void)total;
    }
};

// The services the station runs on. Nothing here is owned; everything must outlive the
// dialog object.
struct StationServices {
    prov::DialogWindow* window = nullptr;
    prov::UsbBackend* usb = nullptr;
    prov::TopologyBackend* topology = nullptr;
    prov::MachineStore* store = nullptr;     // holds the port map (HKEY_LOCAL_MACHINE)
    prov::Clock* clock = nullptr;            // null: the system clock
    prov::HotplugSource* hotplug = nullptr;  // null: no device-change notifications
    // The program directory (with its trailing '/'); empty: GetModuleDir().
    std::string appDir;
    // Writer used instead of the Log directory's daily files (tests); not owned.
    cmLog* log = nullptr;
    // Installs the fatal-signal crash handler at start-up (the programs do, tests do not).
    bool installCrashHandler = true;
    // The key database load command of button 1000 (hidden in the template); run on the
    // UI thread with the dialog. Empty: the button does nothing.
    std::function<void(CProvisorDlg&)> keyFileCommand;
    // Told about every shown change; may be null. Not owned.
    StationObserver* observer = nullptr;
    // Opens the provisioning journal once the configuration is read (program directory,
    // the log writer or null); empty or returning null: no journal.
    std::function<std::unique_ptr<prov::journal::JobJournal>(const std::string& appDir, cmLog* log)>
        openJournal;
    // Starts a station thread: the monitor and every job (throws std::system_error when
    // none can be made, as std::thread does). Empty: std::thread.
    std::function<std::thread(std::function<void()>)> startThread;
};

class CProvisorDlg final : public prov::DialogEvents {
public:
    explicit CProvisorDlg(const StationServices& services);
    // Ends the monitor and every job thread if the dialog was not closed properly.
    ~CProvisorDlg() override;
    CProvisorDlg(const CProvisorDlg&) = delete;
    CProvisorDlg& operator=(const CProvisorDlg&) = delete;

    // ----- Start-up -----
    // The start-up sequence. TRUE when the station is up; FALSE after a fatal box, with
    // FatalExitCode() -1: the caller ends the process with it.
    int OnInitDialog();
    // The configuration and language steps of start-up alone (paths, LoadConfig, the
    // language object and its texts on the window), as start-up runs them; TRUE when all
    // passed, else FALSE after the fatal box. Starts no thread and changes nothing on
    // disk: no Log directory, no day file (log lines go to the services' log, if any).
    int InitConfigAndLanguage();
    int FatalExitCode() const { return m_nFatalExit; }
    // Reads config.ini from m_strAppDir; TRUE when every setting was read.
    int LoadConfig();
    // " v<major>.<minor>.<build>.<revision>" of the program; TRUE when known.
    int GetFileVersionText(std::string& text) const;

    // ----- prov::DialogEvents (UI thread) -----
    void OnCommand(prov::ControlId id) override;
    void OnSize(int type, int width, int height) override;
    void OnSizing(int edge, prov::Rect& outer) override;
    bool OnCloseRequest() override;
    // The window's key filter: PreTranslateKeyDown.
    bool OnKeyDown(int key) override;

    // The key filter: true when a key-down of `key` is swallowed (Escape, Enter), so they
    // neither end the dialog nor press a button.
    static bool PreTranslateKeyDown(int key);

    // ----- Attribute files (UI thread) -----
    void OnBrowsePermAttr();
    void OnBrowsePermAttrCer();
    void OnCheckPermAttr();
    void OnCheckPermAttrCer();
    void UpdateAttrControls();
    // The browse steps after the file was chosen: loads `path` for item 1 (permanent
    // attributes) or 2 (permanent_attributes_cer), with the size rules and messages.
    void LoadAttrFromPath(int item, const std::string& path);

    // ----- Run control (UI thread) -----
    void OnStart();
    void UpdateRunControls();
    // WM_PROVISION_DONE handler; returns 0.
    long OnProvisionDone(int row, int success);
    int IsAnyJobBusy();
    void InitCounters();
    // The close request (WM_CLOSE, Exit). True when the dialog ended.
    bool CloseRequest();

    // ----- Device changes (any thread) -----
    // The device-change handler: counts event types 0x0007, 0x8000 and 0x8004; returns 0.
    long OnDeviceChange(uint32_t eventType);

    // ----- Jobs and counters (any thread) -----
    void UpgradeThreadProc(int row);
    void AddSuccess();
    void AddFailure();
    // A job that succeeded with an item the device never confirmed (JobOutcome's rule).
    void AddUnconfirmed();
    std::string GetPromptText(const std::string& key);

    // ----- Monitor (monitor thread) -----
    void MonitorThreadProc();
    void HandleNewDevice(const UsbDeviceRecord& device);
    // Takes the row off the table (or marks it absent while busy); returns the iterator
    // after it.
    std::map<int, DeviceRow>::iterator HandleRemoveDevice(std::map<int, DeviceRow>::iterator row);
    void InitRowPool();
    int AssignRow(const std::string& devicePath);
    void ClearRow(int listRow);
    int LoadUsbMapInfo();
    int ClearUsbMap();
    // Writes what the port map gained since the last call (or the whole map, after a
    // rebuild or into a store file started since) to the store. Monitor thread, with no
    // lock held: AssignRow only changes the map in memory.
    void SaveUsbMap();
    // Writes `entries` (path, row) into the port map key, in their order; 0 when the key
    // cannot be opened (logged).
    int WriteUsbMap(const std::vector<std::pair<std::string, int>>& entries);

    // ----- List (UI thread) -----
    void InitDeviceList();

    // ----- Observation (thread-safe) -----
    bool IsRunning() const { return m_bRunning.load() != 0; }
    // Copies of the row table and the counters' texts.
    std::map<int, DeviceRow> RowTable();
    struct Counters {
        std::string success, failure, total;
        std::string unconfirmed;  // jobs that succeeded without every item confirmed
    };
    Counters GetCounters();
    // True when no device change is pending or being scanned and no job runs: what the
    // station has been told about has been handled.
    bool IsQuiescent();
    // Number of jobs started since start-up, and of rescans done.
    int JobsStarted() const { return m_nJobsStarted.load(); }
    // Jobs counted as successes although an item write went unconfirmed.
    int UnconfirmedJobs() const { return m_nUnconfirmedJobs.load(); }
    int RescanCount() const { return m_nRescans.load(); }
    // The monitor thread has ended (or never started).
    bool MonitorExited();
    bool IsClosed() const { return m_bClosed; }

    // Settings read by LoadConfig (for check-config and tests).
    const std::string& AppDir() const { return m_strAppDir; }
    const std::string& LangDir() const { return m_strLangDir; }
    const std::vector<LangProperty>& Languages() const { return m_vecLang; }
    int8_t LangIndex() const { return m_nLangIndex; }
    int ResetAfterWrite() const { return m_bResetAfterWrite; }
    int SetAvbLock() const { return m_bSetAvbLock; }
    int VerifyAfterWrite() const { return m_bVerifyAfterWrite; }
    cmLog* Log() const { return m_pLog; }
    // The port map as the monitor keeps it (copy, thread-safe after the monitor ended or
    // from tests while it is idle).
    std::map<std::string, int> UsbMapSnapshot();
    std::vector<int> FreeRowsSnapshot();

    // Members the key database command (button 1000) works with.
    std::unique_ptr<CKeyFile> m_pKeyFile;

private:
    friend class CProvisorDlgTestAccess;

    void Fatal(const char* text);
    int InitConfigAndLanguageImpl(bool startUp);
    void StartJob(int row);  // caller holds m_csRows and has set busy
    // A new run: a fresh run id and the run's record (attribute files, settings).
    void RecordRunStart();
    void JoinJob(int row);
    // Joins every job thread, running or finished (the thread objects are taken out under
    // m_csJobs first, so no lock is held while joining).
    void JoinAllJobs();
    // Queues a change of the window for the UI thread; dropped once the dialog is gone.
    void PostUi(std::function<void()> call);
    void SetCellLater(int listRow, int column, std::string text);
    void ClearRowColorLater(int listRow);
    void SetCounterLabelLater(prov::ControlId id);
    prov::AttrContents PermAttr();
    prov::AttrContents PermAttrCer();
    void ReleaseOwnedObjects();
    // Tells the monitor to end, waking it from its wait between passes.
    void StopMonitor();
    // Opens the journal on a thread of its own (start-up does not wait for the disk), and
    // takes it into m_journal once it is open (UI thread; before the first run).
    void OpenJournalAside();
    void AwaitJournal();

    StationServices m_services;
    prov::DialogWindow& m_window;
    prov::Clock& m_clock;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    const std::weak_ptr<int> m_aliveWeak = m_alive;  // copied by any thread

    // Paths and settings.
    std::string m_strAppDir;
    std::string m_strLogDir;
    std::string m_strLangDir;
    iniFile m_iniConfig;
    std::vector<LangProperty> m_vecLang;
    int8_t m_nLangIndex = 0;
    int m_bResetAfterWrite = 0;
    int m_bSetAvbLock = 0;
    int m_bVerifyAfterWrite = 0;  // read every item back after writing it
    int m_nFatalExit = 0;

    // Owned objects.
    cmLog* m_pLog = nullptr;
    std::unique_ptr<cmLog> m_ownedLog;
    std::unique_ptr<cmMultiLanguage> m_pMultiLang;
    std::unique_ptr<JXScan> m_pScan;
    prov::DialogLayout m_layout;
    // The journal (may be null); the run id stamped on the jobs of the current run.
    std::unique_ptr<prov::journal::JobJournal> m_journal;
    std::thread m_journalOpener;
    std::unique_ptr<prov::journal::JobJournal> m_openedJournal;  // the opener's result
    std::mutex m_csRunId;
    std::string m_strRunId;

    // Attribute files.
    std::mutex m_csAttr;
    prov::AttrContents m_pPermAttr;
    prov::AttrContents m_pPermAttrCer;
    // Written on the UI thread, read by jobs.
    std::atomic<int> m_bPermAttrChecked{0};
    std::atomic<int> m_bPermAttrCerChecked{0};

    // Run state.
    std::atomic<int> m_bRunning{0};
    std::atomic<int> m_bStopMonitor{0};
    bool m_bClosed = false;

    // Device changes.
    std::mutex m_csDeviceChanges;
    int m_nDeviceChanges = 0;
    bool m_bInPass = false;  // the monitor took a change and has not finished its pass
    std::atomic<int> m_nRescans{0};

    // Rows.
    std::mutex m_csRows;
    std::map<int, DeviceRow> m_rowTable;
    // Monitor thread only (snapshots under m_csMap for observers).
    std::mutex m_csMap;
    std::map<std::string, int> m_usbMap;
    std::vector<int> m_freeRows;
    // What of the map the store has not got yet (monitor thread only).
    enum class MapSave { kNone, kPaths, kRebuild };
    MapSave m_mapSave = MapSave::kNone;
    std::vector<std::string> m_unsavedPaths;
    uint64_t m_storeGeneration = 0;             // the store file the map was last written into
    std::atomic<bool> m_bWaitingForRow{false};  // a device found no free row (logged once)
    // A new device waits on its port for the old device's job to report.
    std::atomic<bool> m_bRescanOnFree{false};

    // Counters.
    std::mutex m_csCounters;
    std::string m_strSuccess = "00000";
    std::string m_strFailure = "00000";
    std::string m_strTotal = "00000";
    std::string m_strUnconfirmed = "00000";

    // Threads.
    std::thread m_monitorThread;
    // Guards m_bMonitorExited and the monitor's wait between passes; m_cvMonitorExit is
    // notified when m_bStopMonitor is set and when the monitor has ended.
    std::mutex m_csMonitorExit;
    std::condition_variable m_cvMonitorExit;
    bool m_bMonitorExited = true;  // the m_pMonitorExited event
    std::mutex m_csJobs;
    std::map<int, std::thread> m_jobThreads;
    std::vector<std::thread> m_orphanJobs;  // replaced before joined
    std::atomic<int> m_nJobsStarted{0};
    std::atomic<int> m_nUnconfirmedJobs{0};
};

// CProvisorDlg: device changes, the monitor thread, the rows, the port map and the list.

#include "app/core/provisor_dlg_private.h"

using prov::ColumnAlign;
using prov::ControlId;
using namespace prov::dlg;

// ---------------------------------------------------------------------------------------
// Device changes and the monitor

long CProvisorDlg::OnDeviceChange(uint32_t eventType) {
    if (eventType == prov::kDeviceNodesChanged || eventType == prov::kDeviceArrival ||
        eventType == prov::kDeviceRemoveComplete) {
        std::lock_guard<std::mutex> lock(m_csDeviceChanges);
        ++m_nDeviceChanges;
    }
    return 0;
}

bool CProvisorDlg::IsQuiescent() {
    {
        std::lock_guard<std::mutex> lock(m_csDeviceChanges);
        if (m_nDeviceChanges > 0 || m_bInPass) {
            return false;
        }
    }
    return IsAnyJobBusy() == 0;
}

bool CProvisorDlg::MonitorExited() {
    std::lock_guard<std::mutex> lock(m_csMonitorExit);
    return m_bMonitorExited;
}

std::map<int, DeviceRow> CProvisorDlg::RowTable() {
    std::lock_guard<std::mutex> lock(m_csRows);
    return m_rowTable;
}

std::map<std::string, int> CProvisorDlg::UsbMapSnapshot() {
    std::lock_guard<std::mutex> lock(m_csMap);
    return m_usbMap;
}

std::vector<int> CProvisorDlg::FreeRowsSnapshot() {
    std::lock_guard<std::mutex> lock(m_csMap);
    return m_freeRows;
}

namespace {

// Two device numbers name the same enumeration; an unknown number (0) matches any.
bool SameDeviceNumber(uint32_t a, uint32_t b) {
    return a == 0 || b == 0 || a == b;
}

}  // namespace

void CProvisorDlg::MonitorThreadProc() {
    prov::crash::AltSignalStack crashStack;  // a stack overflow here still leaves a dump
    {
        std::lock_guard<std::mutex> lock(m_csRows);
        m_rowTable.clear();
    }
    InitRowPool();
    while (m_bStopMonitor.load() == 0) {
        bool rescan = false;
        {
            std::lock_guard<std::mutex> lock(m_csDeviceChanges);
            if (m_nDeviceChanges > 0) {
                // One scan sees every change made before it began: the changes queued
                // while the monitor waited are all handled by this pass.
                m_nDeviceChanges = 0;
                rescan = true;
                m_bInPass = true;
            }
        }
        if (rescan) {
            const int n = m_pScan->Search(2);
            std::vector<UsbDeviceRecord> found;
            for (int i = 0; i < n; ++i) {
                UsbDeviceRecord record;
                if (m_pScan->GetDevice(i, record)) {
                    found.push_back(std::move(record));
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_csRows);
                // A row's device is still there when its port holds a device with the same
                // device number: a different number on the port is a new device, and the
                // old one is gone even if no scan saw the port empty.
                for (auto it = m_rowTable.begin(); it != m_rowTable.end();) {
                    bool seen =
                        std::any_of(found.begin(), found.end(), [&](const UsbDeviceRecord& d) {
                            return d.location == it->second.location &&
                                   SameDeviceNumber(d.id.deviceNumber,
                                                    it->second.device.id.deviceNumber);
                        });
                    it = seen ? std::next(it) : HandleRemoveDevice(it);
                }
            }
            for (const auto& device : found) {
                std::lock_guard<std::mutex> lock(m_csRows);
                auto it = std::find_if(
                    m_rowTable.begin(), m_rowTable.end(),
                    [&](const auto& entry) { return entry.second.location == device.location; });
                if (it == m_rowTable.end()) {
                    HandleNewDevice(device);
                } else if (!it->second.present) {
                    const uint32_t number = it->second.device.id.deviceNumber;
                    if (number != 0 && number == device.id.deviceNumber) {
                        // The same enumeration: a scan missed it for a moment.
                        it->second.present = 1;
                        SetCellLater(it->first - 1, 1, it->second.location);
                    } else {
                        // The row's device was removed while its job runs, so this is
                        // another device (or the same one plugged in again): it gets the
                        // row, and a job, once the old job has reported.
                        m_bRescanOnFree = true;
                    }
                }
            }
            // Outside the row lock: a store busy in another process may hold this write
            // for seconds, and the window and the jobs need the rows meanwhile.
            SaveUsbMap();
            ++m_nRescans;
            std::lock_guard<std::mutex> lock(m_csDeviceChanges);
            m_bInPass = false;
        } else {
            SaveUsbMap();  // a store started since the last pass gets the whole map
        }
        // The cadence toward the devices; a close ends the wait at once.
        std::unique_lock<std::mutex> lock(m_csMonitorExit);
        m_clock.WaitMs(m_cvMonitorExit, lock, kMonitorSleepMs,
                       [this] { return m_bStopMonitor.load() != 0; });
    }
    std::lock_guard<std::mutex> lock(m_csMonitorExit);
    m_bMonitorExited = true;
    m_cvMonitorExit.notify_all();
}

void CProvisorDlg::StopMonitor() {
    std::lock_guard<std::mutex> lock(m_csMonitorExit);
    m_bStopMonitor = 1;
    m_cvMonitorExit.notify_all();
}

void CProvisorDlg::HandleNewDevice(const UsbDeviceRecord& device) {
    int row = 0;
    {
        auto it = m_usbMap.find(device.devicePath);
        if (it != m_usbMap.end()) {
            row = it->second;
        }
    }
    // The port map may name a row that another device holds (two stored paths on one
    // row): never take a row from a device in the table.
    if (row != 0) {
        auto held = m_rowTable.find(row);
        if (held != m_rowTable.end() && held->second.device.path != device.devicePath) {
            row = 0;
        }
    }
    if (row == 0) {
        row = AssignRow(device.devicePath);
    }
    if (row == 0) {
        if (!m_bWaitingForRow.exchange(true) && m_pLog != nullptr) {
            m_pLog->WriteLog(
                "<%s> Error:HandleNewDevice-->all %d rows held, waiting for a free row",
                device.location.c_str(), kRowCount);
        }
        return;
    }
    m_bWaitingForRow = false;
    DeviceRow entry;
    entry.busy = 0;
    entry.present = 1;
    entry.device = device.Device();
    entry.location = device.location;
    entry.bcdUsb = device.bcdUsb;
    m_rowTable[row] = entry;
    if (m_pLog != nullptr) {
        m_pLog->WriteLog("<ID %d>Info:in HandleNewDevice", row);
    }
    // The row may still show the result of the device before (it was pulled during its
    // job): that result is not this device's.
    ClearRowColorLater(row - 1);
    SetCellLater(row - 1, 2, "");
    SetCellLater(row - 1, 1, device.location);
    if (m_bRunning.load() == 1) {
        m_rowTable[row].busy = 1;
        StartJob(row);
    }
}

std::map<int, DeviceRow>::iterator CProvisorDlg::HandleRemoveDevice(
    std::map<int, DeviceRow>::iterator row) {
    const int number = row->first;
    if (m_pLog != nullptr) {
        m_pLog->WriteLog("<ID %d>Info:in HandleRemoveDevice", number);
    }
    if (row->second.busy) {
        row->second.present = 0;
        SetCellLater(number - 1, 1, "");
        return std::next(row);
    }
    auto next = m_rowTable.erase(row);
    ClearRow(number - 1);
    return next;
}

void CProvisorDlg::ClearRow(int listRow) {
    PostUi([this, listRow] {
        const int columns = m_window.ListGetColumnCount(kListCtrl);
        for (int column = 1; column < columns; ++column) {
            m_window.ListSetItemText(kListCtrl, listRow, column, "");
            if (m_services.observer != nullptr) {
                m_services.observer->OnCellText(listRow, column, "");
            }
        }
        m_window.ListClearRowColor(kListCtrl, listRow);
    });
}

void CProvisorDlg::InitRowPool() {
    std::vector<int> free;
    for (int i = 1; i <= kRowCount; ++i) {
        free.push_back(i);
    }
    if (LoadUsbMapInfo()) {
        std::lock_guard<std::mutex> lock(m_csMap);
        for (const auto& [path, row] : m_usbMap) {
            auto it = std::find(free.begin(), free.end(), row);
            if (it != free.end()) {
                free.erase(it);
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_csMap);
    m_freeRows = std::move(free);
}

int CProvisorDlg::LoadUsbMapInfo() {
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        m_usbMap.clear();
    }
    m_mapSave = MapSave::kNone;
    m_unsavedPaths.clear();
    if (m_services.store == nullptr) {
        return 0;
    }
    m_storeGeneration = m_services.store->FileGeneration();
    cm::cmRegistry reg(cm::cmRegCreate, *m_services.store);
    if (!reg.OpenKey(kUsbMapKeyLoad, HKEY_LOCAL_MACHINE, kUsbMapAccess)) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:LoadUsbMapInfo open key failed.");
        }
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_csMap);
    for (size_t i = 0; i < reg.EntryCount(); ++i) {
        cm::cmRegEntry& entry = reg.EntryAt(i);
        if (entry.GetKind() != static_cast<int>(REG_DWORD)) {
            continue;
        }
        uint32_t row = entry.GetNumber();
        if (row < 1 || row > static_cast<uint32_t>(kRowCount)) {
            // A row outside the list would put the device where nobody sees it.
            if (m_pLog != nullptr) {
                m_pLog->WriteLog("Error:LoadUsbMapInfo row %u of %s out of range, ignored", row,
                                 entry.GetName().c_str());
            }
            continue;
        }
        m_usbMap[entry.GetName()] = static_cast<int>(row);
    }
    reg.CloseKey();
    return 1;
}

int CProvisorDlg::ClearUsbMap() {
    if (m_services.store == nullptr) {
        return 0;
    }
    cm::cmRegistry reg(cm::cmRegCreate, *m_services.store);
    if (!reg.OpenKey(kUsbMapKey, HKEY_LOCAL_MACHINE, kUsbMapAccess)) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:ClearUsbMap open key failed.");
        }
        return 0;
    }
    reg.DeleteKey();
    return 1;
}

int CProvisorDlg::AssignRow(const std::string& devicePath) {
    bool noneFree = false;
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        noneFree = m_freeRows.empty();
    }
    if (noneFree) {
        if (m_rowTable.size() >= static_cast<size_t>(kRowCount)) {
            return 0;  // every row is held by a device: a rebuild would free nothing
        }
        // Rebuild the map from the rows in use; paths of absent devices are forgotten (in
        // the store too, by the next SaveUsbMap).
        std::map<std::string, int> map;
        for (const auto& [row, entry] : m_rowTable) {
            map[entry.device.path] = row;
        }
        m_mapSave = MapSave::kRebuild;
        m_unsavedPaths.clear();
        std::vector<int> free;
        for (int i = 1; i <= kRowCount; ++i) {
            free.push_back(i);
        }
        for (const auto& [path, row] : map) {
            auto it = std::find(free.begin(), free.end(), row);
            if (it != free.end()) {
                free.erase(it);
            }
        }
        std::lock_guard<std::mutex> lock(m_csMap);
        m_usbMap = std::move(map);
        m_freeRows = std::move(free);
        if (m_freeRows.empty()) {
            return 0;
        }
    }
    int row = 0;
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        row = m_freeRows.front();
        m_freeRows.erase(m_freeRows.begin());
        m_usbMap[devicePath] = row;
    }
    if (m_mapSave == MapSave::kNone) {
        m_mapSave = MapSave::kPaths;
    }
    m_unsavedPaths.push_back(devicePath);
    return row;
}

void CProvisorDlg::SaveUsbMap() {
    if (m_services.store == nullptr) {
        return;
    }
    // A store file deleted or replaced while the station runs is started anew: it gets
    // every port this station has mapped, not only the ones mapped from now on.
    const uint64_t generation = m_services.store->FileGeneration();
    const bool newStore = generation != 0 && generation != m_storeGeneration;
    if (m_mapSave == MapSave::kNone && !newStore) {
        return;
    }
    std::map<std::string, int> map;
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        map = m_usbMap;
    }
    if (m_mapSave == MapSave::kRebuild) {
        ClearUsbMap();
    }
    if (m_mapSave == MapSave::kPaths && !newStore) {
        std::vector<std::pair<std::string, int>> added;
        for (const std::string& path : m_unsavedPaths) {
            auto it = map.find(path);
            if (it != map.end()) {
                added.emplace_back(path, it->second);
            }
        }
        if (!added.empty()) {
            WriteUsbMap(added);
        }
    } else if (WriteUsbMap({map.begin(), map.end()}) != 0 && newStore && m_pLog != nullptr) {
        m_pLog->WriteLog("Info:SaveUsbMap-->a new store was started, %zu ports written into it",
                         map.size());
    }
    // A write that failed was logged and is not tried again on every pass; the map stays
    // whole in memory, and the next store file started gets all of it. That includes one
    // started while these writes ran (the generation from before them is kept).
    m_mapSave = MapSave::kNone;
    m_unsavedPaths.clear();
    m_storeGeneration = generation;
}

int CProvisorDlg::WriteUsbMap(const std::vector<std::pair<std::string, int>>& entries) {
    // One opening of the key for all of them: opening reads every value the key holds, so
    // a key opened per path would read the map again for each new device.
    cm::cmRegistry reg(cm::cmRegCreate, *m_services.store);
    if (!reg.OpenKey(kUsbMapKey, HKEY_LOCAL_MACHINE, kUsbMapAccess)) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:WriteUsbMap open key failed.");
        }
        return 0;
    }
    for (const auto& [path, row] : entries) {
        reg.Entry(path).SetNumber(static_cast<uint32_t>(row));
    }
    reg.CloseKey();
    return 1;
}

// ---------------------------------------------------------------------------------------
// The list

void CProvisorDlg::InitDeviceList() {
    m_window.ListInsertColumn(kListCtrl, 0, "", 50, ColumnAlign::Center);
    m_window.ListInsertColumn(kListCtrl, 1, "", 110, ColumnAlign::Center);
    m_window.ListInsertColumn(kListCtrl, 2, "", 420, ColumnAlign::Center);
    m_window.ListSetEmptyText(kListCtrl, "");
    for (int i = 0; i < kRowCount; ++i) {
        m_window.ListInsertItem(kListCtrl, i, std::to_string(i + 1));
    }
    m_window.ListSetRowHeight(kListCtrl,
                              m_window.ListGetClientRect(kListCtrl).Height() / kRowCount);
    prov::LogFont normal;
    normal.height = -15;
    normal.width = 10;
    normal.weight = 400;
    normal.charSet = 134;
    normal.faceName = kListFace;
    prov::LogFont bold = normal;
    bold.height = -20;
    bold.weight = 700;
    m_window.ListSetColumnFont(kListCtrl, 1, normal);
    m_window.ListSetColumnFont(kListCtrl, 2, normal);
    m_window.ListSetColumnFont(kListCtrl, 0, bold);
    m_window.ListSetHeaderFont(kListCtrl, bold);
    m_window.ListSetColumnAlign(kListCtrl, 0, ColumnAlign::Center);
}

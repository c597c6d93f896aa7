/*
 * Gathers the headers and fixed values the dialog's implementation files use: the face name for
 * the counter labels, the key-database filter for the file dialog, registry paths, and the time
 * limits CloseRequest keeps while it waits for the monitor thread.
 */
#pragma once
// What the files of CProvisorDlg's implementation share: their includes and the dialog's
// fixed settings. Included only by app/core/provisor_dlg*.cpp.

#include "app/core/provisor_dlg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "app/core/decimal_text.h"
#include "app/core/dialog_template.h"
#include "app/core/provisioning_job.h"
#include "discovery/jx_scan.h"
#include "keydb/key_file.h"
#include "keydb/sha256.h"
#include "platform/crash/alt_signal_stack.h"
#include "platform/store/machine_store.h"
#include "protocol/jx_comm.h"
#include "services/crash_handler.h"
#include "services/registry.h"
#include "support/log.h"
#include "support/path.h"

#ifndef PROVISOR_VERSION
// Used when the build defines no version; RecordRunStart stores this text as each run's version in
// the journal.
#define PROVISOR_VERSION "0.0.0.0"
#endif

namespace prov::dlg {

inline constexpr int kRowCount = 16;
// CloseRequest waits at most 10000 ms for the monitor to end, in waits of at most 10 ms each, so
// roughly 1000 waits before it gives up.
inline constexpr int64_t kMonitorExitWaitMs = 10000;
inline constexpr uint32_t kMonitorExitPollMs = 10;
// Appended to the window title at start-up, and logged in place of the program's file version when
// that cannot be read.
inline constexpr const char* kTitleSuffix = " v1.0.1";
// Description and pattern pairs separated by '|', ended by an empty pair.
inline constexpr const char* kAttrFilter = "Key Database(*.bin)|*.bin|All File(*.*)|*.*||";
inline constexpr const char* kUsbMapKeyLoad = "SOFTWARE\\Permafix";
inline constexpr const char* kUsbMapKey = "Software\\Permafix";
inline constexpr REGSAM kUsbMapAccess = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr const char* kListFace = "宋体";

inline constexpr int kListCtrl = prov::kIdcDeviceList;

}  // namespace prov::dlg

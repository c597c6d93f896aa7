#pragma once
// The key database load command of button 1000: the operator chooses a *.kdb file, the
// window loads and verifies it as the dialog's m_pKeyFile and shows its path, key count,
// unused count and creation time in the labels 1009, 1010, 1012 and 1014. The template
// keeps the button and labels hidden; the command stays bound to the button's click.
//
// Runs on the UI thread only. The load runs there too: the buttons 1000, 1001 and 1002
// are disabled meanwhile so that neither a second load, Start nor Exit can be pressed.

#include <functional>
#include <string>

#include "platform/window/window.h"

class CProvisorDlg;

namespace prov {

inline constexpr const char* kKeyFileFilter = "Key Database(*.kdb)|*.kdb|All File(*.*)|*.*||";

// The caption part of a label text: up to and including its first ASCII ':'; empty when
// the text has none (a full-width colon is not a caption end).
std::string KeyFileLabelCaption(const std::string& text);

// For the labels 1009, 1010, 1012 and 1014 in this order: keeps the caption part of the
// label's text and appends the matching value.
void ShowKeyFileInfo(DialogWindow& window, const std::string& path, const std::string& keyCount,
                     const std::string& unusedCount, const std::string& createTime);

// OnKeyFile: choose, load and show a key database for `dlg` (see above). Cancelling the
// file dialog changes nothing; any confirmed choice first drops the database loaded
// before; a file that fails to load leaves none and shows the IDS_LOADING_FW_FAIL box.
void OnKeyFile(CProvisorDlg& dlg, DialogWindow& window);

// The command as StationServices::keyFileCommand wants it, bound to `window`.
std::function<void(CProvisorDlg&)> MakeKeyFileCommand(DialogWindow& window);

}  // namespace prov

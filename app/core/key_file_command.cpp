/*
 * Implements the key database button. OnKeyFile asks for a file, drops the dialog's current
 * database and shows a loading state with the three buttons disabled. It then builds a CKeyFile
 * and either stores it with its figures or shows the failure box, and finally restores the
 * buttons. ShowKeyFileInfo rewrites the four labels while keeping their caption text, and
 * MakeKeyFileCommand binds the whole to one window.
 */
#include "app/core/key_file_command.h"

#include <memory>
#include <optional>
#include <string>

#include "app/core/dialog_template.h"
#include "app/core/provisor_dlg.h"
#include "keydb/key_file.h"

namespace prov {

std::string KeyFileLabelCaption(const std::string& text) {
    const size_t colon = text.find(':');
    // For "Keys: 120" the caption is "Keys:"; a text without a colon loses everything.
    return colon == std::string::npos ? std::string() : text.substr(0, colon + 1);
}

void ShowKeyFileInfo(DialogWindow& window, const std::string& path, const std::string& keyCount,
                     const std::string& unusedCount, const std::string& createTime) {
    // The table holds references to the arguments, not copies, so it is only valid within this
    // call.
    const struct {
        ControlId id;
        const std::string& value;
    } labels[] = {
        {kIdcKeyFileLabel, path},
        {kIdcKeyCountLabel, keyCount},
        {kIdcUnusedCountLabel, unusedCount},
        {kIdcCreateTimeLabel, createTime},
    };
    for (const auto& label : labels) {
        window.SetText(label.id, KeyFileLabelCaption(window.GetText(label.id)) + label.value);
    }
}

void OnKeyFile(CProvisorDlg& dlg, DialogWindow& window) {
    std::optional<std::string> chosen = window.OpenFileDialog(kKeyFileFilter, "", "");
    if (!chosen) {
        return;  // cancelled: the database loaded before stays
    }
    // The old database is closed before the new file is opened.
    dlg.m_pKeyFile.reset();

    // Kept so the button gets its own text back after the loading prompt, on success and on
    // failure alike.
    const std::string buttonText = window.GetText(kIdcKeyFileButton);
    window.SetText(kIdcKeyFileButton, dlg.GetPromptText("IDS_LOADING_FW_BUTTON"));
    ShowKeyFileInfo(window, "", "", "", "");
    window.Enable(kIdcKeyFileButton, false);
    window.Enable(kIdcStart, false);
    window.Enable(kIdcExit, false);

    int error = 0;
    auto keyFile = std::make_unique<CKeyFile>(*chosen, error, dlg.Log());
    if (error == 0) {
        std::string createTime;
        keyFile->GetCreateTime(createTime);
        // Read before the database moves into the dialog, while keyFile still owns it.
        const std::string unused = std::to_string(keyFile->GetUnusedCount());
        const std::string keyCount = std::to_string(keyFile->GetKeyCount());
        dlg.m_pKeyFile = std::move(keyFile);
        ShowKeyFileInfo(window, *chosen, keyCount, unused, createTime);
    } else {
        keyFile.reset();
        // The reason is in the log; the labels keep their captions only.
        window.MessageBox(dlg.GetPromptText("IDS_LOADING_FW_FAIL"), "ERROR", kMbOk | kMbIconError);
    }

    window.SetText(kIdcKeyFileButton, buttonText);
    window.Enable(kIdcKeyFileButton, true);
    window.Enable(kIdcStart, true);
    window.Enable(kIdcExit, true);
}

std::function<void(CProvisorDlg&)> MakeKeyFileCommand(DialogWindow& window) {
    // Captures the window by reference, so the window must outlive every call of the returned
    // command.
    return [&window](CProvisorDlg& dlg) { OnKeyFile(dlg, window); };
}

}  // namespace prov

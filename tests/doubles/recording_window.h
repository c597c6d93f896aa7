#pragma once
// RecordingWindow: the headless window for tests of the station's logic. On top of the
// state HeadlessWindow keeps, it records every call as one text line ("SetText 1001
// Start") and lets the test act as the operator: click buttons, toggle check boxes,
// answer message boxes and the open-file dialog, resize and drag the window, ask it to
// close. It also builds test dialogs beyond a template and hands out state the window
// layer does not.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/headless_window.h"

namespace prov {

using RecordingFrame = WindowFrame;

class RecordingWindow final : public HeadlessWindow {
public:
    struct OpenFileCall {
        std::string filter;
        std::string initialDir;
        std::string title;
    };

    using HeadlessWindow::HeadlessWindow;

    // Queued answers first, then the headless defaults.
    int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
    std::optional<std::string> OpenFileDialog(const std::string& filter,
                                              const std::string& initialDir,
                                              const std::string& title) override;

    // Every call so far, one line each, in order (thread-safe).
    std::vector<std::string> Calls() const;
    // Number of recorded calls whose line starts with `prefix`.
    size_t CountCalls(const std::string& prefix) const;
    void ClearCalls();

    // The operator clicks a control: ignored (false) when it is missing, disabled or
    // hidden; a check box toggles first; then OnCommand(id).
    bool Click(ControlId id);
    // The close box: OnCloseRequest decides; true when the dialog ended.
    bool RequestClose();
    // The window changes size: the client area becomes width x height (0 x 0 and the
    // old size kept aside when minimised; restoring brings it back), then OnSize.
    void Resize(int type, int width, int height);
    // The operator drags `edge` to propose `outer`: OnSizing adjusts it, the window takes
    // the result (client = outer minus frame) and OnSize(restored) follows. Returns the
    // outer rectangle taken.
    Rect Drag(int edge, Rect outer);

    // Answers for the next boxes / open-file dialogs, first in first out. Without a
    // queued answer a box returns kIdOk for an OK box, kIdCancel for those with a cancel
    // button and kIdNo for yes/no, and the open-file dialog is cancelled.
    void QueueMessageBoxAnswer(int answer);
    void QueueOpenFileAnswer(std::optional<std::string> path);
    std::vector<OpenFileCall> OpenFileRequests() const;

    // State the layer does not hand out.
    std::optional<int> EndResult() const;
    std::string IconPath() const;
    std::optional<LogFont> DialogFont() const;
    std::optional<LogFont> ControlFont(ControlId id) const;
    std::optional<FontLabelStyle> LabelStyle(ControlId id) const;
    std::optional<LogFont> ListColumnFont(ControlId id, int column) const;
    std::optional<LogFont> ListHeaderFont(ControlId id) const;
    ColumnAlign ListColumnAlign(ControlId id, int column) const;
    std::string ListEmptyText(ControlId id) const;
    int MinimumWidth() const;
    int MinimumHeight() const;

    // Building test dialogs beyond the template.
    using HeadlessWindow::AddControl;
    // A control without an id (e.g. a list's header, a group frame) of the given class.
    void AddUnnamedChild(const std::string& className, const std::string& text);
    void TabAdd(ControlId id, const std::string& text);
    // New tree item under `parent` (0: a new root); returns its handle.
    int64_t TreeAddItem(ControlId id, int64_t parent, const std::string& text);
    // Makes GetClassName fail for the control (a window that went away during a walk).
    void BreakClassName(ControlId id);
    // Removes the list's own font (as a list that never received one).
    void ListDropFont(ControlId id);
    void SetLogicalDpiY(int dpi);

private:
    void Record(std::string line) const override;

    mutable std::mutex m_testMutex;  // guards the lines below, which any thread may reach
    mutable std::vector<std::string> m_calls;
    std::deque<int> m_boxAnswers;
    std::deque<std::optional<std::string>> m_fileAnswers;
    std::vector<OpenFileCall> m_fileRequests;
};

}  // namespace prov

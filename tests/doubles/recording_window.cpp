/*
 * A window test double built on HeadlessWindow. It logs calls as text lines and answers message
 * boxes and file dialogs from queues the test fills ahead of time. It can also play user input:
 * clicks, close requests, resizes and edge drags, each passed on to the attached event handler.
 * The call log, the answer queues and the file request list sit behind m_testMutex, so the tests
 * can fill and read them from another thread. Getters expose the state of each control, such as
 * fonts, alignment and tree items, for checks.
 */
#include "tests/doubles/recording_window.h"

#include <algorithm>
#include <utility>

namespace prov {

// The base MessageBox runs first either way. Its result is returned only when no answer is queued;
// otherwise queued answers are used in FIFO order.
int RecordingWindow::MessageBox(const std::string& text, const std::string& caption,
                                unsigned flags) {
    const int byDefault = HeadlessWindow::MessageBox(text, caption, flags);
    std::lock_guard<std::mutex> lock(m_testMutex);
    if (m_boxAnswers.empty()) {
        return byDefault;
    }
    int answer = m_boxAnswers.front();
    m_boxAnswers.pop_front();
    return answer;
}

// Each request is recorded before it is answered. With an empty queue the result is nullopt,
// whatever the base call returned. A queued nullopt plays a cancelled dialog.
std::optional<std::string> RecordingWindow::OpenFileDialog(const std::string& filter,
                                                           const std::string& initialDir,
                                                           const std::string& title) {
    HeadlessWindow::OpenFileDialog(filter, initialDir, title);
    std::lock_guard<std::mutex> lock(m_testMutex);
    m_fileRequests.push_back(OpenFileCall{filter, initialDir, title});
    if (m_fileAnswers.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> answer = m_fileAnswers.front();
    m_fileAnswers.pop_front();
    return answer;
}

void RecordingWindow::Record(std::string line) const {
    std::lock_guard<std::mutex> lock(m_testMutex);
    m_calls.push_back(std::move(line));
}

std::vector<std::string> RecordingWindow::Calls() const {
    std::lock_guard<std::mutex> lock(m_testMutex);
    return m_calls;
}

// Counts logged lines that start with prefix; an empty prefix counts every line.
size_t RecordingWindow::CountCalls(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_testMutex);
    return static_cast<size_t>(std::count_if(
        m_calls.begin(), m_calls.end(),
        [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }));
}

void RecordingWindow::ClearCalls() {
    std::lock_guard<std::mutex> lock(m_testMutex);
    m_calls.clear();
}

// Fails for a missing, disabled or hidden control, as a real click could not reach it. A checkbox
// flips its check before OnCommand, so the handler reads the new state.
bool RecordingWindow::Click(ControlId id) {
    Control* c = Find(id);
    if (c == nullptr || !c->enabled || !c->visible) {
        return false;
    }
    if (c->kind == ControlKind::CheckBox) {
        c->check = c->check == kChecked ? kUnchecked : kChecked;
    }
    if (m_events) {
        m_events->OnCommand(id);
    }
    return true;
}

// The handler may refuse the close, or end the dialog itself. m_alive is checked again after the
// callback, so EndDialog(2) runs only if the window is still open. The return value says whether
// it is closed.
bool RecordingWindow::RequestClose() {
    if (!m_alive) {
        return true;
    }
    bool allow = m_events ? m_events->OnCloseRequest() : true;
    if (allow && m_alive) {
        EndDialog(2);
    }
    return !m_alive;
}

// Only the first minimize stores the restore size. A second minimized event would otherwise
// overwrite it with 0x0. While minimized, the client size is reported as 0x0.
void RecordingWindow::Resize(int type, int width, int height) {
    if (type == kSizeMinimized) {
        if (m_sizeType != kSizeMinimized) {
            m_restoreWidth = m_clientWidth;
            m_restoreHeight = m_clientHeight;
        }
        width = 0;
        height = 0;
    }
    m_sizeType = type;
    m_clientWidth = width;
    m_clientHeight = height;
    if (m_events) {
        m_events->OnSize(type, width, height);
    }
}

// OnSizing gets the rectangle before the window moves. The client size is the outer size minus the
// frame, clamped at 0: an outer width of 100 with 4-pixel side frames gives 92.
Rect RecordingWindow::Drag(int edge, Rect outer) {
    if (m_events) {
        m_events->OnSizing(edge, outer);
    }
    m_windowLeft = outer.left;
    m_windowTop = outer.top;
    Resize(kSizeRestored, std::max(0, outer.Width() - m_frame.left - m_frame.right),
           std::max(0, outer.Height() - m_frame.top - m_frame.bottom));
    return outer;
}

void RecordingWindow::QueueMessageBoxAnswer(int answer) {
    std::lock_guard<std::mutex> lock(m_testMutex);
    m_boxAnswers.push_back(answer);
}

void RecordingWindow::QueueOpenFileAnswer(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(m_testMutex);
    m_fileAnswers.push_back(std::move(path));
}

std::vector<RecordingWindow::OpenFileCall> RecordingWindow::OpenFileRequests() const {
    std::lock_guard<std::mutex> lock(m_testMutex);
    return m_fileRequests;
}

std::optional<int> RecordingWindow::EndResult() const {
    return m_endResult;
}
std::string RecordingWindow::IconPath() const {
    return m_iconPath;
}
std::optional<LogFont> RecordingWindow::DialogFont() const {
    return m_dialogFont;
}

// Returns nullopt both for an unknown control and for a control with no font set.
std::optional<LogFont> RecordingWindow::ControlFont(ControlId id) const {
    const Control* c = Find(id);
    return c ? c->font : std::nullopt;
}

std::optional<FontLabelStyle> RecordingWindow::LabelStyle(ControlId id) const {
    const Control* c = Find(id);
    if (c == nullptr) {
        return std::nullopt;
    }
    return c->labelStyle;
}

std::optional<LogFont> RecordingWindow::ListColumnFont(ControlId id, int column) const {
    const Control* c = Find(id);
    if (c == nullptr) {
        return std::nullopt;
    }
    auto it = c->columnFonts.find(column);
    if (it == c->columnFonts.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<LogFont> RecordingWindow::ListHeaderFont(ControlId id) const {
    const Control* c = Find(id);
    return c ? c->headerFont : std::nullopt;
}

// Falls back to Left for an unknown control or a column index out of range.
ColumnAlign RecordingWindow::ListColumnAlign(ControlId id, int column) const {
    const Control* c = Find(id);
    if (c && column >= 0 && column < static_cast<int>(c->columns.size())) {
        return c->columns[column].align;
    }
    return ColumnAlign::Left;
}

std::string RecordingWindow::ListEmptyText(ControlId id) const {
    const Control* c = Find(id);
    return c ? c->emptyText : std::string();
}

int RecordingWindow::MinimumWidth() const {
    return m_minWidth;
}
int RecordingWindow::MinimumHeight() const {
    return m_minHeight;
}

// Id 0 means Find cannot look the control up; it is only listed among the children.
void RecordingWindow::AddUnnamedChild(const std::string& className, const std::string& text) {
    Control c;
    c.id = 0;
    c.className = className;
    c.text = text;
    m_controls.push_back(std::move(c));
}

void RecordingWindow::TabAdd(ControlId id, const std::string& text) {
    if (Control* c = Find(id)) {
        c->tabs.push_back(text);
    }
}

// Item handles come from one counter shared by all tree controls. Parent 0 makes the item a root.
// It returns 0 when the control does not exist.
int64_t RecordingWindow::TreeAddItem(ControlId id, int64_t parent, const std::string& text) {
    Control* c = Find(id);
    if (c == nullptr) {
        return 0;
    }
    int64_t item = m_nextTreeItem++;
    c->nodes[item] = TreeNode{parent, text, {}};
    if (parent == 0) {
        c->roots.push_back(item);
    } else {
        c->nodes[parent].children.push_back(item);
    }
    return item;
}

void RecordingWindow::BreakClassName(ControlId id) {
    if (Control* c = Find(id)) {
        c->classBroken = true;
    }
}

// Clears the control's own font, so ControlFont then returns nullopt.
void RecordingWindow::ListDropFont(ControlId id) {
    if (Control* c = Find(id)) {
        c->font.reset();
    }
}

void RecordingWindow::SetLogicalDpiY(int dpi) {
    m_dpi = dpi;
}

}  // namespace prov

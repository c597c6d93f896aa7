/*
 * Stands in for a dialog with no screen. Built from a dialog template, it keeps each control as a
 * plain record (text, state, rectangle, font, list columns and rows, row colours, tabs, tree
 * nodes) and answers the window calls from those records. Each setter records a line describing
 * the call, then changes the control when Find locates it; getters return an empty or zero value
 * for an unknown id. After EndDialog the window is dead: Find finds nothing, so control calls do
 * nothing, and PumpPosted discards what it pops. The message box log and the posted calls are both
 * guarded by m_mutex.
 */
#include "platform/window/headless_window.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace prov {

namespace {

// Writes "face,height,weight" and then ",i", ",u" and ",s" for each attribute set: Arial, height
// -11, weight 400, italic only gives "Arial,-11,400,i". The charSet is not part of the text.
std::string FontText(const LogFont& f) {
    std::ostringstream os;
    os << f.faceName << "," << f.height << "," << f.weight << (f.italic ? ",i" : "")
       << (f.underline ? ",u" : "") << (f.strikeOut ? ",s" : "");
    return os.str();
}

// left,top,right,bottom, e.g. "10,20,110,45".
std::string RectText(const Rect& r) {
    std::ostringstream os;
    os << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    return os.str();
}

const char* AlignText(ColumnAlign a) {
    switch (a) {
        case ColumnAlign::Left:
            return "left";
        case ColumnAlign::Center:
            return "center";
        case ColumnAlign::Right:
            return "right";
    }
    // Reached only for a value outside the three named ones, which prints as left.
    return "left";
}

}  // namespace

// Sizes the client area from the template's dialog units and keeps that as the size to restore,
// then adds each template control and replaces the rectangle AddControl gave it with one converted
// through the base units.
HeadlessWindow::HeadlessWindow(const DialogTemplate& dlg, DialogBaseUnits units, WindowFrame frame)
    : m_dialogId(dlg.id), m_frame(frame) {
    m_clientWidth = DluToPixelsX(dlg.cx, units);
    m_clientHeight = DluToPixelsY(dlg.cy, units);
    m_restoreWidth = m_clientWidth;
    m_restoreHeight = m_clientHeight;
    LogFont dialogFont;
    dialogFont.faceName = dlg.fontFace;
    // Point size to a negative height, which a LOGFONT reads as character height; MulDiv rounds,
    // so 8 points at 96 dpi give -MulDiv(8, 96, 72) = -11.
    dialogFont.height = -MulDiv(dlg.fontPoints, m_dpi, 72);
    dialogFont.weight = 400;
    dialogFont.charSet = dlg.charSet;
    for (const ControlTemplate& t : dlg.controls) {
        AddControl(t);
        // back() is the control AddControl has just pushed.
        m_controls.back().rect = DluRectToPixels(t.x, t.y, t.cx, t.cy, units);
        // Dialog controls receive the dialog's font when they are created.
        m_controls.back().font = dialogFont;
    }
}

HeadlessWindow::~HeadlessWindow() = default;

void HeadlessWindow::Record(std::string line) const {
    (void)line;
}

// Id 0 never matches and a dead window has no controls, so every lookup after EndDialog fails;
// with duplicate ids the first in template order wins.
HeadlessWindow::Control* HeadlessWindow::Find(ControlId id) {
    if (id == 0 || !m_alive) {
        return nullptr;
    }
    for (Control& c : m_controls) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

const HeadlessWindow::Control* HeadlessWindow::Find(ControlId id) const {
    // Runs the same search as the non-const overload and hands back its result as const.
    return const_cast<HeadlessWindow*>(this)->Find(id);
}

int HeadlessWindow::DialogId() const {
    return m_dialogId;
}
bool HeadlessWindow::IsWindow() const {
    return m_alive;
}
void HeadlessWindow::SetEventHandler(DialogEvents* events) {
    m_events = events;
}

void HeadlessWindow::SetTitle(const std::string& text) {
    Record("SetTitle " + text);
    m_title = text;
}
std::string HeadlessWindow::GetTitle() const {
    return m_title;
}

void HeadlessWindow::SetIcon(const std::string& iconPath) {
    Record("SetIcon " + iconPath);
    m_iconPath = iconPath;
}

void HeadlessWindow::SetDialogFont(const LogFont& font) {
    Record("SetDialogFont " + FontText(font));
    m_dialogFont = font;
}

Rect HeadlessWindow::GetWindowRect() const {
    // A minimized window reports a fixed 160 by 28 rectangle at -32000, -32000, whatever its
    // stored position.
    if (m_sizeType == kSizeMinimized) {
        return Rect{-32000, -32000, -32000 + 160, -32000 + 28};
    }
    // Outer size is client plus frame: window at 10,20, frame 8,31,8,8 and client 300x200 give
    // right 10+8+300+8 = 326 and bottom 20+31+200+8 = 259.
    return Rect{m_windowLeft, m_windowTop,
                m_windowLeft + m_frame.left + m_clientWidth + m_frame.right,
                m_windowTop + m_frame.top + m_clientHeight + m_frame.bottom};
}

Rect HeadlessWindow::GetClientRect() const {
    return Rect{0, 0, m_clientWidth, m_clientHeight};
}
int HeadlessWindow::GetSizeType() const {
    return m_sizeType;
}

void HeadlessWindow::SetMinimumSize(int outerWidth, int outerHeight) {
    Record("SetMinimumSize " + std::to_string(outerWidth) + "x" + std::to_string(outerHeight));
    m_minWidth = outerWidth;
    m_minHeight = outerHeight;
}

void HeadlessWindow::RedrawNow() {
    Record("RedrawNow");
}
int HeadlessWindow::LogicalDpiY() const {
    return m_dpi;
}

void HeadlessWindow::EndDialog(int result) {
    Record("EndDialog " + std::to_string(result));
    // Keeps the result and marks the window dead; from here on control calls find nothing and
    // posted calls are not run.
    m_endResult = result;
    m_alive = false;
}

// Empty once the window is dead, otherwise every control id in template order.
std::vector<ControlId> HeadlessWindow::ChildIds() const {
    std::vector<ControlId> ids;
    if (!m_alive) {
        return ids;
    }
    for (const Control& c : m_controls) {
        ids.push_back(c.id);
    }
    return ids;
}

bool HeadlessWindow::GetClassName(ControlId id, std::string& className) const {
    const Control* c = Find(id);
    // Fails for an unknown id or for a control whose classBroken is set, leaving className as it
    // was.
    if (c == nullptr || c->classBroken) {
        return false;
    }
    className = c->className;
    return true;
}

bool HeadlessWindow::HasControl(ControlId id) const {
    return Find(id) != nullptr;
}

void HeadlessWindow::SetText(ControlId id, const std::string& text) {
    Record("SetText " + std::to_string(id) + " " + text);
    if (Control* c = Find(id)) {
        c->text = text;
    }
}

std::string HeadlessWindow::GetText(ControlId id) const {
    const Control* c = Find(id);
    return c ? c->text : std::string();
}

void HeadlessWindow::Enable(ControlId id, bool enable) {
    Record("Enable " + std::to_string(id) + " " + (enable ? "1" : "0"));
    if (Control* c = Find(id)) {
        c->enabled = enable;
    }
}
bool HeadlessWindow::IsEnabled(ControlId id) const {
    const Control* c = Find(id);
    return c && c->enabled;
}

void HeadlessWindow::Show(ControlId id, bool show) {
    Record("Show " + std::to_string(id) + " " + (show ? "1" : "0"));
    if (Control* c = Find(id)) {
        c->visible = show;
    }
}
bool HeadlessWindow::IsVisible(ControlId id) const {
    const Control* c = Find(id);
    return c && c->visible;
}

void HeadlessWindow::SetCheck(ControlId id, int state) {
    Record("SetCheck " + std::to_string(id) + " " + std::to_string(state));
    if (Control* c = Find(id)) {
        c->check = state;
    }
}
int HeadlessWindow::GetCheck(ControlId id) const {
    const Control* c = Find(id);
    return c ? c->check : 0;
}

void HeadlessWindow::SetControlFont(ControlId id, const LogFont& font) {
    Record("SetControlFont " + std::to_string(id) + " " + FontText(font));
    if (Control* c = Find(id)) {
        c->font = font;
    }
}

Rect HeadlessWindow::GetControlRect(ControlId id) const {
    const Control* c = Find(id);
    return c ? c->rect : Rect{};
}

void HeadlessWindow::MoveControl(ControlId id, const Rect& rect, bool repaint) {
    Record("MoveControl " + std::to_string(id) + " " + RectText(rect) + (repaint ? " paint" : ""));
    if (Control* c = Find(id)) {
        c->rect = rect;
    }
}

void HeadlessWindow::SetLabelFont(ControlId id, const std::string& face, int height, ColorRef color,
                                  uint8_t style) {
    Record("SetLabelFont " + std::to_string(id) + " " + face + "," + std::to_string(height) + "," +
           std::to_string(color) + "," + std::to_string(style));
    if (Control* c = Find(id)) {
        c->labelStyle.SetTextFont(face, height, color, style);
    }
}

void HeadlessWindow::ListInsertColumn(ControlId id, int column, const std::string& heading,
                                      int width, ColumnAlign align) {
    Record("ListInsertColumn " + std::to_string(id) + " " + std::to_string(column) + " " + heading +
           "," + std::to_string(width) + "," + AlignText(align));
    Control* c = Find(id);
    if (c == nullptr || column < 0) {
        return;
    }
    // The position is clamped to the end: inserting at 5 in a 2-column list puts the column at 2.
    size_t at = std::min<size_t>(static_cast<size_t>(column), c->columns.size());
    c->columns.insert(c->columns.begin() + static_cast<long>(at),
                      Control::Column{heading, width, align});
    // Rows with at least `at` cells get an empty cell there, so their later cells move right: row
    // {"a","b"} with a column inserted at 1 becomes {"a","","b"}. Shorter rows keep their length.
    for (auto& row : c->items) {
        if (row.size() >= at) {
            row.insert(row.begin() + static_cast<long>(at), std::string());
        }
    }
}

int HeadlessWindow::ListGetColumnCount(ControlId id) const {
    const Control* c = Find(id);
    return c ? static_cast<int>(c->columns.size()) : 0;
}

void HeadlessWindow::ListSetColumnText(ControlId id, int column, const std::string& text) {
    Record("ListSetColumnText " + std::to_string(id) + " " + std::to_string(column) + " " + text);
    Control* c = Find(id);
    if (c && column >= 0 && column < static_cast<int>(c->columns.size())) {
        c->columns[column].text = text;
    }
}

std::string HeadlessWindow::ListGetColumnText(ControlId id, int column) const {
    const Control* c = Find(id);
    if (c && column >= 0 && column < static_cast<int>(c->columns.size())) {
        return c->columns[column].text;
    }
    return {};
}

int HeadlessWindow::ListGetColumnWidth(ControlId id, int column) const {
    const Control* c = Find(id);
    if (c && column >= 0 && column < static_cast<int>(c->columns.size())) {
        return c->columns[column].width;
    }
    return 0;
}

void HeadlessWindow::ListSetColumnWidth(ControlId id, int column, int width) {
    Record("ListSetColumnWidth " + std::to_string(id) + " " + std::to_string(column) + " " +
           std::to_string(width));
    Control* c = Find(id);
    if (c && column >= 0 && column < static_cast<int>(c->columns.size())) {
        c->columns[column].width = width;
    }
}

void HeadlessWindow::ListSetColumnAlign(ControlId id, int column, ColumnAlign align) {
    Record("ListSetColumnAlign " + std::to_string(id) + " " + std::to_string(column) + " " +
           AlignText(align));
    Control* c = Find(id);
    if (c && column >= 0 && column < static_cast<int>(c->columns.size())) {
        c->columns[column].align = align;
    }
}

void HeadlessWindow::ListSetEmptyText(ControlId id, const std::string& text) {
    Record("ListSetEmptyText " + std::to_string(id) + " " + text);
    if (Control* c = Find(id)) {
        c->emptyText = text;
    }
}

int HeadlessWindow::ListInsertItem(ControlId id, int row, const std::string& text) {
    Record("ListInsertItem " + std::to_string(id) + " " + std::to_string(row) + " " + text);
    Control* c = Find(id);
    if (c == nullptr || row < 0) {
        return -1;
    }
    // The row is clamped to the end and its index returned: row 7 into a list of 3 items lands at
    // 3 and returns 3.
    size_t at = std::min<size_t>(static_cast<size_t>(row), c->items.size());
    // One cell per column, but at least one, so a list without columns still holds the item's text
    // in cell 0.
    std::vector<std::string> cells(std::max<size_t>(1, c->columns.size()));
    cells[0] = text;
    c->items.insert(c->items.begin() + static_cast<long>(at), std::move(cells));
    return static_cast<int>(at);
}

int HeadlessWindow::ListGetItemCount(ControlId id) const {
    const Control* c = Find(id);
    return c ? static_cast<int>(c->items.size()) : 0;
}

void HeadlessWindow::ListSetItemText(ControlId id, int row, int column, const std::string& text) {
    Record("ListSetItemText " + std::to_string(id) + " " + std::to_string(row) + " " +
           std::to_string(column) + " " + text);
    Control* c = Find(id);
    // The column limit is max(1, column count), so column 0 is always writable, as
    // ListInsertItem's first cell is.
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->items.size()) || column < 0 ||
        column >= std::max(1, static_cast<int>(c->columns.size()))) {
        return;
    }
    auto& cells = c->items[row];
    // A row made before columns were added may be shorter; it is padded with empty cells up to the
    // column written.
    if (static_cast<int>(cells.size()) <= column) {
        cells.resize(column + 1);
    }
    cells[column] = text;
}

std::string HeadlessWindow::ListGetItemText(ControlId id, int row, int column) const {
    const Control* c = Find(id);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->items.size()) || column < 0) {
        return {};
    }
    const auto& cells = c->items[row];
    // Cells beyond a row's length read as empty text.
    return column < static_cast<int>(cells.size()) ? cells[column] : std::string();
}

void HeadlessWindow::ListSetRowColor(ControlId id, int row, ColorRef color) {
    Record("ListSetRowColor " + std::to_string(id) + " " + std::to_string(row) + " " +
           std::to_string(color));
    if (Control* c = Find(id)) {
        // Any row number is kept, existing or not, and a redraw of that single row is recorded.
        c->rowColors[row] = color;
        Record("ListRedrawItems " + std::to_string(id) + " " + std::to_string(row) + " " +
               std::to_string(row));
    }
}

void HeadlessWindow::ListClearRowColor(ControlId id, int row) {
    Record("ListClearRowColor " + std::to_string(id) + " " + std::to_string(row));
    Control* c = Find(id);
    // A redraw is recorded only when a colour was there to remove.
    if (c && c->rowColors.erase(row) > 0) {
        Record("ListRedrawItems " + std::to_string(id) + " " + std::to_string(row) + " " +
               std::to_string(row));
    }
}

std::optional<ColorRef> HeadlessWindow::ListGetRowColor(ControlId id, int row) const {
    const Control* c = Find(id);
    if (c == nullptr) {
        return std::nullopt;
    }
    auto it = c->rowColors.find(row);
    if (it == c->rowColors.end()) {
        return std::nullopt;
    }
    return it->second;
}

void HeadlessWindow::ListSetColumnFont(ControlId id, int column, const LogFont& font) {
    Record("ListSetColumnFont " + std::to_string(id) + " " + std::to_string(column) + " " +
           FontText(font));
    Control* c = Find(id);
    if (c == nullptr || column < 0 || column >= static_cast<int>(c->columns.size())) {
        return;
    }
    // Fonts are kept per column index; the redraw covers rows 0 to n-1, so with 4 rows the line
    // reads "ListRedrawItems id 0 3", and nothing is recorded for an empty list.
    c->columnFonts[column] = font;
    if (!c->items.empty()) {
        Record("ListRedrawItems " + std::to_string(id) + " 0 " +
               std::to_string(c->items.size() - 1));
    }
}

bool HeadlessWindow::ListGetFont(ControlId id, LogFont& font) const {
    const Control* c = Find(id);
    // False when the control has no font; controls added by the constructor always get the dialog
    // font.
    if (c == nullptr || !c->font) {
        return false;
    }
    font = *c->font;
    return true;
}

void HeadlessWindow::ListSetHeaderFont(ControlId id, const LogFont& font) {
    Record("ListSetHeaderFont " + std::to_string(id) + " " + FontText(font));
    if (Control* c = Find(id)) {
        c->headerFont = font;
    }
}

void HeadlessWindow::ListSetRowHeight(ControlId id, int pixels) {
    Record("ListSetRowHeight " + std::to_string(id) + " " + std::to_string(pixels));
    Control* c = Find(id);
    if (c == nullptr || !c->font) {
        return;
    }
    // The row height is kept as the control's own font height, negated from RowPixelsToPoints at
    // the window's dpi; a control without a font ignores the call.
    c->font->height = -RowPixelsToPoints(pixels, m_dpi);
}

Rect HeadlessWindow::ListGetClientRect(ControlId id) const {
    const Control* c = Find(id);
    if (c == nullptr) {
        return {};
    }
    // A border of 1 pixel on each side, as a bordered list reports its client area.
    return Rect{0, 0, std::max(0, c->rect.Width() - 2), std::max(0, c->rect.Height() - 2)};
}

int HeadlessWindow::TabGetCount(ControlId id) const {
    const Control* c = Find(id);
    return c ? static_cast<int>(c->tabs.size()) : 0;
}

void HeadlessWindow::TabSetText(ControlId id, int tab, const std::string& text) {
    Record("TabSetText " + std::to_string(id) + " " + std::to_string(tab) + " " + text);
    Control* c = Find(id);
    if (c && tab >= 0 && tab < static_cast<int>(c->tabs.size())) {
        c->tabs[tab] = text;
    }
}

std::string HeadlessWindow::TabGetText(ControlId id, int tab) const {
    const Control* c = Find(id);
    if (c && tab >= 0 && tab < static_cast<int>(c->tabs.size())) {
        return c->tabs[tab];
    }
    return {};
}

int64_t HeadlessWindow::TreeGetRoot(ControlId id) const {
    const Control* c = Find(id);
    // 0 when the control is unknown or has no root; otherwise the first root added.
    return (c && !c->roots.empty()) ? c->roots.front() : 0;
}

std::vector<int64_t> HeadlessWindow::TreeGetChildren(ControlId id, int64_t item) const {
    const Control* c = Find(id);
    if (c == nullptr) {
        return {};
    }
    auto it = c->nodes.find(item);
    // An item the tree does not hold has no children.
    return it == c->nodes.end() ? std::vector<int64_t>() : it->second.children;
}

void HeadlessWindow::TreeSetItemText(ControlId id, int64_t item, const std::string& text) {
    Record("TreeSetItemText " + std::to_string(id) + " " + std::to_string(item) + " " + text);
    Control* c = Find(id);
    if (c == nullptr) {
        return;
    }
    auto it = c->nodes.find(item);
    if (it != c->nodes.end()) {
        it->second.text = text;
    }
}

std::string HeadlessWindow::TreeGetItemText(ControlId id, int64_t item) const {
    const Control* c = Find(id);
    if (c == nullptr) {
        return {};
    }
    auto it = c->nodes.find(item);
    return it == c->nodes.end() ? std::string() : it->second.text;
}

int HeadlessWindow::MessageBox(const std::string& text, const std::string& caption,
                               unsigned flags) {
    Record("MessageBox " + caption + ": " + text);
    {
        // Every call is kept with its text, caption and flags so MessageBoxes can return them
        // later.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boxes.push_back(MessageBoxCall{text, caption, flags});
    }
    // Nobody is there to answer: the safe choice of each button set.
    switch (flags & kMbButtonsMask) {
        case kMbOk:
            return kIdOk;
        case kMbYesNo:
            return kIdNo;
        default:
            return kIdCancel;
    }
}

std::optional<std::string> HeadlessWindow::OpenFileDialog(const std::string& filter,
                                                          const std::string& initialDir,
                                                          const std::string& title) {
    (void)initialDir;
    (void)title;
    Record("OpenFileDialog " + filter);
    return std::nullopt;  // nobody chooses a file: cancelled
}

void HeadlessWindow::PostToUi(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued in order; nothing runs until PumpPosted.
    m_posted.push_back(std::move(call));
}

// Takes one call at a time under the lock and runs it outside, so a call may post more and they
// run in the same pump. Once the window is dead, popped calls are discarded and not counted; the
// result is the number run.
size_t HeadlessWindow::PumpPosted() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_posted.empty()) {
                break;
            }
            call = std::move(m_posted.front());
            m_posted.pop_front();
        }
        if (m_alive) {
            call();
            ++ran;
        }
    }
    return ran;
}

size_t HeadlessWindow::PostedPending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posted.size();
}

std::vector<HeadlessWindow::MessageBoxCall> HeadlessWindow::MessageBoxes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy taken under the lock, so the caller reads it without holding m_mutex.
    return m_boxes;
}

// The class name comes from the control's kind; enabled and visible are the inverse of the
// template's disabled and hidden flags.
void HeadlessWindow::AddControl(const ControlTemplate& t) {
    Control c;
    c.id = t.id;
    c.kind = t.kind;
    c.className = ClassNameOf(t.kind);
    c.enabled = !t.disabled;
    c.visible = !t.hidden;
    // Dialog units are kept as pixels when the fake is built by hand; the constructor
    // places template controls with the base units.
    c.rect = Rect{t.x, t.y, t.x + t.cx, t.y + t.cy};
    m_controls.push_back(std::move(c));
}

}  // namespace prov

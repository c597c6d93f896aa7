/*
 * Builds a top-level Qt window from a DialogTemplate. It sets the window flags and the template
 * font, derives dialog base units from that font, creates one widget per ControlTemplate and sizes
 * itself from the template's dialog units. Each control is kept as an Entry (id, kind, widget,
 * template height); per-control calls look the entry up through Find and cast the widget according
 * to its kind. Button and check box clicks, key presses caught by the event filter, size and state
 * changes and close requests go to the DialogEvents handler given by SetEventHandler. Tree items
 * leave as integer handles made from item pointers and are checked against their tree before use.
 */
#include "platform/window/qt/qt_dialog_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>

#include "platform/window/qt/font_static.h"
#include "platform/window/qt/grid_list_ctrl_color.h"
#include "platform/window/qt/qt_font.h"

namespace prov {

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Rect holds exclusive right/bottom edges (left + width), not QRect's inclusive right(); QRect(10,
// 20, 100, 50) becomes {10, 20, 110, 70}.
Rect ToRect(const QRect& r) {
    return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// `font` with every property set, so that a font set on the dialog later does not reach
// the widget that carries it.
QFont Pinned(QFont font) {
    font.setResolveMask(QFont::AllPropertiesResolved);
    return font;
}

// The handle is the item's address as an integer; it must pass TreeOwns before it is dereferenced.
QTreeWidgetItem* ItemOf(int64_t handle) {
    return reinterpret_cast<QTreeWidgetItem*>(static_cast<intptr_t>(handle));
}
int64_t HandleOf(QTreeWidgetItem* item) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(item));
}

// True when `item` is an item of `tree` (handles from another tree or stale ones are
// refused instead of being dereferenced).
bool TreeOwns(QTreeWidget* tree, int64_t handle) {
    // 0 is what TreeGetRoot hands out for an empty tree, so it is refused without walking the
    // tree.
    if (handle == 0) {
        return false;
    }
    // Depth-first walk over every item with an explicit stack; each tree call that checks a handle
    // pays for a walk of the whole tree.
    std::vector<QTreeWidgetItem*> todo;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        todo.push_back(tree->topLevelItem(i));
    }
    while (!todo.empty()) {
        QTreeWidgetItem* it = todo.back();
        todo.pop_back();
        // Only integer handles are compared here; the handle being looked for is never
        // dereferenced.
        if (HandleOf(it) == handle) {
            return true;
        }
        for (int i = 0; i < it->childCount(); ++i) {
            todo.push_back(it->child(i));
        }
    }
    return false;
}

}  // namespace

QtDialogWindow::QtDialogWindow(const DialogTemplate& dlg, std::vector<std::string> fontFaces,
                               QWidget* parent)
    : QWidget(parent, Qt::Window), m_dialogId(dlg.id) {
    // Every dialog gets a title bar, a system menu and a close button; minimise and maximise
    // buttons come from the template.
    Qt::WindowFlags flags =
        Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (dlg.minimizeBox) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (dlg.maximizeBox) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    setWindowFlags(flags);

    SetFaceStandIns(dlg.fontFace, fontFaces);
    m_templateFont.setFamilies(FamiliesFor(dlg.fontFace));
    // A template size of 0 or less falls back to 9 points.
    m_templateFont.setPointSize(dlg.fontPoints > 0 ? dlg.fontPoints : 9);
    setFont(m_templateFont);

    // Dialog base units: the average width of the Latin letters and the line height.
    QFontMetrics fm(m_templateFont);
    int avg = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The string has 52 letters, so avg / 26 is twice the mean letter width, and adding 1 before
    // halving rounds to the nearest pixel: 182 px gives 7, then (7 + 1) / 2 = 4. Both units are at
    // least 1.
    m_units.baseX = std::max(1, (avg / 26 + 1) / 2);
    m_units.baseY = std::max(1, fm.height());

    for (const ControlTemplate& t : dlg.controls) {
        CreateControl(t);
    }
    // Controls are created first; the client size then comes from the template's cx/cy in dialog
    // units. Without a sizing frame the window cannot be resized.
    Rect client = DluRectToPixels(0, 0, dlg.cx, dlg.cy, m_units);
    resize(client.Width(), client.Height());
    if (!dlg.sizingFrame) {
        setFixedSize(client.Width(), client.Height());
    }
    setWindowIcon(ApplicationIcon());
}

QtDialogWindow::~QtDialogWindow() = default;

// Makes the widget for one template entry, gives it its font, geometry, enabled and visible state
// and the event filter, then records it in m_controls.
void QtDialogWindow::CreateControl(const ControlTemplate& t) {
    QWidget* w = nullptr;
    switch (t.kind) {
        case ControlKind::PushButton: {
            auto* b = new QPushButton(this);
            // Keeps the button from acting as a default button; a click reaches the owner only as
            // OnCommand with the template id.
            b->setAutoDefault(false);
            ControlId id = t.id;
            // The id is copied into the lambda, and m_events is read at click time, so a handler
            // set after construction still receives clicks.
            connect(b, &QPushButton::clicked, this, [this, id] {
                if (m_events) {
                    m_events->OnCommand(id);
                }
            });
            w = b;
            break;
        }
        case ControlKind::CheckBox: {
            auto* c = new QCheckBox(this);
            ControlId id = t.id;
            connect(c, &QCheckBox::clicked, this, [this, id] {
                if (m_events) {
                    m_events->OnCommand(id);
                }
            });
            w = c;
            break;
        }
        case ControlKind::Label: {
            auto* l = new QLabel(this);
            // Captions are shown literally, never parsed as rich text.
            l->setTextFormat(Qt::PlainText);
            l->setWordWrap(true);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = l;
            break;
        }
        case ControlKind::FontLabel:
            w = new CFontStatic(this);
            break;
        case ControlKind::Edit: {
            auto* edit = new QLineEdit(this);
            edit->setReadOnly(t.readOnly);
            w = edit;
            break;
        }
        case ControlKind::GridList: {
            auto* list = new CGridListCtrlColor(this);
            // SetListFont, unlike setFont, also marks the list as having its own font, which
            // SetRowHeight and ListGetFont require.
            list->SetListFont(Pinned(m_templateFont));
            w = list;
            break;
        }
        case ControlKind::TabControl:
            w = new QTabWidget(this);
            break;
        case ControlKind::TreeView: {
            auto* tree = new QTreeWidget(this);
            tree->setHeaderHidden(true);
            w = tree;
            break;
        }
    }
    w->setObjectName(QStringLiteral("control_%1").arg(t.id));
    // The language font goes to the dialog, its buttons and its labels only: edit fields,
    // the list and the other views keep the template's font (Qt would pass the dialog's
    // font on to every child).
    if (t.kind == ControlKind::Edit || t.kind == ControlKind::TabControl ||
        t.kind == ControlKind::TreeView) {
        w->setFont(Pinned(m_templateFont));
    }
    Rect r = DluRectToPixels(t.x, t.y, t.cx, t.cy, m_units);
    w->setGeometry(r.left, r.top, r.Width(), r.Height());
    w->setEnabled(!t.disabled);
    w->setVisible(!t.hidden);
    // The control and the widgets it is made of (a list's viewport, a tab bar) may hold
    // the focus.
    w->installEventFilter(this);
    for (QWidget* part : w->findChildren<QWidget*>()) {
        part->installEventFilter(this);
    }
    // The template height is stored as the floor FitLabelHeight never goes below; the label is
    // fitted once right away.
    m_controls.push_back(Entry{t.id, t.kind, w, r.Height()});
    FitLabelHeight(m_controls.back());
}

// Grows a label to fit its font, never below the template height; other kinds are ignored.
// Example: template height 13, line height 15, ink 17 and zero margins give 17, so the label is
// resized to 17.
void QtDialogWindow::FitLabelHeight(const Entry& e) {
    if (e.kind != ControlKind::Label) {
        return;
    }
    // The text's own ink (a face's accents and descenders may reach past its line height)
    // and a line of the tallest and deepest letters, so a caption set later fits too.
    const QFontMetrics metrics(e.widget->font());
    const QString text = static_cast<QLabel*>(e.widget)->text();
    const int ink = std::max(metrics.boundingRect(QStringLiteral("ÁÇgjpqy_|")).height(),
                             metrics.boundingRect(text).height());
    const QMargins margins = e.widget->contentsMargins();
    const int line = std::max(metrics.height(), ink) + margins.top() + margins.bottom();
    const int height = std::max(e.height, line);
    if (e.widget->height() != height) {
        e.widget->resize(e.widget->width(), height);
    }
}

// Maps the Qt keys the owner handles to its own key codes; 0 means the key is not forwarded.
int QtDialogWindow::VirtualKeyOf(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return kVirtualKeyReturn;
        case Qt::Key_Escape:
            return kVirtualKeyEscape;
        case Qt::Key_Tab:
            return kVirtualKeyTab;
        case Qt::Key_Space:
            return kVirtualKeySpace;
        default:
            break;
    }
    // Digits and letters have the same codes in both.
    if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)) {
        return qtKey;
    }
    return 0;
}

// Font changes refit a label and are passed on. A key press is swallowed only when the handler's
// OnKeyDown returns true; after the dialog ended no keys are forwarded.
bool QtDialogWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        for (const Entry& e : m_controls) {
            if (e.widget == watched) {
                FitLabelHeight(e);
            }
        }
    }
    if (event->type() == QEvent::KeyPress && m_events != nullptr && !m_ended) {
        const int key = VirtualKeyOf(static_cast<QKeyEvent*>(event)->key());
        if (key != 0 && m_events->OnKeyDown(key)) {
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Id 0 never matches, and once the dialog ended every lookup fails, so all control calls turn into
// no-ops that return their empty defaults.
const QtDialogWindow::Entry* QtDialogWindow::Find(ControlId id) const {
    if (id == 0 || m_ended) {
        return nullptr;
    }
    for (const Entry& e : m_controls) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

QWidget* QtDialogWindow::Control(ControlId id) const {
    const Entry* e = Find(id);
    return e ? e->widget : nullptr;
}

// The kind is checked before the cast, so an id of another kind yields nullptr rather than a wrong
// cast.
CGridListCtrlColor* QtDialogWindow::GridList(ControlId id) const {
    const Entry* e = Find(id);
    return (e && e->kind == ControlKind::GridList) ? static_cast<CGridListCtrlColor*>(e->widget)
                                                   : nullptr;
}

CFontStatic* QtDialogWindow::FontLabel(ControlId id) const {
    const Entry* e = Find(id);
    return (e && e->kind == ControlKind::FontLabel) ? static_cast<CFontStatic*>(e->widget)
                                                    : nullptr;
}

int QtDialogWindow::DialogId() const {
    return m_dialogId;
}
// Turns false after EndDialog or an accepted close.
bool QtDialogWindow::IsWindow() const {
    return !m_ended;
}
void QtDialogWindow::SetEventHandler(DialogEvents* events) {
    m_events = events;
}
void QtDialogWindow::SetTitle(const std::string& text) {
    setWindowTitle(Q(text));
}
std::string QtDialogWindow::GetTitle() const {
    return windowTitle().toStdString();
}

void QtDialogWindow::SetIcon(const std::string& iconPath) {
    // An empty path, or a file that does not load as an icon, falls back to the drawn application
    // icon.
    QIcon icon = iconPath.empty() ? ApplicationIcon() : QIcon(Q(iconPath));
    setWindowIcon(icon.isNull() ? ApplicationIcon() : icon);
}

// The font spreads to every child that does not carry a pinned font: buttons, check boxes and
// labels; a label's FontChange then refits its height in eventFilter.
void QtDialogWindow::SetDialogFont(const LogFont& font) {
    setFont(QFontFromLogFont(font));
}

Rect QtDialogWindow::GetWindowRect() const {
    return ToRect(frameGeometry());
}

// A minimised window reports an empty client area, which MoveControl clamps to zero-sized
// controls.
Rect QtDialogWindow::GetClientRect() const {
    if (isMinimized()) {
        return Rect{};
    }
    return Rect{0, 0, width(), height()};
}

int QtDialogWindow::GetSizeType() const {
    if (isMinimized()) {
        return kSizeMinimized;
    }
    if (isMaximized()) {
        return kSizeMaximized;
    }
    return kSizeRestored;
}

// Converts an outer (frame-included) minimum into a client minimum: outer 400x300 with a frame
// adding 16x39 gives 384x261. The outer size is kept so showEvent can redo this once the frame is
// known.
void QtDialogWindow::SetMinimumSize(int outerWidth, int outerHeight) {
    QSize frameExtra = frameGeometry().size() - geometry().size();
    m_minOuter = QSize(outerWidth, outerHeight);
    setMinimumSize(std::max(0, outerWidth - frameExtra.width()),
                   std::max(0, outerHeight - frameExtra.height()));
}

void QtDialogWindow::RedrawNow() {
    repaint();
}
int QtDialogWindow::LogicalDpiY() const {
    // Falls back to 96 dpi when Qt reports none.
    return logicalDpiY() > 0 ? logicalDpiY() : 96;
}

// m_ended is set before close() so closeEvent accepts without asking OnCloseRequest.
void QtDialogWindow::EndDialog(int result) {
    m_result = result;
    m_ended = true;
    close();
}

std::vector<ControlId> QtDialogWindow::ChildIds() const {
    std::vector<ControlId> ids;
    // An ended dialog lists no children, matching Find refusing every id.
    if (m_ended) {
        return ids;
    }
    for (const Entry& e : m_controls) {
        ids.push_back(e.id);
    }
    return ids;
}

bool QtDialogWindow::GetClassName(ControlId id, std::string& className) const {
    const Entry* e = Find(id);
    if (e == nullptr) {
        return false;
    }
    className = ClassNameOf(e->kind);
    return true;
}

bool QtDialogWindow::HasControl(ControlId id) const {
    return Find(id) != nullptr;
}

// Kinds without a caption of their own (list, tab control, tree) keep the text as their window
// title, which GetText reads back.
void QtDialogWindow::SetText(ControlId id, const std::string& text) {
    const Entry* e = Find(id);
    if (e == nullptr) {
        return;
    }
    switch (e->kind) {
        case ControlKind::PushButton:
        case ControlKind::CheckBox:
            static_cast<QAbstractButton*>(e->widget)->setText(Q(text));
            break;
        case ControlKind::Label:
            static_cast<QLabel*>(e->widget)->setText(Q(text));
            // A new caption may need more height than the old one.
            FitLabelHeight(*e);
            break;
        case ControlKind::FontLabel:
            static_cast<CFontStatic*>(e->widget)->SetWindowText(text);
            break;
        case ControlKind::Edit:
            static_cast<QLineEdit*>(e->widget)->setText(Q(text));
            break;
        default:
            e->widget->setWindowTitle(Q(text));
            break;
    }
}

std::string QtDialogWindow::GetText(ControlId id) const {
    const Entry* e = Find(id);
    if (e == nullptr) {
        return {};
    }
    switch (e->kind) {
        case ControlKind::PushButton:
        case ControlKind::CheckBox:
            return static_cast<QAbstractButton*>(e->widget)->text().toStdString();
        case ControlKind::Label:
            return static_cast<QLabel*>(e->widget)->text().toStdString();
        case ControlKind::FontLabel:
            return static_cast<CFontStatic*>(e->widget)->GetWindowText();
        case ControlKind::Edit:
            return static_cast<QLineEdit*>(e->widget)->text().toStdString();
        default:
            return e->widget->windowTitle().toStdString();
    }
}

void QtDialogWindow::Enable(ControlId id, bool enable) {
    if (const Entry* e = Find(id)) {
        e->widget->setEnabled(enable);
    }
}
bool QtDialogWindow::IsEnabled(ControlId id) const {
    const Entry* e = Find(id);
    return e && e->widget->isEnabled();
}
void QtDialogWindow::Show(ControlId id, bool show) {
    if (const Entry* e = Find(id)) {
        e->widget->setVisible(show);
    }
}
bool QtDialogWindow::IsVisible(ControlId id) const {
    const Entry* e = Find(id);
    return e && !e->widget->isHidden();
}

// Tristate is switched on only when the indeterminate state is asked for and stays on afterwards;
// any state other than kChecked or kIndeterminate unchecks the box.
void QtDialogWindow::SetCheck(ControlId id, int state) {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::CheckBox) {
        return;
    }
    auto* c = static_cast<QCheckBox*>(e->widget);
    if (state == kIndeterminate) {
        c->setTristate(true);
    }
    c->setCheckState(state == kChecked         ? Qt::Checked
                     : state == kIndeterminate ? Qt::PartiallyChecked
                                               : Qt::Unchecked);
}

int QtDialogWindow::GetCheck(ControlId id) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::CheckBox) {
        return kUnchecked;
    }
    switch (static_cast<QCheckBox*>(e->widget)->checkState()) {
        case Qt::Checked:
            return kChecked;
        case Qt::PartiallyChecked:
            return kIndeterminate;
        default:
            return kUnchecked;
    }
}

// A grid list goes through SetListFont so it records that it has a font; other widgets just take
// it.
void QtDialogWindow::SetControlFont(ControlId id, const LogFont& font) {
    const Entry* e = Find(id);
    if (e == nullptr) {
        return;
    }
    if (e->kind == ControlKind::GridList) {
        static_cast<CGridListCtrlColor*>(e->widget)->SetListFont(QFontFromLogFont(font));
    } else {
        e->widget->setFont(QFontFromLogFont(font));
    }
}

Rect QtDialogWindow::GetControlRect(ControlId id) const {
    const Entry* e = Find(id);
    return e ? ToRect(e->widget->geometry()) : Rect{};
}

// Negative sizes are clamped to 0; repaint paints at once instead of waiting for the event loop.
void QtDialogWindow::MoveControl(ControlId id, const Rect& rect, bool repaint) {
    const Entry* e = Find(id);
    if (e == nullptr) {
        return;
    }
    // Against an empty client area (minimised) sizes come out negative: show nothing.
    e->widget->setGeometry(rect.left, rect.top, std::max(0, rect.Width()),
                           std::max(0, rect.Height()));
    if (repaint) {
        e->widget->repaint();
    }
}

void QtDialogWindow::SetLabelFont(ControlId id, const std::string& face, int height, ColorRef color,
                                  uint8_t style) {
    // Only a FontLabel control takes the face, height, colour and style; any other id is ignored.
    if (CFontStatic* l = FontLabel(id)) {
        l->SetTextFont(face, height, color, style);
        l->update();
    }
}

void QtDialogWindow::ListInsertColumn(ControlId id, int column, const std::string& heading,
                                      int width, ColumnAlign align) {
    if (auto* l = GridList(id)) {
        l->InsertColumn(column, heading, width, align);
    }
}
int QtDialogWindow::ListGetColumnCount(ControlId id) const {
    auto* l = GridList(id);
    return l ? l->GetColumnCount() : 0;
}
void QtDialogWindow::ListSetColumnText(ControlId id, int column, const std::string& text) {
    if (auto* l = GridList(id)) {
        l->SetColumnText(column, text);
    }
}
std::string QtDialogWindow::ListGetColumnText(ControlId id, int column) const {
    auto* l = GridList(id);
    return l ? l->GetColumnText(column) : std::string();
}
int QtDialogWindow::ListGetColumnWidth(ControlId id, int column) const {
    auto* l = GridList(id);
    return l ? l->GetColumnWidth(column) : 0;
}
void QtDialogWindow::ListSetColumnWidth(ControlId id, int column, int width) {
    if (auto* l = GridList(id)) {
        l->SetColumnWidth(column, width);
    }
}
void QtDialogWindow::ListSetColumnAlign(ControlId id, int column, ColumnAlign align) {
    if (auto* l = GridList(id)) {
        l->SetColumnAlign(column, align);
    }
}
void QtDialogWindow::ListSetEmptyText(ControlId id, const std::string& text) {
    if (auto* l = GridList(id)) {
        l->SetEmptyText(text);
    }
}
int QtDialogWindow::ListInsertItem(ControlId id, int row, const std::string& text) {
    auto* l = GridList(id);
    return l ? l->InsertItem(row, text) : -1;
}
int QtDialogWindow::ListGetItemCount(ControlId id) const {
    auto* l = GridList(id);
    return l ? l->GetItemCount() : 0;
}
void QtDialogWindow::ListSetItemText(ControlId id, int row, int column, const std::string& text) {
    if (auto* l = GridList(id)) {
        l->SetItemText(row, column, text);
    }
}
std::string QtDialogWindow::ListGetItemText(ControlId id, int row, int column) const {
    auto* l = GridList(id);
    return l ? l->GetItemText(row, column) : std::string();
}
void QtDialogWindow::ListSetRowColor(ControlId id, int row, ColorRef color) {
    if (auto* l = GridList(id)) {
        l->SetRowBkColor(row, color);
    }
}
void QtDialogWindow::ListClearRowColor(ControlId id, int row) {
    if (auto* l = GridList(id)) {
        l->ClearRowBkColor(row);
    }
}
// Returns nullopt both when the id is not a grid list and when the row has no colour of its own.
std::optional<ColorRef> QtDialogWindow::ListGetRowColor(ControlId id, int row) const {
    auto* l = GridList(id);
    if (l == nullptr) {
        return std::nullopt;
    }
    auto it = l->m_mapRowBkColor.find(row);
    if (it == l->m_mapRowBkColor.end()) {
        return std::nullopt;
    }
    return it->second;
}
void QtDialogWindow::ListSetColumnFont(ControlId id, int column, const LogFont& font) {
    if (auto* l = GridList(id)) {
        l->SetColumnFont(column, font);
    }
}
// False until the list was given a font of its own, even though Qt always has some font for it.
bool QtDialogWindow::ListGetFont(ControlId id, LogFont& font) const {
    auto* l = GridList(id);
    if (l == nullptr || !l->HasListFont()) {
        return false;
    }
    font = LogFontFromQFont(l->font());
    return true;
}
// Stored on the list as well as applied, so later changes to the list's font keep this header
// font.
void QtDialogWindow::ListSetHeaderFont(ControlId id, const LogFont& font) {
    if (auto* l = GridList(id)) {
        l->m_fontHeader = QFontFromLogFont(font);
        l->ApplyHeaderFont();
    }
}
void QtDialogWindow::ListSetRowHeight(ControlId id, int pixels) {
    if (auto* l = GridList(id)) {
        l->SetRowHeight(pixels);
    }
}
Rect QtDialogWindow::ListGetClientRect(ControlId id) const {
    auto* l = GridList(id);
    if (l == nullptr) {
        return {};
    }
    // The area rows are drawn in: inside the border and below the header, as if no
    // scroll bar were shown. Scroll bars come and go while rows still have their old
    // height; measuring without them keeps the result stable, and rows and columns sized
    // from it leave no scroll bar.
    QRect inner = l->contentsRect();
    // Example: a contents rect of 300x200 and a header hint of 24 give {0, 0, 300, 176}; a hidden
    // header takes nothing off.
    int header = l->header()->isHidden() ? 0 : l->header()->sizeHint().height();
    return Rect{0, 0, inner.width(), std::max(0, inner.height() - header)};
}

int QtDialogWindow::TabGetCount(ControlId id) const {
    const Entry* e = Find(id);
    return (e && e->kind == ControlKind::TabControl) ? static_cast<QTabWidget*>(e->widget)->count()
                                                     : 0;
}
void QtDialogWindow::TabSetText(ControlId id, int tab, const std::string& text) {
    const Entry* e = Find(id);
    if (e && e->kind == ControlKind::TabControl) {
        static_cast<QTabWidget*>(e->widget)->setTabText(tab, Q(text));
    }
}
std::string QtDialogWindow::TabGetText(ControlId id, int tab) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TabControl) {
        return {};
    }
    return static_cast<QTabWidget*>(e->widget)->tabText(tab).toStdString();
}

// Only the first top-level item is returned as the root; an empty tree gives 0.
int64_t QtDialogWindow::TreeGetRoot(ControlId id) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TreeView) {
        return 0;
    }
    auto* tree = static_cast<QTreeWidget*>(e->widget);
    return tree->topLevelItemCount() > 0 ? HandleOf(tree->topLevelItem(0)) : 0;
}
// Returns the direct children only, in tree order; an unknown or foreign handle gives an empty
// list.
std::vector<int64_t> QtDialogWindow::TreeGetChildren(ControlId id, int64_t item) const {
    const Entry* e = Find(id);
    if (e == nullptr || e->kind != ControlKind::TreeView ||
        !TreeOwns(static_cast<QTreeWidget*>(e->widget), item)) {
        return {};
    }
    std::vector<int64_t> out;
    QTreeWidgetItem* it = ItemOf(item);
    for (int i = 0; i < it->childCount(); ++i) {
        out.push_back(HandleOf(it->child(i)));
    }
    return out;
}
void QtDialogWindow::TreeSetItemText(ControlId id, int64_t item, const std::string& text) {
    const Entry* e = Find(id);
    if (e && e->kind == ControlKind::TreeView &&
        TreeOwns(static_cast<QTreeWidget*>(e->widget), item)) {
        ItemOf(item)->setText(0, Q(text));
    }
}
std::string QtDialogWindow::TreeGetItemText(ControlId id, int64_t item) const {
    const Entry* e = Find(id);
    if (e && e->kind == ControlKind::TreeView &&
        TreeOwns(static_cast<QTreeWidget*>(e->widget), item)) {
        return ItemOf(item)->text(0).toStdString();
    }
    return {};
}

// Maps the icon and button bits onto a Qt message box and its result back to the owner's ids.
// Unknown icon bits give no icon and unknown button bits give a single OK.
int QtDialogWindow::MessageBox(const std::string& text, const std::string& caption,
                               unsigned flags) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (flags & kMbIconMask) {
        case kMbIconError:
            icon = QMessageBox::Critical;
            break;
        case kMbIconQuestion:
            icon = QMessageBox::Question;
            break;
        case kMbIconWarning:
            icon = QMessageBox::Warning;
            break;
        case kMbIconInformation:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (flags & kMbButtonsMask) {
        case kMbOkCancel:
            buttons = QMessageBox::Ok | QMessageBox::Cancel;
            break;
        case kMbYesNoCancel:
            buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
            break;
        case kMbYesNo:
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        case kMbRetryCancel:
            buttons = QMessageBox::Retry | QMessageBox::Cancel;
            break;
        default:
            break;
    }
    // A hidden dialog does not become the box's parent.
    QMessageBox box(icon, Q(caption), Q(text), buttons, isVisible() ? this : nullptr);
    switch (box.exec()) {
        case QMessageBox::Ok:
            return kIdOk;
        case QMessageBox::Yes:
            return kIdYes;
        case QMessageBox::No:
            return kIdNo;
        case QMessageBox::Retry:
            return kIdRetry;
        default:
            // Closing the box without a listed button (Esc or the close button) counts as OK for a
            // plain OK box and as Cancel otherwise.
            return (flags & kMbButtonsMask) == kMbOk ? kIdOk : kIdCancel;
    }
}

// Builds Qt name filters of the form "description (patterns)"; "*.*" becomes "*" so files without
// an extension match as well. Example: description "All files" with pattern *.* gives "All files
// (*)".
QStringList QtDialogWindow::QtNameFilters(const std::string& filter) {
    QStringList out;
    for (const FileFilter& f : ParseFileFilter(filter)) {
        QStringList patterns;
        for (const std::string& p : f.patterns) {
            patterns << (p == "*.*" ? QStringLiteral("*") : Q(p));
        }
        out << QStringLiteral("%1 (%2)").arg(Q(f.description), patterns.join(' '));
    }
    return out;
}

std::optional<std::string> QtDialogWindow::OpenFileDialog(const std::string& filter,
                                                          const std::string& initialDir,
                                                          const std::string& title) {
    // No parent window, as the station has always opened it. The filter list shows each
    // entry's description as given ("Key Database(*.bin)"); the patterns Qt matches with
    // stay out of sight instead of being shown a second time.
    QString path = QFileDialog::getOpenFileName(nullptr, title.empty() ? QString() : Q(title),
                                                Q(initialDir), QtNameFilters(filter).join(";;"),
                                                nullptr, QFileDialog::HideNameFilterDetails);
    // A cancelled dialog returns an empty path, reported as nullopt.
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

// Queued on this window's event loop: the call runs later on the UI thread, even when posted from
// the UI thread itself.
void QtDialogWindow::PostToUi(std::function<void()> call) {
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

// Draws a 32x32 icon on a transparent pixmap: a green rounded square with white bars. A new pixmap
// is drawn on each call.
QIcon QtDialogWindow::ApplicationIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x2e, 0x7d, 0x32));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 5, 5);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(9, 8, 4, 16));
    p.drawRect(QRectF(15, 8, 8, 4));
    p.drawRect(QRectF(15, 14, 8, 4));
    p.end();
    return QIcon(pm);
}

void QtDialogWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Minimised sizes are not reported from here; changeEvent reports the minimise with a 0x0
    // size.
    if (m_events && !isMinimized()) {
        m_events->OnSize(isMaximized() ? kSizeMaximized : kSizeRestored, width(), height());
    }
}

void QtDialogWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || m_events == nullptr) {
        return;
    }
    // Minimising reports kSizeMinimized with a 0x0 size; leaving the minimised state reports the
    // current size again.
    auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if (isMinimized()) {
        m_events->OnSize(kSizeMinimized, 0, 0);
    } else if (change->oldState() & Qt::WindowMinimized) {
        // Restoring to the same size sends no resize: lay out again here.
        m_events->OnSize(isMaximized() ? kSizeMaximized : kSizeRestored, width(), height());
    }
}

void QtDialogWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The frame's size is known once the window is shown: keep the outer minimum.
    if (m_minOuter.isValid() && !m_minOuter.isEmpty()) {
        SetMinimumSize(m_minOuter.width(), m_minOuter.height());
    }
}

// While minimised the window paints only its icon, at the origin CentredIconOrigin gives for the
// window and icon sizes.
void QtDialogWindow::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        QWidget::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const int size = style()->pixelMetric(QStyle::PM_LargeIconSize);
    auto [x, y] = CentredIconOrigin(width(), height(), size, size);
    windowIcon().paint(&painter, x, y, size, size);
}

// The handler may veto a close while the dialog is still open; without a handler, or once m_ended
// is set, the close is accepted and the dialog counts as ended.
void QtDialogWindow::closeEvent(QCloseEvent* event) {
    if (!m_ended && m_events && !m_events->OnCloseRequest()) {
        event->ignore();
        return;
    }
    m_ended = true;
    event->accept();
}

}  // namespace prov

/*
 * Runs a list with columns on Qt: GridListModel stores the headings, alignments and rows of cell
 * strings and answers the view's data and header queries, while CGridListCtrlColor is the
 * QTreeView over it and keeps per-row background colours, per-column fonts, a row height and an
 * empty-list text. The model holds no colours or fonts of its own; on each data call it asks its
 * owner through OnRowColor and OnCellFont. A change of colour or font reaches the screen through
 * RedrawItems, which makes the model emit dataChanged for the background and font roles so the
 * view queries again. The delegate sizes rows to the owner's height and keeps coloured rows'
 * colour under selection.
 */
#include "platform/window/qt/grid_list_ctrl_color.h"

#include <QHeaderView>
#include <QMetaObject>
#include <QPainter>
#include <QThread>

#include "platform/window/qt/qt_font.h"

namespace prov {

namespace {

// Every result is vertically centred; Left falls through to the shared left-aligned return.
Qt::Alignment QtAlign(ColumnAlign a) {
    switch (a) {
        case ColumnAlign::Center:
            return Qt::AlignHCenter | Qt::AlignVCenter;
        case ColumnAlign::Right:
            return Qt::AlignRight | Qt::AlignVCenter;
        case ColumnAlign::Left:
            break;
    }
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// Rows drawn at the list's requested height, so that 16 rows fill the list.
class RowHeightDelegate final : public QStyledItemDelegate {
public:
    RowHeightDelegate(CGridListCtrlColor& list) : QStyledItemDelegate(&list), m_list(list) {}
    // Keeps the style's width and replaces only the height, and only when the owner's row height
    // is positive; zero keeps the style's own height.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        if (m_list.RowHeight() > 0) {
            s.setHeight(m_list.RowHeight());
        }
        return s;
    }

    // A row with a colour of its own keeps it when selected: the colour is the row's
    // result, and the selection must not hide it.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The two colours are filled only for this call; the bool alone decides. Dropping
        // State_Selected lets the model's BackgroundRole colour show instead of the selection
        // highlight.
        ColorRef text = 0;
        ColorRef background = 0;
        if (m_list.OnRowColor(index.row(), text, background)) {
            QStyleOptionViewItem own(option);
            own.state &= ~QStyle::State_Selected;
            QStyledItemDelegate::paint(painter, own, index);
            return;
        }
        QStyledItemDelegate::paint(painter, option, index);
    }

private:
    CGridListCtrlColor& m_list;
};

}  // namespace

// The model keeps a reference to its owner, which holds the model as a member, so both live and
// die together.
GridListModel::GridListModel(CGridListCtrlColor& owner) : m_owner(owner) {}

int GridListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has children, so any valid parent reports zero rows and
    // columns.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int GridListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant GridListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()) ||
        index.column() >= static_cast<int>(m_columns.size())) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole: {
            const auto& cells = m_rows[index.row()];
            // A row may hold fewer cells than there are columns (InsertColumn skips short rows),
            // so a missing cell reads as empty text.
            return index.column() < static_cast<int>(cells.size())
                       ? QString::fromStdString(cells[index.column()])
                       : QString();
        }
        case Qt::TextAlignmentRole:
            return static_cast<int>(QtAlign(m_columns[index.column()].align));
        // No colour for the row gives an empty variant, and the view's default background is used.
        case Qt::BackgroundRole: {
            ColorRef text = 0;
            ColorRef bk = 0;
            if (m_owner.OnRowColor(index.row(), text, bk)) {
                return QColorFromColorRef(bk);
            }
            return {};
        }
        case Qt::FontRole: {
            LogFont font;
            if (m_owner.OnCellFont(index.row(), index.column(), font)) {
                return QFontFromLogFont(font);
            }
            return {};
        }
        default:
            return {};
    }
}

QVariant GridListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 ||
        section >= static_cast<int>(m_columns.size())) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return QString::fromStdString(m_columns[section].heading);
    }
    if (role == Qt::TextAlignmentRole) {
        return static_cast<int>(QtAlign(m_columns[section].align));
    }
    return {};
}

void GridListModel::InsertColumn(int column, const std::string& heading, ColumnAlign align) {
    // Out-of-range positions are clamped: with 2 columns, column 5 gives at = 2 and appends, and
    // -1 gives 0. Only rows with at least `at` cells get the new empty cell.
    int at = std::clamp(column, 0, static_cast<int>(m_columns.size()));
    beginInsertColumns(QModelIndex(), at, at);
    m_columns.insert(m_columns.begin() + at, Column{heading, align});
    for (auto& cells : m_rows) {
        if (static_cast<int>(cells.size()) >= at) {
            cells.insert(cells.begin() + at, std::string());
        }
    }
    endInsertColumns();
}

void GridListModel::SetColumnText(int column, const std::string& text) {
    if (column < 0 || column >= static_cast<int>(m_columns.size())) {
        return;
    }
    m_columns[column].heading = text;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

std::string GridListModel::ColumnText(int column) const {
    if (column < 0 || column >= static_cast<int>(m_columns.size())) {
        return {};
    }
    return m_columns[column].heading;
}

void GridListModel::SetColumnAlign(int column, ColumnAlign align) {
    if (column < 0 || column >= static_cast<int>(m_columns.size())) {
        return;
    }
    m_columns[column].align = align;
    emit headerDataChanged(Qt::Horizontal, column, column);
    // Alignment also comes from the column for body cells, so the whole column is repainted, not
    // only its heading.
    if (!m_rows.empty()) {
        emit dataChanged(index(0, column), index(rowCount() - 1, column));
    }
}

ColumnAlign GridListModel::GetColumnAlign(int column) const {
    if (column < 0 || column >= static_cast<int>(m_columns.size())) {
        return ColumnAlign::Left;
    }
    return m_columns[column].align;
}

int GridListModel::InsertItem(int row, const std::string& text) {
    // A negative row is refused with -1; a row past the end appends, e.g. 3 rows and row 10 give
    // at = 3, and the actual position is returned.
    if (row < 0) {
        return -1;
    }
    int at = std::min(row, static_cast<int>(m_rows.size()));
    beginInsertRows(QModelIndex(), at, at);
    // At least one cell, so that cells[0] exists even before any column is inserted.
    std::vector<std::string> cells(std::max<size_t>(1, m_columns.size()));
    cells[0] = text;
    m_rows.insert(m_rows.begin() + at, std::move(cells));
    endInsertRows();
    return at;
}

void GridListModel::SetItemText(int row, int column, const std::string& text) {
    // Column 0 is accepted with no columns, matching the single cell InsertItem makes; a short row
    // grows to column + 1 cells.
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0 ||
        column >= std::max(1, static_cast<int>(m_columns.size()))) {
        return;
    }
    auto& cells = m_rows[row];
    if (static_cast<int>(cells.size()) <= column) {
        cells.resize(column + 1);
    }
    cells[column] = text;
    emit dataChanged(index(row, column), index(row, column), {Qt::DisplayRole});
}

std::string GridListModel::ItemText(int row, int column) const {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0) {
        return {};
    }
    const auto& cells = m_rows[row];
    return column < static_cast<int>(cells.size()) ? cells[column] : std::string();
}

void GridListModel::RedrawRows(int first, int last) {
    // The range is clamped to existing rows: on an empty list (0, -1) gives first > last and
    // nothing is emitted. With no columns there is no valid index to emit either.
    first = std::max(first, 0);
    last = std::min(last, rowCount() - 1);
    if (first > last || m_columns.empty()) {
        return;
    }
    emit dataChanged(index(first, 0), index(last, columnCount() - 1),
                     {Qt::BackgroundRole, Qt::FontRole});
}

}  // namespace prov

// One selected row at a time, no editing, no tree decoration and columns that cannot be moved; the
// delegate is parented to this view.
CGridListCtrlColor::CGridListCtrlColor(QWidget* parent) : QTreeView(parent), m_model(*this) {
    setModel(&m_model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    m_delegate = new prov::RowHeightDelegate(*this);
    setItemDelegate(m_delegate);
}

CGridListCtrlColor::~CGridListCtrlColor() {
    m_mapRowBkColor.clear();
    m_mapColumnFont.clear();
    m_fontHeader.reset();
}

void CGridListCtrlColor::SetRowBkColor(int row, prov::ColorRef color) {
    // Off the widget's thread the call re-posts itself, queued, to the widget's thread and returns
    // at once, so the colour is applied and drawn later on that thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, row, color] { SetRowBkColor(row, color); }, Qt::QueuedConnection);
        return;
    }
    m_mapRowBkColor[row] = color;
    RedrawItems(row, row);
}

void CGridListCtrlColor::ClearRowBkColor(int row) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, row] { ClearRowBkColor(row); }, Qt::QueuedConnection);
        return;
    }
    // Nothing is redrawn when the row had no colour.
    if (m_mapRowBkColor.erase(row) > 0) {
        RedrawItems(row, row);
    }
}

void CGridListCtrlColor::SetColumnFont(int column, const prov::LogFont& font) {
    // The column is checked against the header, which follows the model's columns; the row is
    // ignored later, so every row of the column is redrawn and shares the font.
    if (column < 0 || column >= header()->count()) {
        return;
    }
    m_mapColumnFont[column] = font;
    RedrawItems(0, GetItemCount() - 1);
}

void CGridListCtrlColor::SetRowHeight(int pixels) {
    // Does nothing until SetListFont has given the list a font.
    if (!m_hasFont) {
        return;
    }
    int dpi = logicalDpiY() > 0 ? logicalDpiY() : 96;
    // The value from RowPixelsToPoints is applied as the font's pixel size only when positive;
    // otherwise the current font is kept.
    int size = prov::RowPixelsToPoints(pixels, dpi);
    QFont f = font();
    if (size > 0) {
        f.setPixelSize(size);
    }
    // A negative height is stored as 0, which the delegate treats as no override.
    m_rowHeight = std::max(pixels, 0);
    setFont(f);
    ApplyHeaderFont();
    scheduleDelayedItemsLayout();
    // Rows (and the owner's column widths) are sized to fill the list without scroll bars.
    // Bars still shown from a smaller size (a minimised window lays the list out at
    // 0 x 0) would take room from those rows and so keep each other up: lay the rows out
    // as if there were none, and let the bars come back only where still needed.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    executeDelayedItemsLayout();
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->update();
}

void CGridListCtrlColor::SetListFont(const QFont& f) {
    // Marks the font as set, which SetRowHeight requires before it acts.
    m_hasFont = true;
    setFont(f);
    ApplyHeaderFont();
}

void CGridListCtrlColor::ApplyHeaderFont() {
    // Without a header font of its own the header keeps whatever font it already has.
    if (m_fontHeader) {
        header()->setFont(*m_fontHeader);
    }
}

// The text colour is left untouched; only the background is reported, and only for rows with a
// colour.
bool CGridListCtrlColor::OnRowColor(int row, prov::ColorRef& /*text*/,
                                    prov::ColorRef& background) const {
    auto it = m_mapRowBkColor.find(row);
    if (it == m_mapRowBkColor.end()) {
        return false;
    }
    background = it->second;
    return true;
}

// Fonts are per column; the row is ignored.
bool CGridListCtrlColor::OnCellFont(int /*row*/, int column, prov::LogFont& font) const {
    auto it = m_mapColumnFont.find(column);
    if (it == m_mapColumnFont.end()) {
        return false;
    }
    font = it->second;
    return true;
}

void CGridListCtrlColor::InsertColumn(int column, const std::string& heading, int width,
                                      prov::ColumnAlign align) {
    // A negative column is refused; a column past the end appends, and the width goes to the
    // position actually used.
    if (column < 0) {
        return;
    }
    int at = std::min(column, m_model.columnCount());
    m_model.InsertColumn(at, heading, align);
    setColumnWidth(at, width);
}

int CGridListCtrlColor::GetColumnCount() const {
    // The header's count follows the model's columns, so it equals the number inserted.
    return header()->count();
}
void CGridListCtrlColor::SetColumnText(int column, const std::string& text) {
    m_model.SetColumnText(column, text);
}
std::string CGridListCtrlColor::GetColumnText(int column) const {
    return m_model.ColumnText(column);
}
int CGridListCtrlColor::GetColumnWidth(int column) const {
    if (column < 0 || column >= GetColumnCount()) {
        return 0;
    }
    return columnWidth(column);
}
void CGridListCtrlColor::SetColumnWidth(int column, int width) {
    if (column < 0 || column >= GetColumnCount()) {
        return;
    }
    setColumnWidth(column, width);
}
void CGridListCtrlColor::SetColumnAlign(int column, prov::ColumnAlign align) {
    m_model.SetColumnAlign(column, align);
}
prov::ColumnAlign CGridListCtrlColor::GetColumnAlign(int column) const {
    return m_model.GetColumnAlign(column);
}
int CGridListCtrlColor::InsertItem(int row, const std::string& text) {
    return m_model.InsertItem(row, text);
}
int CGridListCtrlColor::GetItemCount() const {
    return m_model.rowCount();
}
void CGridListCtrlColor::SetItemText(int row, int column, const std::string& text) {
    m_model.SetItemText(row, column, text);
}
std::string CGridListCtrlColor::GetItemText(int row, int column) const {
    return m_model.ItemText(row, column);
}
void CGridListCtrlColor::SetEmptyText(const std::string& text) {
    m_emptyText = text;
    viewport()->update();
}
// Bounds need not be valid; the model clamps them, so (0, -1) on an empty list is harmless.
void CGridListCtrlColor::RedrawItems(int first, int last) {
    m_model.RedrawRows(first, last);
}

void CGridListCtrlColor::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    // The empty text is drawn over the normal paint, only while there are no rows, centred, 8
    // pixels below the viewport's top.
    if (GetItemCount() == 0 && !m_emptyText.empty()) {
        QPainter painter(viewport());
        painter.drawText(viewport()->rect().adjusted(0, 8, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
                         QString::fromStdString(m_emptyText));
    }
}

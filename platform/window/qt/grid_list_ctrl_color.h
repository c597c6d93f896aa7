#pragma once
// CGridListCtrlColor: the device list. A report-style item view whose model asks the list,
// for every row and cell it paints, for the row's background colour and the column's font
// (the two callbacks below). Adds to the plain grid list a background colour per row, a
// font per column and a row height that follows the list's size.
//
// Threads: the list lives on the UI thread and reads both maps while painting. Row-colour
// changes made from another thread are forwarded to the UI thread and applied there in
// order, so the map is only ever touched on the UI thread.
#include <QAbstractTableModel>
#include <QFont>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/window_types.h"

class CGridListCtrlColor;

namespace prov {

// The list's data: column headings, widths, alignment and the cell texts. Background and
// font come from the owning list's callbacks.
class GridListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GridListModel(CGridListCtrlColor& owner);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void InsertColumn(int column, const std::string& heading, ColumnAlign align);
    void SetColumnText(int column, const std::string& text);
    std::string ColumnText(int column) const;
    void SetColumnAlign(int column, ColumnAlign align);
    ColumnAlign GetColumnAlign(int column) const;
    int InsertItem(int row, const std::string& text);
    void SetItemText(int row, int column, const std::string& text);
    std::string ItemText(int row, int column) const;
    // Asks the view to repaint rows first .. last.
    void RedrawRows(int first, int last);

private:
    struct Column {
        std::string heading;
        ColumnAlign align = ColumnAlign::Left;
    };
    CGridListCtrlColor& m_owner;
    std::vector<Column> m_columns;
    std::vector<std::vector<std::string>> m_rows;
};

}  // namespace prov

class CGridListCtrlColor : public QTreeView {
    Q_OBJECT
public:
    explicit CGridListCtrlColor(QWidget* parent = nullptr);
    ~CGridListCtrlColor() override;

    // Row -> background colour (0x00BBGGRR). Written by the owner through SetRowBkColor;
    // a row without an entry has the list's normal colours.
    std::map<int, prov::ColorRef> m_mapRowBkColor;
    // The header's own font; empty until the owner creates one. Kept on the header
    // whenever the list's font changes.
    std::optional<QFont> m_fontHeader;

    // ----- colours and fonts -----
    // m_mapRowBkColor[row] := colour, then the row is redrawn. From any thread.
    void SetRowBkColor(int row, prov::ColorRef color);
    // Removes the row's colour and redraws the row; nothing (no redraw) when it had none.
    // From any thread.
    void ClearRowBkColor(int row);
    // Column font for every cell of `column`; ignored when column >= the number of
    // header items; else every item is redrawn.
    void SetColumnFont(int column, const prov::LogFont& font);
    // Scales the list's font so that rows become about `pixels` tall: the font's
    // character height becomes pixels * 72 / logical dpi (RowPixelsToPoints); the header keeps
    // m_fontHeader. Nothing happens when the list has no font of its own.
    void SetRowHeight(int pixels);
    // Gives the list its font (the dialog does so when it creates its controls).
    void SetListFont(const QFont& font);
    bool HasListFont() const { return m_hasFont; }
    // Applies m_fontHeader (when it holds a font) to the header.
    void ApplyHeaderFont();

    // The callbacks the model asks while painting (UI thread). True with the colour / font
    // when the row / column has one of its own.
    virtual bool OnRowColor(int row, prov::ColorRef& text, prov::ColorRef& background) const;
    virtual bool OnCellFont(int row, int column, prov::LogFont& font) const;

    // ----- the plain list -----
    void InsertColumn(int column, const std::string& heading, int width, prov::ColumnAlign align);
    int GetColumnCount() const;  // header items
    void SetColumnText(int column, const std::string& text);
    std::string GetColumnText(int column) const;
    int GetColumnWidth(int column) const;
    void SetColumnWidth(int column, int width);
    void SetColumnAlign(int column, prov::ColumnAlign align);
    prov::ColumnAlign GetColumnAlign(int column) const;
    int InsertItem(int row, const std::string& text);
    int GetItemCount() const;
    void SetItemText(int row, int column, const std::string& text);
    std::string GetItemText(int row, int column) const;
    // Text painted in the empty list.
    void SetEmptyText(const std::string& text);
    // Redraws items first .. last.
    void RedrawItems(int first, int last);
    // Height every row is drawn with (0: from the font).
    int RowHeight() const { return m_rowHeight; }

    prov::GridListModel& Model() { return m_model; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    prov::GridListModel m_model;
    std::map<int, prov::LogFont> m_mapColumnFont;
    bool m_hasFont = false;
    int m_rowHeight = 0;
    std::string m_emptyText;
    QStyledItemDelegate* m_delegate = nullptr;
};

#pragma once
// The main window's layout: which controls follow the window's size and how, the size
// and sizing handlers and the minimum size. The arithmetic is in plain functions; the
// DialogLayout object measures and moves controls through the window layer.
#include <optional>
#include <utility>
#include <vector>

#include "platform/window/window.h"

namespace prov {

// What LayoutControls records for the current client area (pixels, client coordinates).
struct RecordedLayout {
    Rect keyFileButton;                                                        // 1000: as is
    int startTop = 0, startWidth = 0, startHeight = 0, startGap = 0;           // 1001
    int exitTop = 0, exitWidth = 0, exitHeight = 0, exitGap = 0;               // 1002
    int listLeft = 0, listTop = 0, listRightMargin = 0, listBottomMargin = 0;  // 1016
    int keyLabelLeft = 0, keyLabelTop = 0, keyLabelHeight = 0, keyLabelRightMargin = 0;  // 1009
    Rect keyCount, unusedCount, createTime;  // 1010, 1012, 1014: as is
    struct Counter {
        ControlId id = 0;
        int top = 0, width = 0, height = 0, rightMargin = 0;
    };
    // 1003, 1005, 1007, 1030, 1004, 1006, 1008, 1031 (the order they are moved in)
    Counter counters[8];
};

// The control ids LayoutControls moves, in the order it moves them.
const std::vector<ControlId>& LayoutOrder();

// Measures the recorded values from the controls' rectangles (by id) and the client
// size W x H.
RecordedLayout RecordLayout(const std::vector<std::pair<ControlId, Rect>>& rects, int width,
                            int height);

// Where every control goes for a client area of W x H, in moving order.
std::vector<std::pair<ControlId, Rect>> ApplyLayout(const RecordedLayout& layout, int width,
                                                    int height);

// Width for list column 2: list client width - (column 0 + column 1) - 10, or nothing
// when that is not positive (column 2 keeps its width).
std::optional<int> Column2Width(int listClientWidth, int column0, int column1);

// Row height that makes the 16 rows fill the list: client height / 16.
constexpr int RowHeightForList(int listClientHeight) {
    return listClientHeight / 16;
}

// The sizing rule: a proposed outer rectangle narrower or lower than the minimum is
// widened / heightened on the dragged side, so the other edge stays where it is.
void ClampSizingRect(int edge, Rect& outer, int minWidth, int minHeight);

// CentredIconOrigin (where a minimised window's icon goes) is in window_types.h.

// The window's layout state (m_nMinWidth, m_nMinHeight and the recorded values) and its
// handlers. All calls on the UI thread.
class DialogLayout {
public:
    // LayoutControls(record): record mode measures the table for the current client area,
    // apply mode moves the controls without repainting each; both end with one repaint.
    void LayoutControls(DialogWindow& window, bool record);

    // Reads the outer window rectangle into m_nMinWidth / m_nMinHeight (start-up) and
    // tells the window its minimum size.
    void MeasureMinimumSize(DialogWindow& window);

    // The size handler after the window's default processing: lays the controls out
    // (when there are any), then, once the minimum is measured and the window is restored
    // or maximised, sets list column 2's width and the list's row height.
    void OnSize(DialogWindow& window, int type, int width, int height);

    // The sizing handler: keeps the window at least at its start-up size.
    void OnSizing(int edge, Rect& outer) const;

    const RecordedLayout& Recorded() const { return m_recorded; }

    int m_nMinWidth = 0;
    int m_nMinHeight = 0;

private:
    RecordedLayout m_recorded;
    bool m_bRecorded = false;
};

}  // namespace prov

/*
 * Keeps the main window's controls anchored while it is resized. LayoutControls with record set
 * reads the control rectangles at the current size into a RecordedLayout of offsets, gaps and
 * right and bottom margins. Later calls without record rebuild every rectangle from those numbers
 * for the new client size: the list and key file label stretch, the counters keep their distance
 * from the right edge and the buttons keep their places. MeasureMinimumSize takes the current
 * outer size as the smallest allowed size. OnSizing enforces that minimum while dragging, and
 * OnSize needs it measured before it resizes the list's last column and rows.
 */
#include "app/core/layout.h"

#include <algorithm>
#include <iterator>

#include "app/core/dialog_template.h"

namespace prov {

namespace {

// The counters keep their distance from the right edge: captions first, then values.
constexpr ControlId kCounterOrder[] = {
    kIdcSuccessCaption, kIdcFailureCaption, kIdcTotalCaption, kIdcUnconfirmedCaption,
    kIdcSuccessValue,   kIdcFailureValue,   kIdcTotalValue,   kIdcUnconfirmedValue};
// Ties the order table's length to the counters array, so the loop in RecordLayout cannot write
// past it.
static_assert(std::size(kCounterOrder) ==
              sizeof(RecordedLayout::counters) / sizeof(RecordedLayout::Counter));

// An id that is not in the list gives an empty rectangle rather than failing.
Rect RectById(const std::vector<std::pair<ControlId, Rect>>& rects, ControlId id) {
    for (const auto& [cid, r] : rects) {
        if (cid == id) {
            return r;
        }
    }
    return {};
}

// Converts a size to edges: Sized(10, 20, 50, 28) gives left 10, top 20, right 60 and bottom 48.
Rect Sized(int left, int top, int width, int height) {
    return Rect{left, top, left + width, top + height};
}

}  // namespace

const std::vector<ControlId>& LayoutOrder() {
    static const std::vector<ControlId> order = {
        kIdcKeyFileButton,    kIdcStart,           kIdcExit,
        kIdcDeviceList,       kIdcKeyFileLabel,    kIdcKeyCountLabel,
        kIdcUnusedCountLabel, kIdcCreateTimeLabel, kIdcSuccessCaption,
        kIdcFailureCaption,   kIdcTotalCaption,    kIdcUnconfirmedCaption,
        kIdcSuccessValue,     kIdcFailureValue,    kIdcTotalValue,
        kIdcUnconfirmedValue};
    return order;
}

RecordedLayout RecordLayout(const std::vector<std::pair<ControlId, Rect>>& rects, int width,
                            int height) {
    RecordedLayout l;
    l.keyFileButton = RectById(rects, kIdcKeyFileButton);
    Rect start = RectById(rects, kIdcStart);
    l.startTop = start.top;
    l.startWidth = start.Width();
    l.startHeight = start.Height();
    // Start and Exit are placed relative to the control before them, not to the window, so they
    // move only if the key file button does.
    l.startGap = start.left - l.keyFileButton.right;
    Rect exit = RectById(rects, kIdcExit);
    l.exitTop = exit.top;
    l.exitWidth = exit.Width();
    l.exitHeight = exit.Height();
    l.exitGap = exit.left - start.right;
    Rect list = RectById(rects, kIdcDeviceList);
    l.listLeft = list.left;
    l.listTop = list.top;
    // Margins are stored rather than sizes. With a client 600 wide and the list's right edge at
    // 590, the margin is 10 at any later width.
    l.listRightMargin = width - list.right;
    l.listBottomMargin = height - list.bottom;
    Rect key = RectById(rects, kIdcKeyFileLabel);
    l.keyLabelLeft = key.left;
    l.keyLabelTop = key.top;
    l.keyLabelHeight = key.Height();
    l.keyLabelRightMargin = width - key.right;
    l.keyCount = RectById(rects, kIdcKeyCountLabel);
    l.unusedCount = RectById(rects, kIdcUnusedCountLabel);
    l.createTime = RectById(rects, kIdcCreateTimeLabel);
    for (size_t i = 0; i < std::size(kCounterOrder); ++i) {
        Rect r = RectById(rects, kCounterOrder[i]);
        l.counters[i] = {kCounterOrder[i], r.top, r.Width(), r.Height(), width - r.right};
    }
    return l;
}

std::vector<std::pair<ControlId, Rect>> ApplyLayout(const RecordedLayout& l, int width,
                                                    int height) {
    std::vector<std::pair<ControlId, Rect>> out;
    out.reserve(LayoutOrder().size());
    const Rect& key = l.keyFileButton;
    out.emplace_back(kIdcKeyFileButton, key);
    Rect start = Sized(key.right + l.startGap, l.startTop, l.startWidth, l.startHeight);
    out.emplace_back(kIdcStart, start);
    out.emplace_back(kIdcExit,
                     Sized(start.right + l.exitGap, l.exitTop, l.exitWidth, l.exitHeight));
    // The list takes the client size minus the recorded margins, so it grows and shrinks with the
    // window.
    out.emplace_back(kIdcDeviceList,
                     Sized(l.listLeft, l.listTop, width - l.listRightMargin - l.listLeft,
                           height - l.listBottomMargin - l.listTop));
    out.emplace_back(kIdcKeyFileLabel,
                     Sized(l.keyLabelLeft, l.keyLabelTop,
                           width - l.keyLabelRightMargin - l.keyLabelLeft, l.keyLabelHeight));
    out.emplace_back(kIdcKeyCountLabel, l.keyCount);
    out.emplace_back(kIdcUnusedCountLabel, l.unusedCount);
    out.emplace_back(kIdcCreateTimeLabel, l.createTime);
    for (const RecordedLayout::Counter& c : l.counters) {
        // Counter left = width - rightMargin - counter width: at client width 800, margin 20 and
        // counter width 50 it is 730.
        out.emplace_back(c.id, Sized(width - c.rightMargin - c.width, c.top, c.width, c.height));
    }
    return out;
}

std::optional<int> Column2Width(int listClientWidth, int column0, int column1) {
    // The third column gets what the first two columns and 10 pixels leave: 600 - (100 + 150) - 10
    // = 340. When nothing is left, the column keeps its width.
    int rest = listClientWidth - (column0 + column1) - 10;
    if (rest > 0) {
        return rest;
    }
    return std::nullopt;
}

void ClampSizingRect(int edge, Rect& outer, int minWidth, int minHeight) {
    if (outer.Width() < minWidth) {
        // The edge being dragged is the one moved, so the opposite edge stays put: dragging the
        // left edge too far sets left to right - minWidth.
        if (edge == kEdgeLeft || edge == kEdgeTopLeft || edge == kEdgeBottomLeft) {
            outer.left = outer.right - minWidth;
        } else {
            outer.right = outer.left + minWidth;
        }
    }
    if (outer.Height() < minHeight) {
        if (edge == kEdgeTop || edge == kEdgeTopLeft || edge == kEdgeTopRight) {
            outer.top = outer.bottom - minHeight;
        } else {
            outer.bottom = outer.top + minHeight;
        }
    }
}

void DialogLayout::LayoutControls(DialogWindow& window, bool record) {
    Rect client = window.GetClientRect();
    if (record) {
        std::vector<std::pair<ControlId, Rect>> rects;
        for (ControlId id : LayoutOrder()) {
            rects.emplace_back(id, window.GetControlRect(id));
        }
        m_recorded = RecordLayout(rects, client.Width(), client.Height());
        m_bRecorded = true;
    } else if (m_bRecorded) {
        for (const auto& [id, rect] : ApplyLayout(m_recorded, client.Width(), client.Height())) {
            window.MoveControl(id, rect, false);
        }
    }
    window.RedrawNow();
}

void DialogLayout::MeasureMinimumSize(DialogWindow& window) {
    // Whatever the outer size is at this call becomes the minimum, so this must run at the
    // intended smallest size.
    Rect outer = window.GetWindowRect();
    m_nMinWidth = outer.Width();
    m_nMinHeight = outer.Height();
    window.SetMinimumSize(m_nMinWidth, m_nMinHeight);
}

void DialogLayout::OnSize(DialogWindow& window, int type, int width, int height) {
    (void)width;
    (void)height;
    // Sizing messages that arrive before the controls exist leave the layout alone.
    if (!window.ChildIds().empty()) {
        LayoutControls(window, false);
    }
    // When the window is minimised or its minimum is not yet measured, the list's columns and row
    // height stay as they are.
    if (m_nMinWidth > 0 && (type == kSizeRestored || type == kSizeMaximized)) {
        Rect listClient = window.ListGetClientRect(kIdcDeviceList);
        int c0 = window.ListGetColumnWidth(kIdcDeviceList, 0);
        int c1 = window.ListGetColumnWidth(kIdcDeviceList, 1);
        if (std::optional<int> rest = Column2Width(listClient.Width(), c0, c1)) {
            window.ListSetColumnWidth(kIdcDeviceList, 2, *rest);
        }
        window.ListSetRowHeight(kIdcDeviceList, RowHeightForList(listClient.Height()));
    }
}

void DialogLayout::OnSizing(int edge, Rect& outer) const {
    ClampSizingRect(edge, outer, m_nMinWidth, m_nMinHeight);
}

}  // namespace prov

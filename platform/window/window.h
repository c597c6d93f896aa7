#pragma once
// The window layer: everything the station's logic does with its dialog, addressed by
// control id. One implementation draws with Qt (platform/window/qt); the headless one
// (headless_window.h) keeps the dialog's state without a display, for the station without
// a window and, with a recording double on top, for tests.
//
// Threads: every slot runs on the UI thread only, except PostToUi, which any thread may
// call. Work that other threads want done on the dialog (list texts, row colours) is
// queued with PostToUi and runs on the UI thread in posting order.
//
// Unknown control ids are harmless: setters do nothing, getters return empty / 0 / false.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/window_types.h"

namespace prov {

// Notifications from the dialog to the station's logic, all on the UI thread.
class DialogEvents {
public:
    virtual ~DialogEvents() = default;
    // A push button was clicked or a check box toggled (its new state is already set).
    virtual void OnCommand(ControlId id) { (void)id; }
    // The client area changed size: type is a SizeType, width and height the new client
    // size in pixels (0 x 0 when minimised).
    virtual void OnSize(int type, int width, int height) {
        (void)type;
        (void)width;
        (void)height;
    }
    // The operator drags edge `edge` (a SizingEdge); `outer` is the proposed outer window
    // rectangle and may be changed.
    virtual void OnSizing(int edge, Rect& outer) {
        (void)edge;
        (void)outer;
    }
    // The window's close box was used (or the system asked it to close). Return true to
    // let the dialog end, false to keep it open.
    virtual bool OnCloseRequest() { return true; }
    // A key went down in the dialog or one of its controls, before the control sees it:
    // `key` is the virtual-key code (0x0D Enter, 0x1B Escape, 0x09 Tab, 0x20 Space, '0'-'9',
    // 'A'-'Z'). Return true to swallow the key, false to let the control have it.
    virtual bool OnKeyDown(int key) {
        (void)key;
        return false;
    }
};

class DialogWindow {
public:
    virtual ~DialogWindow() = default;

    // ----- The dialog itself -----
    // The id of the template the dialog was built from (102 for the station's window).
    virtual int DialogId() const = 0;
    // False once the dialog has ended; a window that is gone accepts no calls.
    virtual bool IsWindow() const = 0;
    // Receiver of the dialog's notifications; null for none. Not owned.
    virtual void SetEventHandler(DialogEvents* events) = 0;
    // Title bar text.
    virtual void SetTitle(const std::string& text) = 0;
    virtual std::string GetTitle() const = 0;
    // The icon of the title bar, task bar and minimised window. An empty path means the
    // application's built-in icon.
    virtual void SetIcon(const std::string& iconPath) = 0;
    // The dialog's own font (the language font); with redraw.
    virtual void SetDialogFont(const LogFont& font) = 0;
    // Outer rectangle in screen coordinates (frame included) and client rectangle
    // (left and top 0).
    virtual Rect GetWindowRect() const = 0;
    virtual Rect GetClientRect() const = 0;
    // Current size type (kSizeRestored, kSizeMinimized, kSizeMaximized).
    virtual int GetSizeType() const = 0;
    // The outer size below which the operator cannot drag the window; 0 x 0 for none.
    virtual void SetMinimumSize(int outerWidth, int outerHeight) = 0;
    // Invalidates the whole window (background erased) and repaints it at once.
    virtual void RedrawNow() = 0;
    // Vertical logical resolution of the window's screen, in dots per inch.
    virtual int LogicalDpiY() const = 0;
    // Ends the dialog with a result code.
    virtual void EndDialog(int result) = 0;

    // ----- Any control -----
    // Ids of every descendant control at any depth, in enumeration order; controls
    // without an id report 0.
    virtual std::vector<ControlId> ChildIds() const = 0;
    // The control's class name ("Button", "Static", "SysListView32", "SysTabControl32",
    // "SysTreeView32", "Edit"); false when it cannot be read.
    virtual bool GetClassName(ControlId id, std::string& className) const = 0;
    virtual bool HasControl(ControlId id) const = 0;
    virtual void SetText(ControlId id, const std::string& text) = 0;
    virtual std::string GetText(ControlId id) const = 0;
    virtual void Enable(ControlId id, bool enable) = 0;
    virtual bool IsEnabled(ControlId id) const = 0;
    virtual void Show(ControlId id, bool show) = 0;
    virtual bool IsVisible(ControlId id) const = 0;
    // Check-box state (CheckState).
    virtual void SetCheck(ControlId id, int state) = 0;
    virtual int GetCheck(ControlId id) const = 0;
    // A control's font (buttons and labels get the language font); with redraw.
    virtual void SetControlFont(ControlId id, const LogFont& font) = 0;
    // Control rectangle in the dialog's client coordinates.
    virtual Rect GetControlRect(ControlId id) const = 0;
    // Moves and sizes a control (client coordinates); `repaint` false defers painting to
    // the next RedrawNow.
    virtual void MoveControl(ControlId id, const Rect& rect, bool repaint) = 0;

    // ----- Font label (CFontStatic) -----
    // SetTextFont of the label: face, height in pixels, text colour and style bits
    // (0x01 bold, 0x02 italic, 0x04 underline, 0x08 strike-out, 0x10 antialiased,
    // 0x20 centre, 0x80 right). Attributes accumulate; the label repaints.
    virtual void SetLabelFont(ControlId id, const std::string& face, int height, ColorRef color,
                              uint8_t style) = 0;

    // ----- List (CGridListCtrlColor) -----
    // Inserts a column before `column` (appends when >= the count).
    virtual void ListInsertColumn(ControlId id, int column, const std::string& heading, int width,
                                  ColumnAlign align) = 0;
    // Number of header items.
    virtual int ListGetColumnCount(ControlId id) const = 0;
    virtual void ListSetColumnText(ControlId id, int column, const std::string& text) = 0;
    virtual std::string ListGetColumnText(ControlId id, int column) const = 0;
    virtual int ListGetColumnWidth(ControlId id, int column) const = 0;
    virtual void ListSetColumnWidth(ControlId id, int column, int width) = 0;
    virtual void ListSetColumnAlign(ControlId id, int column, ColumnAlign align) = 0;
    // Text shown while the list has no items.
    virtual void ListSetEmptyText(ControlId id, const std::string& text) = 0;
    // Inserts an item (row) with its column-0 text before `row`; returns its index or -1.
    virtual int ListInsertItem(ControlId id, int row, const std::string& text) = 0;
    virtual int ListGetItemCount(ControlId id) const = 0;
    virtual void ListSetItemText(ControlId id, int row, int column, const std::string& text) = 0;
    virtual std::string ListGetItemText(ControlId id, int row, int column) const = 0;
    // m_mapRowBkColor[row] := color and the row redrawn.
    virtual void ListSetRowColor(ControlId id, int row, ColorRef color) = 0;
    // ClearRowBkColor(row): removes the row's colour (no redraw when it had none).
    virtual void ListClearRowColor(ControlId id, int row) = 0;
    // The row's colour, if it has one.
    virtual std::optional<ColorRef> ListGetRowColor(ControlId id, int row) const = 0;
    // SetColumnFont(column, font): ignored when column >= the column count.
    virtual void ListSetColumnFont(ControlId id, int column, const LogFont& font) = 0;
    // The list's own font; false when it has none.
    virtual bool ListGetFont(ControlId id, LogFont& font) const = 0;
    // m_fontHeader: the header keeps this font, also after SetRowHeight.
    virtual void ListSetHeaderFont(ControlId id, const LogFont& font) = 0;
    // SetRowHeight(pixels): scales the list's font so that rows become about that tall.
    virtual void ListSetRowHeight(ControlId id, int pixels) = 0;
    // The list's area for its rows: inside the border, below the header, without scroll
    // bars (left and top 0).
    virtual Rect ListGetClientRect(ControlId id) const = 0;

    // ----- Tab control -----
    virtual int TabGetCount(ControlId id) const = 0;
    virtual void TabSetText(ControlId id, int tab, const std::string& text) = 0;
    virtual std::string TabGetText(ControlId id, int tab) const = 0;

    // ----- Tree view (items are opaque handles, 0 = none) -----
    virtual int64_t TreeGetRoot(ControlId id) const = 0;
    virtual std::vector<int64_t> TreeGetChildren(ControlId id, int64_t item) const = 0;
    virtual void TreeSetItemText(ControlId id, int64_t item, const std::string& text) = 0;
    virtual std::string TreeGetItemText(ControlId id, int64_t item) const = 0;

    // ----- Boxes and dialogs (modal; they return when the operator answers) -----
    // `flags` combines one button set and one icon of MessageBoxFlags; returns a
    // MessageBoxAnswer.
    virtual int MessageBox(const std::string& text, const std::string& caption, unsigned flags) = 0;
    // The open-file dialog. `filter` is in the pipe form "Desc(*.bin)|*.bin|All(*.*)|*.*||";
    // `initialDir` empty for none, `title` empty for the default title. The chosen file's
    // full path, or nothing when the operator cancels.
    virtual std::optional<std::string> OpenFileDialog(const std::string& filter,
                                                      const std::string& initialDir,
                                                      const std::string& title) = 0;

    // ----- Threads -----
    // Queues `call` to run on the UI thread; callable from any thread, never blocks on
    // the UI thread. Calls run in posting order. Calls still queued when the window goes
    // away are dropped.
    virtual void PostToUi(std::function<void()> call) = 0;
};

// One filter entry of an open-file filter in pipe form.
struct FileFilter {
    std::string description;
    std::vector<std::string> patterns;  // "*.bin"; the form allows several split by ';'
};
// Splits "Desc|*.a;*.b|All|*.*||" into entries; a description without a pattern is
// dropped.
std::vector<FileFilter> ParseFileFilter(const std::string& filter);

}  // namespace prov

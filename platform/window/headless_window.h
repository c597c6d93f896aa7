#pragma once
// HeadlessWindow: a DialogWindow without a display, for the station without a window
// (provisor-cli). It keeps the state of every control of the template it was built from,
// so the station's logic reads back what it set, as it does on a real dialog. Nobody
// answers: a message box is kept (the program shows it its own way) and answered with
// the safe choice of its buttons, the open-file dialog is cancelled. Calls posted with
// PostToUi from any thread wait until the program's UI thread runs them with PumpPosted().
//
// Geometry: controls are placed from the template with the given dialog base units; the
// outer window is the client area plus a fixed frame.
//
// Tests derive a recording double from it (tests/doubles/recording_window.h); the
// protected part is for that.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/font_label_style.h"
#include "platform/window/window.h"

namespace prov {

// Frame widths added around the client area for the outer rectangle.
struct WindowFrame {
    int left = 8;
    int top = 31;
    int right = 8;
    int bottom = 8;
};

class HeadlessWindow : public DialogWindow {
public:
    struct MessageBoxCall {
        std::string text;
        std::string caption;
        unsigned flags = 0;
    };

    // Builds the controls of `dlg`. `units` defaults to the base units of a 9-point CJK
    // font at 96 dpi (6 x 12 pixels).
    explicit HeadlessWindow(const DialogTemplate& dlg, DialogBaseUnits units = {6, 12},
                            WindowFrame frame = WindowFrame());
    ~HeadlessWindow() override;

    // ----- DialogWindow -----
    int DialogId() const override;
    bool IsWindow() const override;
    void SetEventHandler(DialogEvents* events) override;
    void SetTitle(const std::string& text) override;
    std::string GetTitle() const override;
    void SetIcon(const std::string& iconPath) override;
    void SetDialogFont(const LogFont& font) override;
    Rect GetWindowRect() const override;
    Rect GetClientRect() const override;
    int GetSizeType() const override;
    void SetMinimumSize(int outerWidth, int outerHeight) override;
    void RedrawNow() override;
    int LogicalDpiY() const override;
    void EndDialog(int result) override;
    std::vector<ControlId> ChildIds() const override;
    bool GetClassName(ControlId id, std::string& className) const override;
    bool HasControl(ControlId id) const override;
    void SetText(ControlId id, const std::string& text) override;
    std::string GetText(ControlId id) const override;
    void Enable(ControlId id, bool enable) override;
    bool IsEnabled(ControlId id) const override;
    void Show(ControlId id, bool show) override;
    bool IsVisible(ControlId id) const override;
    void SetCheck(ControlId id, int state) override;
    int GetCheck(ControlId id) const override;
    void SetControlFont(ControlId id, const LogFont& font) override;
    Rect GetControlRect(ControlId id) const override;
    void MoveControl(ControlId id, const Rect& rect, bool repaint) override;
    void SetLabelFont(ControlId id, const std::string& face, int height, ColorRef color,
                      uint8_t style) override;
    void ListInsertColumn(ControlId id, int column, const std::string& heading, int width,
                          ColumnAlign align) override;
    int ListGetColumnCount(ControlId id) const override;
    void ListSetColumnText(ControlId id, int column, const std::string& text) override;
    std::string ListGetColumnText(ControlId id, int column) const override;
    int ListGetColumnWidth(ControlId id, int column) const override;
    void ListSetColumnWidth(ControlId id, int column, int width) override;
    void ListSetColumnAlign(ControlId id, int column, ColumnAlign align) override;
    void ListSetEmptyText(ControlId id, const std::string& text) override;
    int ListInsertItem(ControlId id, int row, const std::string& text) override;
    int ListGetItemCount(ControlId id) const override;
    void ListSetItemText(ControlId id, int row, int column, const std::string& text) override;
    std::string ListGetItemText(ControlId id, int row, int column) const override;
    void ListSetRowColor(ControlId id, int row, ColorRef color) override;
    void ListClearRowColor(ControlId id, int row) override;
    std::optional<ColorRef> ListGetRowColor(ControlId id, int row) const override;
    void ListSetColumnFont(ControlId id, int column, const LogFont& font) override;
    bool ListGetFont(ControlId id, LogFont& font) const override;
    void ListSetHeaderFont(ControlId id, const LogFont& font) override;
    void ListSetRowHeight(ControlId id, int pixels) override;
    Rect ListGetClientRect(ControlId id) const override;
    int TabGetCount(ControlId id) const override;
    void TabSetText(ControlId id, int tab, const std::string& text) override;
    std::string TabGetText(ControlId id, int tab) const override;
    int64_t TreeGetRoot(ControlId id) const override;
    std::vector<int64_t> TreeGetChildren(ControlId id, int64_t item) const override;
    void TreeSetItemText(ControlId id, int64_t item, const std::string& text) override;
    std::string TreeGetItemText(ControlId id, int64_t item) const override;
    int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
    std::optional<std::string> OpenFileDialog(const std::string& filter,
                                              const std::string& initialDir,
                                              const std::string& title) override;
    void PostToUi(std::function<void()> call) override;

    // ----- The program's side -----
    // Runs the calls posted so far (and those they post) on the calling thread, which
    // plays the UI thread; returns how many ran. Calls posted after the dialog ended are
    // dropped.
    size_t PumpPosted();
    size_t PostedPending() const;
    // Every message box shown so far, in order (thread-safe).
    std::vector<MessageBoxCall> MessageBoxes() const;

protected:
    struct TreeNode {
        int64_t parent = 0;
        std::string text;
        std::vector<int64_t> children;
    };
    struct Control {
        ControlId id = 0;
        ControlKind kind = ControlKind::Label;
        std::string className;
        bool classBroken = false;
        std::string text;
        bool enabled = true;
        bool visible = true;
        int check = 0;
        Rect rect;
        std::optional<LogFont> font;
        FontLabelStyle labelStyle;
        // list
        struct Column {
            std::string text;
            int width = 0;
            ColumnAlign align = ColumnAlign::Left;
        };
        std::vector<Column> columns;
        std::vector<std::vector<std::string>> items;
        std::map<int, ColorRef> rowColors;
        std::map<int, LogFont> columnFonts;
        std::optional<LogFont> headerFont;
        std::string emptyText;
        // tabs and trees
        std::vector<std::string> tabs;
        std::vector<int64_t> roots;
        std::map<int64_t, TreeNode> nodes;
    };

    // Called with one text line per state-changing call ("SetText 1001 Start"); does
    // nothing here. Any thread may reach it (message boxes).
    virtual void Record(std::string line) const;

    // Adds a control of the template's kind; its dialog units are kept as pixels.
    void AddControl(const ControlTemplate& control);
    Control* Find(ControlId id);
    const Control* Find(ControlId id) const;

    int m_dialogId = 0;
    bool m_alive = true;
    DialogEvents* m_events = nullptr;
    std::string m_title;
    std::string m_iconPath;
    std::optional<LogFont> m_dialogFont;
    WindowFrame m_frame;
    int m_windowLeft = 100;
    int m_windowTop = 100;
    int m_clientWidth = 0;
    int m_clientHeight = 0;
    int m_restoreWidth = 0;
    int m_restoreHeight = 0;
    int m_sizeType = kSizeRestored;
    int m_minWidth = 0;
    int m_minHeight = 0;
    int m_dpi = 96;
    int64_t m_nextTreeItem = 1;
    std::optional<int> m_endResult;
    std::vector<Control> m_controls;  // enumeration order

private:
    mutable std::mutex m_mutex;  // guards the lines below, which any thread may reach
    std::deque<std::function<void()>> m_posted;
    std::vector<MessageBoxCall> m_boxes;
};

}  // namespace prov

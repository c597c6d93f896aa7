#pragma once
// Win32DialogWindow: the window layer on plain Win32 and the common controls (version 6,
// through the program's manifest). A top-level window built from a dialog template: one
// child window per control (ControlParamsOf), dialog units converted with the dialog font's
// base units. The list is a report-view SysListView32 painted through NM_CUSTOMDRAW (row
// colours, column fonts); its row height follows an image list of that height. Font
// labels are owner-drawn statics. Texts cross the boundary as UTF-8 <-> UTF-16.
//
// Threads: as DialogWindow says. The window belongs to the thread that created it, which
// runs RunMessageLoop; PostToUi posts a message to it.
//
// This header names no Win32 type: the program's assembly includes it next to headers that
// keep their own stand-ins for registry types. Handles are held as void* here.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window/font_label_style.h"
#include "platform/window/window.h"

namespace prov {

class Win32DialogWindow final : public DialogWindow {
public:
    // `fontFaces`: faces tried for the dialog font when the template's own face is not
    // installed, in order. The window is created hidden.
    explicit Win32DialogWindow(const DialogTemplate& dlg, std::vector<std::string> fontFaces = {});
    ~Win32DialogWindow() override;
    Win32DialogWindow(const Win32DialogWindow&) = delete;
    Win32DialogWindow& operator=(const Win32DialogWindow&) = delete;

    // The top-level window's HWND.
    void* Handle() const { return m_hwnd; }
    DialogBaseUnits BaseUnits() const { return m_units; }
    int Result() const { return m_result; }
    // Shows the window and paints it at once (the first paint is done when this returns).
    void ShowAndPaint();
    // Runs the thread's messages until the dialog ends: key-downs go to OnKeyDown first,
    // then to IsDialogMessage (Tab, arrow keys, mnemonics). Returns the EndDialog code.
    int RunMessageLoop();
    // Receives the wParam of every WM_DEVICECHANGE the window gets (the station counts
    // the ones it cares about). Null for none.
    void SetDeviceChangeHandler(std::function<void(uint32_t)> handler);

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

    // The window procedure's body (hwnd, msg, wParam, lParam as the system gives them).
    intptr_t HandleMessage(void* hwnd, unsigned msg, uintptr_t wParam, intptr_t lParam);

private:
    // The list's own state: what custom draw reads while painting (UI thread only).
    struct ListState;
    struct Entry {
        ControlId id = 0;
        ControlKind kind = ControlKind::Label;
        void* hwnd = nullptr;
        void* font = nullptr;  // an HFONT set on this control; owned
        FontLabelStyle label;  // font labels
        std::unique_ptr<ListState> list;
        Entry();
        Entry(Entry&&) noexcept;
        Entry& operator=(Entry&&) noexcept;
        ~Entry();
    };

    intptr_t OnNotify(intptr_t lParam);
    void OnDrawItem(intptr_t lParam);
    void PaintEmptyText(const Entry& e, void* dc);
    void RunPosted();
    // True when OnKeyDown swallowed the key-down in the MSG at `msg`.
    bool PreTranslate(const void* msg);

    void CreateControl(const ControlTemplate& t);
    Entry* Find(ControlId id);
    const Entry* Find(ControlId id) const;
    const Entry* FindHandle(void* hwnd) const;
    ListState* List(ControlId id, void** hwnd = nullptr);
    const ListState* List(ControlId id, void** hwnd = nullptr) const;
    void SetListFont(Entry& e, const LogFont& font);
    // Rows follow the height of the list's (empty) small-icon image list.
    void SetRowImageHeight(ListState& list, void* hwnd, int height);

    int m_dialogId = 0;
    void* m_hwnd = nullptr;
    bool m_ended = false;
    int m_result = 0;
    DialogEvents* m_events = nullptr;
    DialogBaseUnits m_units;
    void* m_templateFont = nullptr;
    void* m_dialogFont = nullptr;
    void* m_icon = nullptr;
    void* m_deviceNotify = nullptr;
    std::function<void(uint32_t)> m_deviceChange;
    std::vector<Entry> m_controls;  // creation order
    int m_minOuterWidth = 0;
    int m_minOuterHeight = 0;

    std::mutex m_postedLock;
    std::deque<std::function<void()>> m_posted;
};

}  // namespace prov

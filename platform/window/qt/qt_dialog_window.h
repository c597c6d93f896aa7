#pragma once
// QtDialogWindow: the window layer on Qt 6 Widgets. Builds a top-level window from a
// dialog template (dialog units converted with the dialog font's base units), one widget
// per control: push buttons, check boxes, labels, font labels (CFontStatic), edit fields,
// the colour grid list (CGridListCtrlColor), tab controls and tree views.
#include <QIcon>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "platform/window/window.h"

class CGridListCtrlColor;
class CFontStatic;

namespace prov {

class QtDialogWindow final : public QWidget, public DialogWindow {
    Q_OBJECT
public:
    // `fontFaces`: faces tried for the dialog font after the template's own face, in
    // order (CJK-capable faces, so the template's face has a stand-in when it is missing).
    explicit QtDialogWindow(const DialogTemplate& dlg, std::vector<std::string> fontFaces = {},
                            QWidget* parent = nullptr);
    ~QtDialogWindow() override;

    // The dialog base units measured from the dialog font.
    DialogBaseUnits BaseUnits() const { return m_units; }
    // The widget of a control, or null.
    QWidget* Control(ControlId id) const;
    CGridListCtrlColor* GridList(ControlId id) const;
    CFontStatic* FontLabel(ControlId id) const;
    // The dialog font as created from the template.
    const QFont& TemplateFont() const { return m_templateFont; }
    // The code EndDialog was given (0 until then).
    int Result() const { return m_result; }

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

    // The open-file filter in pipe form as Qt name filters ("Desc (*.bin)"); "*.*"
    // becomes "*" so that files without a dot are offered too. The dialog shows only the
    // descriptions.
    static QStringList QtNameFilters(const std::string& filter);
    // The built-in application icon.
    static QIcon ApplicationIcon();
    // The virtual-key code of a Qt key (see DialogEvents::OnKeyDown); 0 for keys without
    // one there.
    static int VirtualKeyOf(int qtKey);

protected:
    // Key presses of the window and its controls go to the dialog's key filter first.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Where the platform paints minimised windows itself, the icon is drawn centred.
    void paintEvent(QPaintEvent* event) override;

private:
    struct Entry {
        ControlId id = 0;
        ControlKind kind = ControlKind::Label;
        QWidget* widget = nullptr;
        int height = 0;  // as the template or the last move gave it
    };
    const Entry* Find(ControlId id) const;
    // A label is at least one line of its font tall (a language font larger than the
    // template's would cut off its descenders); it grows downwards from its top.
    void FitLabelHeight(const Entry& e);
    void CreateControl(const ControlTemplate& t);

    int m_dialogId = 0;
    bool m_ended = false;
    int m_result = 0;
    DialogEvents* m_events = nullptr;
    DialogBaseUnits m_units;
    QFont m_templateFont;
    std::vector<Entry> m_controls;  // creation order
    QSize m_minOuter;
};

}  // namespace prov

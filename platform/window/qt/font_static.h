#pragma once
// CFontStatic: a static text that paints its own text with a face, height, colour, style
// and alignment of its own, independent of the dialog's font. The state and the
// SetTextFont rule are FontLabelStyle's; this class paints it.
#include <QWidget>
#include <string>

#include "platform/window/font_label_style.h"

class CFontStatic final : public QWidget, public prov::FontLabelStyle {
    Q_OBJECT
public:
    explicit CFontStatic(QWidget* parent = nullptr);
    ~CFontStatic() override;

    // The control's text (its window text); repaints.
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const { return m_text; }

    // The font made for one paint: face, cell height in pixels, weight 900 / 400, italic,
    // underline, strike-out, antialiased or default quality.
    QFont MakePaintFont() const;
    // Flags for drawing: the alignment, top, word break; an ampersand stays itself.
    int DrawFlags() const;

signals:
    // The label was clicked (the notify style of the control).
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::string m_text;
};

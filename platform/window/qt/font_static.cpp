#include "platform/window/qt/font_static.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "platform/window/qt/qt_font.h"

CFontStatic::CFontStatic(QWidget* parent) : QWidget(parent) {}

CFontStatic::~CFontStatic() = default;

void CFontStatic::SetWindowText(const std::string& text) {
    m_text = text;
    update();
}

QFont CFontStatic::MakePaintFont() const {
    QFont font;
    font.setFamilies(prov::FamiliesFor(m_strFaceName));
    if (m_nHeight > 0) {
        // A positive height is the character cell's height (internal leading included),
        // not the em size: shrink the em until the line fits the cell.
        font.setPixelSize(m_nHeight);
        int cell = QFontMetrics(font).height();
        if (cell > m_nHeight) {
            font.setPixelSize(std::max(1, m_nHeight * m_nHeight / cell));
        }
    }
    font.setWeight(static_cast<QFont::Weight>(Weight()));
    font.setItalic(m_bItalic != 0);
    font.setUnderline(m_bUnderline != 0);
    font.setStrikeOut(m_bStrikeOut != 0);
    font.setStyleStrategy(m_bAntialias ? QFont::PreferAntialias : QFont::PreferDefault);
    return font;
}

int CFontStatic::DrawFlags() const {
    int align = Qt::AlignLeft;
    if (m_bAlignCenter) {
        align = Qt::AlignHCenter;
    } else if (m_bAlignRight) {
        align = Qt::AlignRight;
    }
    // No mnemonic flag: an ampersand is drawn as an ordinary character.
    return align | Qt::AlignTop | Qt::TextWordWrap;
}

void CFontStatic::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QRect client = rect();
    painter.fillRect(client, palette().color(QPalette::Button));
    painter.setPen(prov::QColorFromColorRef(m_crText));
    painter.setBackgroundMode(Qt::TransparentMode);
    // A new font for every paint; nothing is kept between paints.
    painter.setFont(MakePaintFont());
    painter.setClipRect(client);
    painter.drawText(client, DrawFlags(), QString::fromStdString(m_text));
}

void CFontStatic::mouseReleaseEvent(QMouseEvent* event) {
    if (rect().contains(event->position().toPoint())) {
        emit clicked();
    }
    QWidget::mouseReleaseEvent(event);
}

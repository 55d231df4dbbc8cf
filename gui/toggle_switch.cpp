/*
 * Draws a checkable button as a rounded track with a round knob and a label to its right. The
 * checked state and the click handling stay in QAbstractButton, and each repaint reads the state
 * afresh. The size hint and the painting rely on the same track and gap constants.
 */
#include "gui/toggle_switch.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>

#include "gui/app.hpp"

namespace gui {

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics fm(font());
    const int w = kTrackWidth + kGap + fm.horizontalAdvance(text()) + 2;
    const int h = std::max(kTrackHeight + 4, fm.height() + 4);
    return {w, h};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();

    const QRectF track(1, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
    const qreal radius = kTrackHeight / 2.0;
    QColor on = pal.color(QPalette::Highlight);
    QColor off = pal.color(QPalette::Mid);
    if (!isEnabled()) {
        on.setAlphaF(0.4);
        off.setAlphaF(0.4);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, radius, radius);

    const qreal knob = kTrackHeight - 6;
    // With the 36 wide track starting at x = 1, the 14 wide knob sits at x = 4 when off and at 37
    // - 3 - 14 = 20 when on.
    const qreal kx = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    p.setBrush(QColor("#ffffff"));
    p.drawEllipse(QRectF(kx, track.top() + 3, knob, knob));

    if (hasFocus()) {
        QPen focus{QColor(theme_focus_color())};
        focus.setWidthF(2.0);
        p.setPen(focus);
        // The brush is still the knob's white here; left in place, it would fill the frame and
        // cover the switch.
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }

    p.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRect textRect(kTrackWidth + kGap, 0, width() - kTrackWidth - kGap, height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace gui

/*
 * Paints the normal scroll bar, then a column over it in proportion to the clamped percentage: at
 * 25 percent a bar 400 pixels high gets 100.
 */
#include "HexEditor/ProgressScrollBar.h"

#include <QPainter>

ProgressScrollBar::ProgressScrollBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent) {}

void ProgressScrollBar::setProgress(double percent)
{
    progress_ = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    update();
}

void ProgressScrollBar::paintEvent(QPaintEvent *event)
{
    QScrollBar::paintEvent(event);
    if (progress_ <= 0)
        return;
    QPainter painter(this);
    painter.fillRect(QRectF(2.0, 0, width() - 4, height() * progress_ / 100.0), progressColor_);
}

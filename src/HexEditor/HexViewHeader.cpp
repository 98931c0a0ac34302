/*
 * Leaves the drawing to the engine: paintEvent lends it a painter, and a new engine, font or line
 * layout just schedules a repaint.
 */
#include "HexEditor/HexViewHeader.h"

#include "HexEditor/HexEditorCoreQT.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

HexViewHeader::HexViewHeader(QWidget *parent) : QWidget(parent) {}

void HexViewHeader::setHexEditorCore(HexEditorCoreQT *core)
{
    // The old engine must no longer repaint this header.
    if (core_)
        disconnect(core_, nullptr, this, nullptr);
    core_ = core;
    if (core)
        connect(core, &HexEditorCoreQT::sigLinePropertiesChanged, this, &HexViewHeader::redrawHeader);
    update();
}

void HexViewHeader::setHeaderFont(const QFont &font)
{
    setFont(font);
    // The fraction is cut: a font height of 17 gives 25.
    const int height = static_cast<int>(1.5 * QFontMetrics(font).height());
    setMinimumHeight(height);
    setMaximumHeight(height);
    update();
}

void HexViewHeader::redrawHeader()
{
    update();
}

void HexViewHeader::slotBytesPerLineChanged(int)
{
    update();
}

void HexViewHeader::paintEvent(QPaintEvent *event)
{
    if (!core_)
        return;
    QPainter painter(this);
    core_->paintHeader(event->rect(), height(), &painter);
}

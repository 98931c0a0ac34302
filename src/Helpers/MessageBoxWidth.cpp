#include "Helpers/MessageBoxWidth.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QStyle>

namespace {

// The room a box keeps for its title: the box measures its layout each
// time it sizes itself, so the width lasts.
class TitleSpacer : public QSpacerItem {
public:
    explicit TitleSpacer(int width) : QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum) {}
};

} // namespace

MessageBoxWidth::MessageBoxWidth(QObject *parent) : QObject(parent) {}

int MessageBoxWidth::titleWidth(const QMessageBox *box)
{
    // Window managers draw titles bold, beside an icon and three buttons
    // about a title bar's height wide each.
    QFont font = QApplication::font();
    font.setBold(true);
    const int bar = box->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, box);
    return QFontMetrics(font).horizontalAdvance(box->windowTitle()) + 4 * bar + 32;
}

bool MessageBoxWidth::eventFilter(QObject *watched, QEvent *event)
{
    // Before the box's own show event, which sizes it from its layout.
    if (event->type() == QEvent::Show) {
        auto *box = qobject_cast<QMessageBox *>(watched);
        auto *grid = box ? qobject_cast<QGridLayout *>(box->layout()) : nullptr;
        if (grid) {
            const int wanted = titleWidth(box);
            TitleSpacer *spacer = nullptr;
            for (int i = 0; i < grid->count() && !spacer; ++i)
                spacer = dynamic_cast<TitleSpacer *>(grid->itemAt(i));
            if (spacer)
                spacer->changeSize(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
            else
                grid->addItem(new TitleSpacer(wanted), grid->rowCount(), 0, 1, grid->columnCount());
            grid->invalidate();
        }
    }
    return QObject::eventFilter(watched, event);
}

/*
 * Draws the Result column as one line: the hit in bold, with surrounding bytes in normal weight on
 * both sides. The constructor measures both weights once; paint() turns the room the hit leaves
 * into a number of characters for each side and asks the model for that much text. Other columns,
 * and models of another type, are left to the base class.
 */
#include "FindDialog/FindResultItemDelegate.h"

#include "FindDialog/SearchResultsModel.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

FindResultItemDelegate::FindResultItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent), font(QFontDatabase::systemFont(QFontDatabase::FixedFont))
{
    textOption.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    textOption.setWrapMode(QTextOption::NoWrap);
    const QString digits = QStringLiteral("0123456789");
    QFont normal = font;
    normal.setWeight(QFont::Normal);
    QFont bold = font;
    bold.setWeight(QFont::Bold);
    // The mean of ten digits serves as the width of a character, and the floor of 1 keeps the
    // divisions in paint() away from zero.
    digitWidthNormal = std::max<qreal>(1, QFontMetricsF(normal).horizontalAdvance(digits) / 10);
    digitWidthBold = std::max<qreal>(1, QFontMetricsF(bold).horizontalAdvance(digits) / 10);
}

void FindResultItemDelegate::slotColumnResized(int logicalIndex, int, int newSize)
{
    if (logicalIndex == 1)
        resultColumnWidth = newSize;
}

void FindResultItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    const auto *model = qobject_cast<const SearchResultsModel *>(index.model());
    if (!model || index.column() != 1) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // Background and selection as usual, the text drawn here.
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    // The style would otherwise draw the cell's text as well, beneath the text drawn below.
    plain.text.clear();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : nullptr;
    if (style)
        style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, widget);

    const int row = index.row();
    const QString hit = model->contextText(row, 1, 0);
    const qreal w = hit.size() * digitWidthBold;
    const qreal free = std::max<qreal>(0, option.rect.width() - w + 1);
    int before = 0, after = 0;
    // With 100 pixels free and digits 8 wide, 100 / 8 gives 12, less one is 11: 5 characters
    // before the hit and 6 after. Room for two digits or less shows the hit alone.
    if (free > 2 * digitWidthNormal) {
        const int d = static_cast<int>(free / digitWidthNormal) - 1;
        before = d / 2;
        after = d - before;
    }
    painter->save();
    painter->setPen(option.state & QStyle::State_Selected ? option.palette.color(QPalette::HighlightedText)
                                                          : option.palette.color(QPalette::Text));
    QRectF rect = option.rect;
    QFont normal = font;
    normal.setWeight(QFont::Normal);
    QFont bold = font;
    bold.setWeight(QFont::Bold);
    if (before > 0) {
        const QString text = model->contextText(row, 0, before);
        // Right-aligned against the hit: missing characters leave room at the left.
        const qreal shift = (before - text.size()) * digitWidthNormal;
        painter->setFont(normal);
        painter->drawText(rect.adjusted(shift, 0, 0, 0), text, textOption);
        // The full width is skipped even if fewer characters came, so the hit stays where it would
        // be with complete context.
        rect.adjust(before * digitWidthNormal, 0, 0, 0);
    }
    painter->setFont(bold);
    painter->drawText(rect, hit, textOption);
    rect.adjust(w, 0, 0, 0);
    if (after > 0) {
        painter->setFont(normal);
        painter->drawText(rect, model->contextText(row, 2, after), textOption);
    }
    painter->restore();
}

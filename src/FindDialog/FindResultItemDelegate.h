// Paints a hit of the results table in bold inside as much of its byte
// context as the Result column has room for.
#ifndef TRELLAN_FINDDIALOG_FINDRESULTITEMDELEGATE_H
#define TRELLAN_FINDDIALOG_FINDRESULTITEMDELEGATE_H

#include <QFont>
#include <QStyledItemDelegate>
#include <QTextOption>

class FindResultItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit FindResultItemDelegate(QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

public slots:
    void slotColumnResized(int logicalIndex, int oldSize, int newSize);

private:
    QFont font;
    QTextOption textOption;
    qreal digitWidthNormal = 1;
    qreal digitWidthBold = 1;
    int resultColumnWidth = 0;
};

#endif

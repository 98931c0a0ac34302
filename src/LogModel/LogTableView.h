// The message table: its context menu over the position column switches the
// position format between hexadecimal and decimal for every message pane.
#ifndef TRELLAN_LOGTABLEVIEW_H
#define TRELLAN_LOGTABLEVIEW_H

#include <QTableView>

class LogTableView : public QTableView
{
    Q_OBJECT
public:
    explicit LogTableView(QWidget *parent = nullptr);

public slots:
    void slotContextMenuReq(const QPoint &point);

private:
    // The menu for a point, or null when it is not over column 0; the caller owns it.
    QMenu *positionMenu(const QPoint &point);
    friend class LogTableViewTest;
};

#endif

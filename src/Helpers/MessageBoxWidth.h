// Message boxes wide enough for their titles.  Qt sizes a box by its text
// and keeps only a small margin for the title, so a short text ("Error
// opening file.") under a longer title gets a box whose title bar, with the
// window manager's buttons, cuts the title.  Installed on the application,
// this keeps room for the title in each box's layout as it shows.
#ifndef TRELLAN_MESSAGEBOXWIDTH_H
#define TRELLAN_MESSAGEBOXWIDTH_H

#include <QObject>

class QMessageBox;

class MessageBoxWidth : public QObject {
    Q_OBJECT
public:
    explicit MessageBoxWidth(QObject *parent = nullptr);
    // The width a box needs for its title and the title bar's buttons.
    static int titleWidth(const QMessageBox *box);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

#endif

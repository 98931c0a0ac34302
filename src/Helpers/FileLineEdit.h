// A line edit for a file path: takes a dropped file and, while it has the
// focus, shows green for an existing file and red otherwise.
#ifndef TRELLAN_FILELINEEDIT_H
#define TRELLAN_FILELINEEDIT_H

#include <QLineEdit>

class FileLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit FileLineEdit(QWidget *parent = nullptr);

public slots:
    void slotContentChanged(const QString &text);

protected:
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void updateStyle();

    bool m_validityColouring = false;
};

#endif

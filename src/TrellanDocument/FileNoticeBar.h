// A strip across the top of a document window that tells the user about its
// file (changed or removed by another program) and offers what can be done,
// without a modal box interrupting the work.  A button runs its command and
// closes the strip.
#ifndef TRELLAN_FILENOTICEBAR_H
#define TRELLAN_FILENOTICEBAR_H

#include <QFrame>
#include <QList>
#include <QString>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;

class FileNoticeBar : public QFrame {
    Q_OBJECT
public:
    struct Choice {
        QString text;
        std::function<void()> command;
    };

    explicit FileNoticeBar(QWidget *parent = nullptr);

    // Replaces what is shown and shows the strip.
    void showNotice(const QString &text, const QList<Choice> &choices);
    QString text() const;
    QList<QPushButton *> buttons() const { return m_buttons; }
    // The button with this text, or null.
    QPushButton *button(const QString &text) const;

private:
    QLabel *m_label;
    QHBoxLayout *m_layout;
    QList<QPushButton *> m_buttons;
};

#endif

// The welcome and first-run windows in their simplest form: the start
// windows' buttons that this build can carry out (open a file, quit).
#ifndef TRELLAN_STARTWINDOWS_H
#define TRELLAN_STARTWINDOWS_H

#include "Application/DocumentDelegate.h"

#include <QWidget>

class QPushButton;

class WelcomeWindow : public QWidget
{
    Q_OBJECT
public:
    explicit WelcomeWindow(QWidget *parent = nullptr);
    void showWindow();
    QPushButton *openButton() const { return m_open; }
    QPushButton *quitButton() const { return m_quit; }

signals:
    void sigButtonClicked(QSharedPointer<GUIInfoDelegate> dlgt);

private:
    QPushButton *m_open;
    QPushButton *m_quit;
};

class FirstRunWindow : public QWidget
{
    Q_OBJECT
public:
    enum Button { NewGrammar = 0, NewComparison = 1, Closed = 2, Open = 3 };

    explicit FirstRunWindow(QWidget *parent = nullptr);
    QPushButton *openButton() const { return m_open; }
    QPushButton *quitButton() const { return m_quit; }

signals:
    void sigButtonClicked(int button);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QPushButton *m_open;
    QPushButton *m_quit;
};

#endif

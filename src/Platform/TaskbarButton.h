// The taskbar button of a document window and its progress indicator.  The
// desktops Trellan runs on have no such button: every call does nothing, so
// the documents can keep theirs as on other systems.
#ifndef TRELLAN_TASKBARBUTTON_H
#define TRELLAN_TASKBARBUTTON_H

#include <QObject>

class QIcon;
class QWindow;

class TaskbarProgress : public QObject
{
    Q_OBJECT
public:
    explicit TaskbarProgress(QObject *parent = nullptr) : QObject(parent) {}
    int value() const { return 0; }
    int minimum() const { return 0; }
    int maximum() const { return 100; }
    bool isVisible() const { return false; }
    bool isPaused() const { return false; }
    bool isStopped() const { return false; }

public slots:
    void setValue(int) {}
    void setMinimum(int) {}
    void setMaximum(int) {}
    void setRange(int, int) {}
    void reset() {}
    void show() {}
    void hide() {}
    void setVisible(bool) {}
    void pause() {}
    void resume() {}
    void setPaused(bool) {}
    void stop() {}
};

class TaskbarButton : public QObject
{
    Q_OBJECT
public:
    explicit TaskbarButton(QObject *parent = nullptr) : QObject(parent) {}
    void setWindow(QWindow *window) { m_window = window; }
    QWindow *window() const { return m_window; }
    TaskbarProgress *progress() { return &m_progress; }

public slots:
    void setOverlayIcon(const QIcon &) {}
    void clearOverlayIcon() {}
    void setOverlayAccessibleDescription(const QString &) {}

private:
    QWindow *m_window = nullptr;
    TaskbarProgress m_progress;
};

#endif

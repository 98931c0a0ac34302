// The separate window the message pane moves into when MsgShowIn is 2.
#ifndef TRELLAN_LOGVIEWWINDOW_H
#define TRELLAN_LOGVIEWWINDOW_H

#include <QMainWindow>

#include <memory>

namespace Ui {
class LogViewWindow;
}

class LogViewWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit LogViewWindow(QWidget *parent = nullptr);
    ~LogViewWindow() override;

    // Lays the pane out in the window's frame.
    void setLogWidget(QWidget *widget);

private:
    std::unique_ptr<Ui::LogViewWindow> m_ui;
};

#endif

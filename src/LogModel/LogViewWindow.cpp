/*
 * Gives a widget handed to it the whole of the form's placeholder frame.
 */
#include "LogModel/LogViewWindow.h"

#include "ui_LogViewWindow.h"

#include <QVBoxLayout>

LogViewWindow::LogViewWindow(QWidget *parent) : QMainWindow(parent), m_ui(std::make_unique<Ui::LogViewWindow>())
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("LogViewWindow"));
    m_ui->setupUi(this);
}

LogViewWindow::~LogViewWindow() = default;

void LogViewWindow::setLogWidget(QWidget *widget)
{
    // A widget holds one layout at a time, so the old one must go first; addWidget then makes the
    // frame the pane's parent.
    delete m_ui->framePlaceholder->layout();
    auto *layout = new QVBoxLayout(m_ui->framePlaceholder);
    layout->addWidget(widget);
}

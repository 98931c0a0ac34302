#include "Application/StartWindows.h"

#include "Application/ApplicationResources.h"
#include "Helpers/WindowHelpers.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Logo, name and a line of text above a row of buttons.
QHBoxLayout *buildHeader(QWidget *window, const QString &text)
{
    initApplicationResources();
    auto *layout = new QVBoxLayout(window);
    auto *logo = new QLabel(window);
    logo->setPixmap(QPixmap(QStringLiteral(":/Images/Trellan_512x512.png"))
                        .scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);
    auto *name = new QLabel(QStringLiteral("Trellan"), window);
    QFont font = name->font();
    font.setPointSize(16);
    font.setWeight(75);
    name->setFont(font);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    auto *line = new QLabel(text, window);
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    layout->addWidget(line);
    layout->addStretch(1);
    auto *buttons = new QHBoxLayout;
    layout->addLayout(buttons);
    return buttons;
}

} // namespace

WelcomeWindow::WelcomeWindow(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(tr("Welcome to Trellan"));
    QHBoxLayout *buttons = buildHeader(this, tr("Open a file to look at it."));
    m_open = new QPushButton(tr("Open File..."), this);
    m_quit = new QPushButton(tr("Quit"), this);
    m_open->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(m_open);
    buttons->addWidget(m_quit);
    buttons->addStretch(1);
    connect(m_open, &QPushButton::clicked, this,
            [this] { emit sigButtonClicked(QSharedPointer<GUIInfoDelegate>::create(0)); });
    connect(m_quit, &QPushButton::clicked, this,
            [this] { emit sigButtonClicked(QSharedPointer<GUIInfoDelegate>::create(4)); });
    resize(420, 340);
}

void WelcomeWindow::showWindow() { activateAndShow(this); }

FirstRunWindow::FirstRunWindow(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(tr("Welcome to Trellan"));
    QHBoxLayout *buttons = buildHeader(this, tr("This is your first start of Trellan. Open a file to look at it."));
    m_open = new QPushButton(tr("Open File..."), this);
    m_quit = new QPushButton(tr("Quit"), this);
    m_open->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(m_open);
    buttons->addWidget(m_quit);
    buttons->addStretch(1);
    connect(m_open, &QPushButton::clicked, this, [this] { emit sigButtonClicked(Open); });
    connect(m_quit, &QPushButton::clicked, this, [this] { emit sigButtonClicked(Closed); });
    resize(420, 340);
}

// Closing the window counts as its cancel button.
void FirstRunWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    emit sigButtonClicked(Closed);
}

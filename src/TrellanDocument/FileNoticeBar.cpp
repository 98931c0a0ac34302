/*
 * Keeps one label for good and makes the buttons anew for each notice, so a notice replaces the
 * one before it instead of queueing behind it. The strip starts hidden, and a click on one of its
 * buttons hides it again.
 */
#include "TrellanDocument/FileNoticeBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

FileNoticeBar::FileNoticeBar(QWidget *parent) : QFrame(parent)
{
    // The style sheet below selects by this name, so the two must change together.
    setObjectName(QStringLiteral("fileNoticeBar"));
    setFrameShape(QFrame::StyledPanel);
    setStyleSheet(QStringLiteral("#fileNoticeBar { background: #fff3c4; border: 1px solid #d9b44a; }"
                                 "#fileNoticeBar QLabel { color: #3d3000; }"));
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(8, 4, 8, 4);
    m_label = new QLabel(this);
    m_label->setWordWrap(true);
    // File names in a notice may hold markup characters, which must show as they are.
    m_label->setTextFormat(Qt::PlainText);
    m_layout->addWidget(m_label, 1);
    hide();
}

void FileNoticeBar::showNotice(const QString &text, const QList<Choice> &choices)
{
    m_label->setText(text);
    // Later: the button being clicked may be the one that asks for a new notice.
    for (QPushButton *old : m_buttons) {
        m_layout->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    m_buttons.clear();
    for (const Choice &choice : choices) {
        auto *button = new QPushButton(choice.text, this);
        // Copied into the handler, because the caller's list may be gone by the click.
        const std::function<void()> command = choice.command;
        // Hidden first: a command may show a new notice.
        connect(button, &QPushButton::clicked, this, [this, command] {
            hide();
            if (command)
                command();
        });
        m_layout->addWidget(button);
        m_buttons.append(button);
    }
    show();
}

QString FileNoticeBar::text() const { return m_label->text(); }

QPushButton *FileNoticeBar::button(const QString &text) const
{
    for (QPushButton *button : m_buttons)
        if (button->text() == text)
            return button;
    return nullptr;
}

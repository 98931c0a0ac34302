/*
 * Focus events switch the colouring on and off, and each text change runs the same check again
 * while it is on. The check looks at the disk each time, so the colour reflects the file as it was
 * at the last keystroke or focus change. A drop sets the text like typing does.
 */
#include "Helpers/FileLineEdit.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

FileLineEdit::FileLineEdit(QWidget *parent) : QLineEdit(parent)
{
    setAcceptDrops(true);
    connect(this, &QLineEdit::textChanged, this, &FileLineEdit::slotContentChanged);
}

void FileLineEdit::slotContentChanged(const QString &) { updateStyle(); }

void FileLineEdit::updateStyle()
{
    if (!m_validityColouring) {
        // An empty rule replaces the coloured one, so the field looks normal again.
        setStyleSheet(QStringLiteral("QLineEdit { }"));
        return;
    }
    const QFileInfo info(text());
    setStyleSheet(info.exists() && info.isFile() ? QStringLiteral("QLineEdit { background: rgb(102, 255, 102); }")
                                                 : QStringLiteral("QLineEdit { background: rgb(255, 102, 102); }"));
}

void FileLineEdit::focusInEvent(QFocusEvent *event)
{
    m_validityColouring = true;
    updateStyle();
    QLineEdit::focusInEvent(event);
}

void FileLineEdit::focusOutEvent(QFocusEvent *event)
{
    m_validityColouring = false;
    updateStyle();
    QLineEdit::focusOutEvent(event);
}

void FileLineEdit::dragEnterEvent(QDragEnterEvent *event)
{
    // Without this acceptance Qt would not deliver the drop of a file.
    if (event->mimeData()->hasFormat(QStringLiteral("text/uri-list")))
        event->acceptProposedAction();
}

void FileLineEdit::dropEvent(QDropEvent *event)
{
    const QMimeData *data = event->mimeData();
    if (data->hasUrls() && !data->urls().isEmpty()) {
        // Only the first of several files is taken. toLocalFile is empty for a URL that is not a
        // local file, and a folder is refused too.
        const QString path = data->urls().first().toLocalFile();
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            setText(path);
            // A dropped path is a finished edit: the owner takes it at once,
            // not only when the field later loses the focus.
            emit editingFinished();
        }
    }
    event->acceptProposedAction();
}

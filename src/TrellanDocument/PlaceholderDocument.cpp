/*
 * Shows a file's name and size in place of its bytes, and saves by copying that file unchanged.
 * Opening records the size here and the path in the base; the label text is built from both, so it
 * is refreshed only after they are set. Without a path the window counts as untitled.
 */
#include "TrellanDocument/PlaceholderDocument.h"

#include "Helpers/QOstrixString.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

PlaceholderDocument::PlaceholderDocument(QWidget *parent) : TrellanDocument(parent)
{
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    m_info = new QLabel(central);
    m_info->setAlignment(Qt::AlignCenter);
    m_info->setWordWrap(true);
    m_info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_info, 1);
    m_messages = new QFrame(central);
    m_messages->hide();
    layout->addWidget(m_messages, 1);
    setCentralWidget(central);
    resize(640, 400);
    m_info->setText(infoText());
    updateWindowTitle();
}

// Emitted while the base part still exists; receivers get a window already being destroyed.
PlaceholderDocument::~PlaceholderDocument() { emit sigDocumentClosed(this); }

bool PlaceholderDocument::openFile(HSTRING path)
{
    const QString filePath = QOstrixString(path).text();
    QFile file(filePath);
    // A file that can't be opened returns here, before size, path or label change.
    if (!file.open(QIODevice::ReadOnly)) {
        TRACE_ERROR("Error opening file '%s': '%s'", filePath.toUtf8().constData(),
                    file.errorString().toUtf8().constData());
        return false;
    }
    m_size = file.size();
    TrellanDocument::openFile(path);
    m_info->setText(infoText());
    return true;
}

QString PlaceholderDocument::infoText() const
{
    if (filePath().isEmpty())
        return tr("Untitled\n\nThis version of Trellan does not show or edit bytes yet.");
    // Both values go in through one call, so the %2 in a file name such as 'a%2.bin' is not
    // replaced by the size.
    return tr("%1\n%2 bytes\n\nThis version of Trellan does not show or edit a file's bytes yet.")
        .arg(QFileInfo(filePath()).fileName(), QLocale().toString(m_size));
}

QString PlaceholderDocument::displayName() const
{
    return filePath().isEmpty() ? tr("Untitled") : QFileInfo(filePath()).fileName();
}

QWidget *PlaceholderDocument::messagesFrame() { return m_messages; }

QString PlaceholderDocument::getSaveFileName(const QString &startPath)
{
    return QFileDialog::getSaveFileName(this, tr("Save File"), startPath);
}

// Nothing is edited here, so saving writes the file's own bytes.
bool PlaceholderDocument::writeContents(Gio *stream)
{
    // An untitled window has no bytes, so this succeeds with nothing written.
    if (filePath().isEmpty())
        return true;
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    char buffer[65536];
    for (;;) {
        // A file of 150000 bytes goes out as 65536, 65536 and 18928; the next read gives 0 and
        // ends the copy.
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (GioWrite(stream, buffer, static_cast<uint64_t>(n)) != 0)
            return false;
    }
}

TrellanDocument *PlaceholderDocumentFactory::create() { return new PlaceholderDocument; }

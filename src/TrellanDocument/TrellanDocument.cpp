#include "TrellanDocument/TrellanDocument.h"

#include "Application/ApplicationSeams.h"
#include "Application/DocumentController.h"
#include "Application/TrellanApplication.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SaveFileGioAdapter.h"
#include "LogModel/LogModel.h"
#include "LogModel/LogView.h"
#include "Preferences/TrellanPreferences.h"


#include <QAction>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QMessageBox>
#include <QMimeData>
#include <QVBoxLayout>

#include <stdexcept>

TrellanDocument::TrellanDocument(QWidget *parent) : QMainWindow(parent), m_logModel(std::make_unique<LogModel>())
{
    try {
        m_logView = std::make_unique<LogView>(m_logModel.get());
    } catch (const std::exception &failure) {
        TRACE_ERROR("%s", failure.what());
    }

    RC rc = StringFactoryCreate(&m_stringFactory, nullptr, 0);
    if (!rc)
        rc = LogCreate(&m_log);
    if (!rc)
        rc = LogSetSeverityMask(m_log, LOG_MASK_EVERYTHING);
    if (!rc)
        rc = LogSrcCreate(&m_logSource);
    if (!rc)
        rc = LogAttachSrc(m_log, m_logSource);
    if (rc) {
        REPORT_RC(rc);
    } else {
        setAttribute(Qt::WA_QuitOnClose);
        setAttribute(Qt::WA_DeleteOnClose);
        setAcceptDrops(true);
        connect(m_logModel.get(), &LogModel::errorMessageWritten, this, &TrellanDocument::slotShowMessages);
        if (m_logModel->logDest()) {
            rc = LogAttachDest(m_log, m_logModel->logDest());
            if (rc)
                REPORT_RC(rc);
        }
    }
    connect(&m_undoStack, &QUndoStack::cleanChanged, this, &TrellanDocument::slotCleanChanged);
    if (TrellanApplication *application = TrellanApplication::instance())
        m_controller = application->documentController();
}

TrellanDocument::~TrellanDocument()
{
    disconnect(&m_undoStack, &QUndoStack::cleanChanged, this, &TrellanDocument::slotCleanChanged);
    setUnmodified();
    m_undoStack.clear();
    m_logView.reset();
    // The Log keeps its destination (and so the model's sink) until it goes below.
    m_logModel.reset();
    if (m_stringFactory && StringFactoryDestroy(m_stringFactory))
        REPORT_DESTROY("string factory", "StringFactoryDestroy");
    if (m_logSource && LogSrcDestroy(m_logSource))
        REPORT_DESTROY("log source", "LogSrcDestroy");
    if (m_log && LogDestroy(m_log))
        REPORT_DESTROY("log", "LogDestroy");
}

bool TrellanDocument::openFile(HSTRING path)
{
    setWindowFilePath(QOstrixString(path).text());
    return true;
}

bool TrellanDocument::loadDocument(HSTRING)
{
    setUnmodified();
    return true;
}

void TrellanDocument::setupMenus() {}

void TrellanDocument::addScriptActions(QList<QAction *> &actions, ScriptCollection *collection)
{
    if (!collection)
        return;
    uint32_t count = 0;
    RC rc = ScriptCollectionQueryScriptCount(collection, &count);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        HSCRIPT script = nullptr;
        HSTRING name = nullptr;
        rc = ScriptCollectionQueryScriptByIndex(collection, static_cast<int32_t>(i), &script);
        if (!rc)
            rc = ScriptQueryName(script, &name);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        auto *action = new QAction(QOstrixString(name).text(), this);
        action->setData(QVariant::fromValue(static_cast<void *>(script)));
        connect(action, &QAction::triggered, this, &TrellanDocument::slotExecuteScript);
        actions.append(action);
    }
}

void TrellanDocument::slotExecuteScript()
{
    auto *action = qobject_cast<QAction *>(sender());
    if (!action)
        return;
    auto script = static_cast<HSCRIPT>(action->data().value<void *>());
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    RC rc = ScriptQueryType(script, &type);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (type != SCRIPT_TYPE_GENERIC) {
        TRACE_ERROR("Unexpected script type: '%d'", static_cast<int>(type));
        return;
    }
    ApplicationSeams::runGenericScript(script, m_logSource, m_stringFactory);
}

QString TrellanDocument::fileSuffix() const { return QFileInfo(m_filePath).suffix(); }

void TrellanDocument::setWindowFilePath(const QString &filePath)
{
    if (filePath.isEmpty()) {
        m_filePath.clear();
    } else {
        m_filePath = QFileInfo(filePath).canonicalFilePath();
        if (m_controller && !m_filePath.isEmpty())
            m_controller->addRecentFile(m_filePath);
    }
    updateWindowTitle();
}

void TrellanDocument::updateWindowTitle()
{
    const QString name = m_filePath.isEmpty() ? tr("Untitled") : QFileInfo(m_filePath).fileName();
    setWindowTitle(QStringLiteral("%1[*] - Trellan").arg(name));
    if (!m_filePath.isEmpty())
        QMainWindow::setWindowFilePath(m_filePath);
}

void TrellanDocument::setModified()
{
    if (m_modified)
        return;
    m_modified = true;
    updateWindowTitle();
    setWindowModified(true);
}

void TrellanDocument::setUnmodified()
{
    if (!m_modified)
        return;
    m_modified = false;
    updateWindowTitle();
    setWindowModified(false);
    m_undoStack.clear();
}

void TrellanDocument::slotCleanChanged(bool clean)
{
    if (clean)
        setUnmodified();
    else
        setModified();
}

bool TrellanDocument::saveFile(const QString &path)
{
    QOstrixString corePath(path);
    Gio *stream = nullptr;
    bool saved = false;
    RC rc = GioCreateSaveFile(&stream);
    if (!rc)
        rc = GioOpen(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, corePath.coreString());
    if (rc) {
        REPORT_RC(rc);
    } else if (writeContents(stream)) {
        rc = GioFlush(stream);
        if (rc) {
            REPORT_RC(rc);
            GioCancelSaveFile(stream);
            QMessageBox::warning(this, tr("Error saving file"), tr("Error saving file to '") + path + QLatin1Char('\''));
        } else {
            m_undoStack.clear();
            closeFile();
            rc = GioCommitSaveFile(stream);
            if (rc)
                QMessageBox::warning(this, tr("Error saving file"),
                                     tr("Error renaming temp file to '") + path + QLatin1Char('\''));
            saved = rc == 0;
            // Either way the document shows what is on disk now.
            openFile(corePath.coreString());
            setWindowFilePath(QFileInfo(path).absoluteFilePath());
            setUnmodified();
        }
    } else {
        QMessageBox::warning(this, tr("Error saving file"), tr("Error saving file to '") + path + QLatin1Char('\''));
        rc = GioCancelSaveFile(stream);
        if (rc)
            REPORT_RC(rc);
    }
    if (stream && GioDestroy(stream))
        REPORT_DESTROY("save-file stream", "GioDestroy");
    return saved;
}

void TrellanDocument::slotMenuFileOpen()
{
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QString());
    if (!path.isEmpty())
        emit sigOpenFile(path);
}

void TrellanDocument::slotMenuFileSave()
{
    QString path = m_filePath;
    if (path.isEmpty())
        path = getSaveFileName(QString());
    if (!path.isEmpty())
        saveFile(path);
}

void TrellanDocument::slotMenuFileSaveAs()
{
    const QString path = getSaveFileName(QString());
    if (!path.isEmpty())
        saveFile(path);
}

void TrellanDocument::slotMenuFileClose() { close(); }

void TrellanDocument::closeEvent(QCloseEvent *event)
{
    if (!m_modified) {
        event->accept();
        return;
    }
    const QString text = m_filePath.isEmpty() ? tr("Save %1 file?").arg(fileTypeName())
                                              : tr("Save %1 file %2?").arg(fileTypeName(), m_filePath);
    const auto answer = QMessageBox::question(this, tr("Save file?"), text,
                                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                              QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        slotMenuFileSave();
        if (m_modified)
            event->ignore();
        else
            event->accept();
    } else if (answer == QMessageBox::No) {
        setUnmodified();
        event->accept();
    } else {
        event->ignore();
    }
}

void TrellanDocument::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
        close();
        return;
    }
    event->ignore();
}

void TrellanDocument::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TrellanDocument::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TrellanDocument::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    emit sigOpenUrls(event->mimeData()->urls(), this);
    event->acceptProposedAction();
}

void TrellanDocument::slotShowMessages()
{
    if (m_messagesShown || !m_logView)
        return;
    if (TrellanPreferences::instance()->msgShowIn() == 2) {
        m_logView->showInWindow();
    } else {
        QWidget *frame = messagesFrame();
        if (!frame)
            return;
        if (m_paneNotPlaced) {
            QWidget *pane = m_logView->widget();
            pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
            delete frame->layout();
            auto *layout = new QVBoxLayout(frame);
            layout->setContentsMargins(0, 3, 0, 0);
            layout->addWidget(pane);
            frame->setContentsMargins(0, 0, 0, 0);
            m_paneNotPlaced = false;
        }
        if (frame->height() < 100)
            frame->setMinimumHeight(100);
        frame->show();
    }
    m_messagesShown = true;
    m_logView->resizeColumnsToContents();
}

void TrellanDocument::hideMessages()
{
    if (!m_messagesShown)
        return;
    if (TrellanPreferences::instance()->msgShowIn() == 2) {
        m_logView->hideWindow();
    } else if (QWidget *frame = messagesFrame()) {
        frame->hide();
    }
    m_messagesShown = false;
}

void TrellanDocument::slotMenuToggleMessages()
{
    if (m_messagesShown)
        hideMessages();
    else
        slotShowMessages();
}

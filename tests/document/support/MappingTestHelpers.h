// Small helpers of the tests that map a document with a grammar: the grammar
// read by a grammar document, waiting for a run, a file of records mapped, rows of the results tree,
// the message pane's texts, scripts made in code, python3 runs and screen
// shots.
#ifndef TRELLAN_MAPPINGTESTHELPERS_H
#define TRELLAN_MAPPINGTESTHELPERS_H

#include "DocumentTestSupport.h"

#include "GrammarDocumentQT/GrammarDocument.h"
#include "Helpers/QOstrixString.h"
#include "LogModel/LogModel.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ResultsTreeModel.h"
#include "TrellanDocument/DocumentSeams.h"

#include "qoscript.h"
#include "scriptmodule.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QVector>
#include <QtDebug>
#include <QtTest>

#include <algorithm>

namespace mappingtest {

inline GrammarDocument *openGrammar(const QString &path)
{
    auto *document = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    QOstrixString corePath(path);
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString())) {
        delete document;
        return nullptr;
    }
    document->setWindowFilePath(path);
    return document;
}

// Each emission of a mapping thread's signal, with its argument, as the GUI
// thread receives it.  A QSignalSpy is fed on the emitting thread (a direct
// connection) while the test reads it on this one.
template <typename Argument> class ReceivedSignals : public QObject {
public:
    template <typename Sender> ReceivedSignals(Sender *sender, void (Sender::*signal)(Argument))
    {
        connect(
            sender, signal, this, [this](Argument value) { m_values.append(value); }, Qt::QueuedConnection);
    }
    int count() const { return m_values.size(); }
    Argument last() const { return m_values.last(); }

private:
    QVector<Argument> m_values;
};

// A ThreadSanitizer build maps many times slower, more so beside other
// test programs: the bound is for a run that never ends, not for speed.
#if defined(__SANITIZE_THREAD__)
constexpr int kMappedWithinMs = 300000;
#else
constexpr int kMappedWithinMs = 60000;
#endif

inline bool waitMapped(ReferenceDocument *document, int timeout = kMappedWithinMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!document->mappingThread()->isBusy() && document->resultsModel() &&
            document->resultsModel()->results() == document->results() && document->results())
            return true;
    }
    return false;
}

// A file of 16-byte records of four 32-bit numbers (record i holds i, 2i,
// 3i, 4i), of that many records.
inline void makeRecords(const QString &path, qint64 records)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray block;
    const qint64 perBlock = 65536;
    for (qint64 first = 0; first < records; first += perBlock) {
        block.resize(int(std::min(perBlock, records - first) * 16));
        auto *words = reinterpret_cast<quint32 *>(block.data());
        for (qint64 i = 0; i < block.size() / 16; ++i)
            for (int k = 0; k < 4; ++k)
                words[i * 4 + k] = quint32((first + i) * (k + 1));
        file.write(block);
    }
}

// A shown document over `records` such records (the file kept between
// runs) with records.grammar's grammar document, both the caller's: whether
// it mapped.
inline bool openMappedRecords(int records, TestDocument **document, GrammarDocument **grammar)
{
    const QString path = TestEnvironment::path(QStringLiteral("records-%1.bin").arg(records));
    if (!QFile::exists(path))
        makeRecords(path, records);
    *grammar = openGrammar(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar"));
    *document = openTestDocument(path);
    if (!*document || !*grammar)
        return false;
    (*document)->setGrammar((*grammar)->grammar());
    if (!waitMapped(*document))
        return false;
    QCoreApplication::processEvents();
    return true;
}

// The first row (depth first) whose Name column is the name; column 4.
inline QModelIndex findRow(QAbstractItemModel *model, const QString &name, const QModelIndex &parent = QModelIndex(),
                           int depth = 0)
{
    for (int row = 0; row < model->rowCount(parent) && row < 20000; ++row) {
        const QModelIndex index = model->index(row, 4, parent);
        if (index.data().toString() == name)
            return index;
        if (depth < 8) {
            const QModelIndex found = findRow(model, name, model->index(row, 0, parent), depth + 1);
            if (found.isValid())
                return found;
        }
    }
    return QModelIndex();
}

// Every text of the message pane, one per line.
inline QString messages(TrellanDocument *document)
{
    QCoreApplication::processEvents();
    LogModel *model = document->logModel();
    QStringList texts;
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, LogModel::ColumnMessage).data().toString();
    return texts.join(QLatin1Char('\n'));
}

// A script made in code, released with the object.
class OwnScript {
public:
    OwnScript(const QString &name, SCRIPT_TYPE type, SCRIPT_LANGUAGE language, const QString &source)
    {
        ScriptCreate(&m_script);
        ScriptSetName(m_script, QOstrixString(name).coreString());
        ScriptSetType(m_script, type);
        ScriptSetLanguage(m_script, language);
        ScriptSetSource(m_script, QOstrixString(source).coreString());
    }
    ~OwnScript() { ScriptDestroy(m_script); }
    OwnScript(const OwnScript &) = delete;
    OwnScript &operator=(const OwnScript &) = delete;
    Script *get() const { return m_script; }

private:
    Script *m_script = nullptr;
};

// The script tests' file: 64 bytes 0..63.
inline QByteArray fixtureBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 64; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

// The document's Script-menu entry of that name, or null.
inline QAction *scriptAction(ReferenceDocument *document, const QString &name)
{
    for (QAction *action : document->scriptActions())
        if (action->text() == name)
            return action;
    return nullptr;
}

// The global scripts the documents offer, as the script editor's are: one
// collection of each type (1 to 7), in the test's hands.
class TestGlobalScripts {
public:
    // Starts the script engines and has the documents offer the collections.
    static bool install()
    {
        if (ScriptingInitialize() != RC_SUCCESS)
            return false;
        for (int type = 1; type < 8; ++type) {
            if (ScriptCollectionCreate(&all()[type]) != RC_SUCCESS)
                return false;
            ScriptCollectionSetType(all()[type], static_cast<SCRIPT_TYPE>(type));
        }
        DocumentSeams::setGlobalScriptCollections(&TestGlobalScripts::of);
        return true;
    }
    static void remove()
    {
        DocumentSeams::setGlobalScriptCollections(nullptr);
        for (int type = 0; type < 8; ++type)
            if (all()[type]) {
                ScriptCollectionDestroy(all()[type]);
                all()[type] = nullptr;
            }
    }
    static ScriptCollection *of(SCRIPT_TYPE type) { return type >= 0 && type < 8 ? all()[type] : nullptr; }
    static ScriptCollection *of(int type) { return of(static_cast<SCRIPT_TYPE>(type)); }

private:
    static ScriptCollection **all()
    {
        static ScriptCollection *collections[8] = {};
        return collections;
    }
};

inline QString python(const QString &script, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning() << process.readAllStandardError();
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// With TRELLAN_DOCUMENT_SHOTS set to a folder (and a real display), a
// picture of the whole screen goes there: for looking at menus and dialogs.
inline void screenShot(const QString &name)
{
    const QString folder = qEnvironmentVariable("TRELLAN_DOCUMENT_SHOTS");
    if (folder.isEmpty())
        return;
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(30);
    }
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                 QDir(folder).filePath(name + QStringLiteral(".png"))});
}

} // namespace mappingtest

#endif

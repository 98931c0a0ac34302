/*
 * Compares two files side by side in hex views, or a base file with what a bsdiff patch makes of
 * it. loadSide puts a file's bytes into a side's ByteArray; the array's change callback calls
 * restartDiff, which hands the Diff to m_thread, and slotDiffResults takes it back and shows the
 * rows. For a patch, loadDocument checks the header, patchRead receives the patch, applyPatch runs
 * it on the left side and patchApplied fills the right. While m_comparing is set the thread owns
 * the Diff and the line map, so the views stay on the plain producers. m_suppress holds
 * comparisons back.
 */
#include "Comparison/DiffDocument.h"

#include "Application/DocumentController.h"
#include "Comparison/DiffDocumentForm.h"
#include "Helpers/FileErrors.h"
#include "Helpers/FileLineEdit.h"
#include "Helpers/LeaseWait.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SignalBlocker.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"
#include "Preferences/HexViewPreferences.h"
#include "Preferences/TrellanPreferences.h"

#include "gio.h"
#include "qopatchbs.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>

#include <sys/stat.h>

namespace {

// A comparison of more entries than this is laid out again for a new width
// on the comparison thread; one of fewer here, at once.
constexpr int32_t kEntriesLaidOutHere = 100000;

// Canonical paths compared without regard to case, as the window compares files.
bool sameFile(const QString &a, const QString &b)
{
    // A path that does not exist has an empty canonical path. The test of x keeps two missing
    // files from counting as the same one.
    const QString x = QFileInfo(a).canonicalFilePath(), y = QFileInfo(b).canonicalFilePath();
    return !x.isEmpty() && x.compare(y, Qt::CaseInsensitive) == 0;
}

// A core stream released at the end of a scope.
struct Stream {
    ~Stream()
    {
        if (stream && GioDestroy(stream))
            REPORT_DESTROY("Gio", "DiffDocument");
    }
    Gio *stream = nullptr;
};

// Destroys a core object and clears the caller's pointer, so a second call does nothing. A failed
// destroy is reported and the pointer cleared all the same.
template <class Handle> void release(Handle *&handle, RC (*destroy)(Handle *), const char *name)
{
    if (handle && destroy(handle))
        REPORT_DESTROY(name, "DiffDocument");
    handle = nullptr;
}

} // namespace

DiffDocument::DiffDocument(QWidget *parent) : TrellanDocument(parent), m_form(std::make_unique<DiffDocumentForm>())
{
    DiffDocumentForm &f = *m_form;
    f.setupUi(this);
    setWindowFilePath(QString());
    // The XML a comparison was saved to is output only: nothing to follow
    // on disk.  The two compared files have watches of their own.
    disconnect(fileWatch(), nullptr, this, nullptr);

    QorHexEditor *views[2] = {f.hexViewReference, f.hexViewCandidate};
    HexViewHeader *headers[2] = {f.headerReference, f.headerCandidate};
    ProgressScrollBar *bars[2] = {f.verticalScrollBarReference, f.verticalScrollBarCandidate};
    for (int side = 0; side < 2; ++side) {
        views[side]->setReadOnly();
        m_core[side] = views[side]->hexEditorCore();
        m_core[side]->setViewControlsBytesPerLine(false);
        headers[side]->setHexEditorCore(m_core[side]);
        views[side]->setVerticalScrollBar(bars[side]);
        connect(views[side], &QorHexEditor::sizeChanged, this, &DiffDocument::slotHexEditorSizeChanged);
    }
    // Each bar drives the other. setValue signals only a value that differs from the present one,
    // which ends the exchange.
    connect(bars[0], &QScrollBar::valueChanged, bars[1], &QScrollBar::setValue);
    connect(bars[1], &QScrollBar::valueChanged, bars[0], &QScrollBar::setValue);
    connect(views[0], &QorHexEditor::positionChanged, views[1], &QorHexEditor::slotSetPosition);
    connect(views[1], &QorHexEditor::positionChanged, views[0], &QorHexEditor::slotSetPosition);

    f.tableWidgetDiffOperations->hide();
    f.frameMessages->hide();
    connectPreferences();

    connect(f.pushButtonOpenReferenceFile, &QPushButton::clicked, this, &DiffDocument::slotOpenReferenceFileClicked);
    connect(f.pushButtonOpenCandidateFile, &QPushButton::clicked, this, &DiffDocument::slotOpenCandidateFileClicked);
    connect(f.lineEditDiffFileReference, &QLineEdit::editingFinished, this,
            &DiffDocument::slotReferenceFilePathChanged);
    connect(f.lineEditDiffFileCandidate, &QLineEdit::editingFinished, this,
            &DiffDocument::slotCandidateFilePathChanged);
    // A file replaced by another program's save is a new inode; the watch
    // follows the path, not the old file.
    for (int side = 0; side < 2; ++side)
        connect(&m_watch[side], &DocumentFileWatch::fileChanged, this,
                [this, side](DocumentFileWatch::Change) { slotFileChanged(m_watch[side].path()); });

    setupMenus();

    // addWidget takes the algorithm chooser out of the form and into the tool bar; its former grid
    // is deleted and the pointer cleared.
    f.toolBar->addWidget(f.widgetAlgorithm);
    delete f.gridAlgorithm;
    f.gridAlgorithm = nullptr;
    setContextMenuPolicy(Qt::NoContextMenu);

    // One label for each of the six texts of statisticsTexts, in the same order.
    for (int i = 0; i < 6; ++i) {
        auto *label = new QLabel(f.statusbar);
        f.statusbar->addWidget(label);
        m_statisticsLabels.append(label);
    }
    m_progressBar = new QProgressBar(f.statusbar);
    m_progressBar->setRange(0, 100);
    m_progressBar->setMaximumWidth(160);
    f.statusbar->addPermanentWidget(m_progressBar);
    m_progressBar->hide();

    connect(&m_thread, &DiffThread::progress, this, &DiffDocument::slotDiffProgress);
    connect(&m_thread, &DiffThread::diffResults, this, &DiffDocument::slotDiffResults);
    connect(&m_patchApplication, &PatchApplication::finished, this, &DiffDocument::patchApplied);
    connect(&m_patchApplication, &PatchApplication::patchRead, this, &DiffDocument::patchRead);
    connect(&m_patchApplication, &PatchApplication::progress, this, [this](int percent) {
        const QString patchName = QFileInfo(m_patchPath).fileName();
        showPatchState(m_patchApplication.isReading()
                           ? tr("Reading the patch '%1': %2 %").arg(patchName).arg(percent)
                           : tr("Applying the patch '%1' to '%2': %3 %")
                                 .arg(patchName, m_referenceFile.fileName())
                                 .arg(percent));
    });
    connect(f.pushButtonPatchCancel, &QPushButton::clicked, this, &DiffDocument::cancelPatch);
    // Comes last: it needs the views and cores set up above, and it ends by allowing comparisons.
    createCoreObjects();
}

// Builds the core objects in the order of their dependence: arrays, Diff, line map on the Diff,
// then two producers for each side. Each step runs only while rc is still 0, so the first failure
// skips the rest and is reported once. Objects already made stay in their members until the
// destructor releases them.
void DiffDocument::createCoreObjects()
{
    DiffDocumentForm &f = *m_form;
    QorHexEditor *views[2] = {f.hexViewReference, f.hexViewCandidate};
    RC rc = ByteArrayCreate(&m_referenceArray);
    if (!rc)
        rc = ByteArrayCreate(&m_candidateArray);
    ByteArray *arrays[2] = {m_referenceArray, m_candidateArray};
    for (int side = 0; side < 2 && !rc; ++side) {
        rc = ByteArrayAddChangeCallback(arrays[side], &DiffDocument::byteArrayChanged, this);
        if (!rc)
            rc = ByteArraySetLog(arrays[side], log());
        if (!rc)
            views[side]->setByteArray(arrays[side]);
    }
    if (!rc)
        rc = DiffCreate(&m_diff, log());
    if (!rc)
        rc = DiffLineMapCreate(&m_lineMap, m_diff);
    for (int side = 0; side < 2 && !rc; ++side) {
        rc = LineProducerCreateSimple(&m_plainProducer[side], arrays[side], stringFactory());
        if (!rc)
            rc = LineProducerCreateDiff(&m_diffProducer[side], arrays[side], stringFactory(), m_lineMap, side);
    }
    if (rc) {
        // Suppress stays set: a window without its objects starts no comparison.
        REPORT_RC(rc);
        return;
    }
    // The views start on the plain producers, since no comparison exists yet whose rows could be
    // shown.
    showProducers(false);

    const DIFF_ALGORITHM_INFO *table = nullptr;
    int32_t count = 0;
    rc = DiffQueryAlgorithms(m_diff, &table, &count);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    const QByteArray preferred = TrellanPreferences::instance()->diffAlgorithm().toUtf8();
    // The first algorithm is taken when the preferred name is not in the table.
    int chosen = 0;
    {
        SignalBlocker blocker(f.comboBoxAlgorithm);
        for (int i = 0; i < count; ++i) {
            f.comboBoxAlgorithm->addItem(QString::fromUtf8(table[i].name));
            if (preferred == table[i].name)
                chosen = i;
        }
    }
    connect(f.comboBoxAlgorithm, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &DiffDocument::selectDiffAlgorithm);
    // Runs while m_suppress is still set: the algorithm is noted, but no comparison of the empty
    // arrays begins.
    selectDiffAlgorithm(chosen);
    m_suppress = false;
}

void DiffDocument::connectPreferences()
{
    TrellanPreferences *p = TrellanPreferences::instance();
    connect(p, &TrellanPreferences::hexEditorFontChanged, this, &DiffDocument::slotFontChanged);
    // The comparison colours and the view settings follow the preferences as
    // in every hex view.
    for (QorHexEditor *view : {m_form->hexViewReference, m_form->hexViewCandidate})
        followViewPreferences(view);
    slotFontChanged(p->hexEditorFont());
}

// Takes the window apart from the outside in: first the running work, then signals and callbacks,
// then the views, and last the core objects. Each step makes sure that nothing still calls into
// what the next one removes.
DiffDocument::~DiffDocument()
{
    emit sigDocumentClosed(this);
    // A patch being applied stops at its next write, before the patch goes.
    m_patchApplication.stop();
    m_patchApplication.disconnect(this);
    // The run ends at its next progress report; nothing of it reaches this
    // window afterwards.
    m_thread.shutdown();
    m_thread.disconnect(this);
    // The widgets go after this class's members: a file-name field that
    // loses the focus as it goes must not reach the form through its slot.
    for (QObject *sender : std::initializer_list<QObject *>{
             m_form->lineEditDiffFileReference, m_form->lineEditDiffFileCandidate,
             m_form->pushButtonOpenReferenceFile, m_form->pushButtonOpenCandidateFile, m_form->comboBoxAlgorithm,
             m_form->pushButtonPatchCancel,
             TrellanPreferences::instance(), &m_watch[0], &m_watch[1]})
        sender->disconnect(this);
    // Removed before the views and arrays are taken apart, so that a change on the way cannot call
    // restartDiff.
    for (ByteArray *array : {m_referenceArray, m_candidateArray})
        if (array)
            ByteArrayRemoveChangeCallback(array, &DiffDocument::byteArrayChanged, this);
    for (QorHexEditor *view : {m_form->hexViewReference, m_form->hexViewCandidate}) {
        view->disconnect(this);
        // The views let go of producer and array here because the widgets outlive both.
        view->hexEditorCore()->setLineProducer(nullptr);
        view->setByteArray(nullptr);
    }
    // The producers stop listening to the map before it goes, and the map
    // listens to the Diff again so that it can let go of it.
    setMapListening(true);
    release(m_referenceArray, ByteArrayDestroy, "ByteArray");
    release(m_candidateArray, ByteArrayDestroy, "ByteArray");
    for (int side = 0; side < 2; ++side) {
        release(m_plainProducer[side], LineProducerDestroy, "LineProducer");
        release(m_diffProducer[side], LineProducerDestroy, "LineProducer");
    }
    // The map was made on the Diff and goes before it.
    release(m_lineMap, DiffLineMapDestroy, "DiffLineMap");
    release(m_diff, DiffDestroy, "Diff");
    release(m_patch, PatchDestroy, "Patch");
}

QWidget *DiffDocument::messagesFrame() { return m_form->frameMessages; }

// ------------------------------------------------------------ the document

bool DiffDocument::loadDocument(HSTRING path)
{
    // Only the identifier and the header are read here; the rest of the
    // patch is read away from the GUI thread.
    const QString patchPath = QOstrixString(path).text();
    // Closed when this method returns; startReading below is given the path and not this stream.
    Stream file;
    bool accepted = false;
    RC rc = GioCreateFile(&file.stream);
    if (!rc)
        rc = GioOpen(file.stream, GIO_MODE_READ, path);
    if (!rc)
        rc = PatchProbe(file.stream, &accepted);
    if (!rc && !accepted)
        rc = RC_INVALID_FORMAT;
    // A header whose blocks do not fit the file is refused here too.
    FILEPOS size = 0;
    BSPATCH_HEADER header{};
    if (!rc)
        rc = GioQuerySize(file.stream, &size);
    // The size is needed to judge the block lengths in the header; a size that is not positive is
    // passed as 0.
    if (!rc)
        rc = BsPatchReadHeader(file.stream, size > 0 ? static_cast<uint64_t>(size) : 0, &header);
    if (rc) {
        REPORT_RC(rc);
        // A refusal because of a lease is dealt with by noteLeaseRefusal, so no failure is shown
        // for it.
        if (noteLeaseRefusal(patchPath))
            return false;
        // The most telling reason available: why the file could not be opened, else the first
        // failure message, else the text of the result code.
        QString reason = fileOpenError(patchPath);
        if (reason.isEmpty())
            reason = failureMessages().value(0, resultText(rc));
        showOpenFailure(tr("'%1' can't be read as a bsdiff patch.").arg(patchPath), reason);
        return false;
    }
    // From here the new patch is accepted. Work on an earlier one is stopped before that patch is
    // released, since the work may still be using it.
    m_patchApplication.stop();
    release(m_patch, PatchDestroy, "Patch");
    m_patchPath = QFileInfo(patchPath).canonicalFilePath();
    struct stat patchStatus {};
    // Device and inode identify the patch under any of its names; sourceFiles uses them to keep a
    // save from going over it. If stat fails the identity stays empty and sourceFiles leaves it
    // out.
    m_patchFile = ::stat(QFile::encodeName(m_patchPath).constData(), &patchStatus) == 0
                      ? FileIdentity{static_cast<quint64>(patchStatus.st_dev), static_cast<quint64>(patchStatus.st_ino)}
                      : FileIdentity();
    // The patch is no file to save the comparison into.
    TrellanDocument::setWindowFilePath(QString());
    // The right side is what the patch makes of the base: no file to pick.
    DiffDocumentForm &f = *m_form;
    f.pushButtonOpenCandidateFile->setEnabled(false);
    f.lineEditDiffFileCandidate->setEnabled(false);
    f.lineEditDiffFileCandidate->setPlaceholderText(tr("the base file with the patch applied"));
    f.lineEditDiffFileReference->setPlaceholderText(tr("the base file the patch applies to"));
    showPatchState(tr("Reading the patch '%1'...").arg(QFileInfo(m_patchPath).fileName()));
    // Returns before the patch is read; the outcome arrives in patchRead, and the Cancel button
    // shows until then.
    m_patchApplication.startReading(patchPath, log());
    f.pushButtonPatchCancel->show();
    return TrellanDocument::loadDocument(path);
}

// Called once reading has ended. A null patch means failure, with error as the fallback text;
// otherwise the document keeps the patch and releases it in the destructor or when another patch
// is loaded.
void DiffDocument::patchRead(Patch *patch, const QString &error)
{
    m_form->pushButtonPatchCancel->hide();
    const QString patchName = QFileInfo(m_patchPath).fileName();
    if (!patch) {
        showPatchState(tr("'%1' can't be read as a bsdiff patch: %2")
                           .arg(patchName, failureMessages().value(0, error)));
        return;
    }
    m_patch = patch;
    showPatchState(tr("The patch '%1' changes a base file. Choose the base file with Open on the left: the "
                      "right side then shows its bytes with the patch applied, the differences marked.")
                       .arg(patchName));
    // A base chosen while the patch was still being read could not be patched then, as applyPatch
    // returns without m_patch. It is made up for here.
    if (!m_referenceFile.filePath().isEmpty())
        applyPatch();
}

void DiffDocument::cancelPatch()
{
    // Asked before stop, because the text below depends on which kind of work was interrupted.
    const bool reading = m_patchApplication.isReading();
    if (!m_patchApplication.isRunning())
        return;
    m_patchApplication.stop();
    m_form->pushButtonPatchCancel->hide();
    const QString patchName = QFileInfo(m_patchPath).fileName();
    showPatchState(reading ? tr("Reading the patch '%1' was canceled.").arg(patchName)
                           : tr("Applying the patch '%1' to '%2' was canceled.")
                                 .arg(patchName, m_referenceFile.fileName()));
}

void DiffDocument::showPatchState(const QString &text)
{
    m_form->labelPatch->setText(text);
    m_form->labelPatch->show();
}

// Does nothing in an ordinary comparison, so loadSide and slotFileChanged can call it after each
// load of the left side. The result comes back through patchApplied.
void DiffDocument::applyPatch()
{
    if (!m_patch || !m_referenceArray)
        return;
    showPatchState(
        tr("Applying the patch '%1' to '%2'...").arg(QFileInfo(m_patchPath).fileName(), m_referenceFile.fileName()));
    if (m_patchApplication.start(m_patch, m_referenceArray))
        m_form->pushButtonPatchCancel->show();
}

void DiffDocument::patchApplied(bool succeeded, const QString &patchedFile, const QString &error)
{
    m_form->pushButtonPatchCancel->hide();
    const QString patchName = QFileInfo(m_patchPath).fileName();
    if (!succeeded) {
        showPatchState(
            tr("The patch '%1' could not be applied to '%2': %3").arg(patchName, m_referenceFile.fileName(), error));
        return;
    }
    // Filling the right array calls byteArrayChanged, and so starts the comparison of the base
    // with its patched form.
    const bool loaded = loadFileIntoByteArray(patchedFile, m_candidateArray);
    // The array reads the file through its own open handle: the name can go.
    QFile::remove(patchedFile);
    if (loaded)
        showPatchState(tr("Left: the base file '%1'. Right: its bytes with the patch '%2' applied.")
                           .arg(m_referenceFile.fileName(), patchName));
}

// The base class is given an empty path for the patch file, so that a save asks for a name instead
// of taking the patch's. What would follow from the path, the recent-files entry and the title, is
// therefore done here. Other paths pass through unchanged.
void DiffDocument::setWindowFilePath(const QString &filePath)
{
    if (!filePath.isEmpty() && !m_patchPath.isEmpty() && sameFile(filePath, m_patchPath)) {
        if (documentController())
            documentController()->addRecentFile(m_patchPath);
        TrellanDocument::setWindowFilePath(QString());
        setWindowTitle(QStringLiteral("%1[*] - Trellan").arg(QFileInfo(m_patchPath).fileName()));
        return;
    }
    TrellanDocument::setWindowFilePath(filePath);
}

QString DiffDocument::askSaveFileName()
{
    return QFileDialog::getSaveFileName(this, tr("Save diff..."), QString(), tr("All files (*)"));
}

QStringList DiffDocument::askOpenFileNames() { return QFileDialog::getOpenFileNames(this); }

// Whether the target is a file the comparison reads is judged by the file
// itself once the save has it open (sourceFiles), under any of its names.
QString DiffDocument::getSaveFileName(const QString &) { return askSaveFileName(); }

QString DiffDocument::savedOverSourceText(const QString &path) const
{
    return tr("'%1' is read by this comparison; the comparison is not saved over it.").arg(path);
}

// The files a save must not overwrite, given by device and inode so that a link or another
// spelling of the path is recognised too. A side without a watched or known file is left out.
QList<TrellanDocument::FileIdentity> DiffDocument::sourceFiles() const
{
    QList<FileIdentity> files;
    for (const DocumentFileWatch &watch : m_watch) {
        FileIdentity file;
        if (!watch.path().isEmpty() && watch.knownFile(&file.device, &file.inode))
            files << file;
    }
    if (m_patchFile.inode)
        files << m_patchFile;
    return files;
}

void DiffDocument::writeContents(Gio *stream, WriteDone done)
{
    // The Diff belongs to the thread while m_comparing is set, for a new layout as well as for a
    // comparison. done is called once on each path, with false when nothing usable was written.
    if (m_comparing || !m_diff) {
        TRACE_ERROR("The comparison is still running; it can be saved once it has finished");
        done(false);
        return;
    }
    RC rc = DiffExportToStream(m_diff, stream);
    if (rc)
        REPORT_RC(rc);
    done(!rc);
}

// ------------------------------------------------------------ the sides

void DiffDocument::loadReferenceFile(const QString &path) { loadSide(Reference, path); }

void DiffDocument::loadCandidateFile(const QString &path) { loadSide(Candidate, path); }

// Shows a file on one side. The path, the field and the watch are updated only after the bytes
// were loaded, so a failed load leaves the side with its former file.
void DiffDocument::loadSide(Side side, const QString &path)
{
    // A patch's right side holds what the patch makes of the base.
    if (m_patch && side == Candidate)
        return;
    QFileInfo &current = side == Reference ? m_referenceFile : m_candidateFile;
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return;
    // editingFinished also comes when the field merely loses the focus; without this test each
    // such moment would load the file and compare again.
    if (!current.filePath().isEmpty() && sameFile(current.filePath(), path))
        return;
    if (m_sideWait[side])
        m_sideWait[side]->drop(); // the side gets another file
    bool leased = false;
    if (!loadFileIntoByteArray(path, side == Reference ? m_referenceArray : m_candidateArray, &leased)) {
        // The file is under a lease and no message was shown. The same call is made again after
        // the wait; the side's path is still the old one, so the test for the same file does not
        // stop it.
        if (leased)
            waitForSide(side, path, [this, side, path] { loadSide(side, path); });
        return;
    }
    FileLineEdit *field = side == Reference ? m_form->lineEditDiffFileReference : m_form->lineEditDiffFileCandidate;
    {
        SignalBlocker blocker(field);
        field->setText(path);
    }
    current = QFileInfo(info.absoluteFilePath());
    m_watch[side].watch(info.absoluteFilePath());
    // A new base makes the patched right side out of date. Without a patch this does nothing.
    if (side == Reference)
        applyPatch();
}

// Replaces the array's contents by the file's bytes. A file that cannot be opened returns false
// after a message, except for a lease refusal when the caller passed leased: then the flag is set
// and the caller decides whether to wait.
bool DiffDocument::loadFileIntoByteArray(const QString &path, ByteArray *array, bool *leased)
{
    if (!array)
        return false;
    QOstrixString corePath(path);
    Stream file;
    RC rc = GioCreateFile(&file.stream);
    if (!rc)
        rc = GioOpen(file.stream, GIO_MODE_READ, corePath.coreString());
    if (rc && leased && LeaseWait::refused(path)) {
        *leased = true;
        return false;
    }
    if (rc) {
        QString reason = fileOpenError(path);
        if (reason.isEmpty())
            reason = resultText(rc);
        showOpenFailure(tr("Error opening file."), tr("Error opening file '%1': %2.").arg(path, reason));
        return false;
    }
    // Emptying and appending are separate changes. A comparison begun after the first is overtaken
    // by the one after the second, since slotDiffResults accepts the latest request alone.
    ByteStorage *storage = nullptr;
    rc = ByteStorageCreateFromFile(&storage, file.stream);
    if (!rc)
        rc = ByteArrayEmpty(array);
    if (!rc)
        rc = ByteArrayAppend(array, storage);
    if (rc)
        REPORT_RC(rc);
    release(storage, ByteStorageDestroy, "ByteStorage");
    return true;
}

// One wait for each side: an older one is dropped, or it would later load a file the user has
// moved on from.
void DiffDocument::waitForSide(Side side, const QString &path, std::function<void()> retry)
{
    if (m_sideWait[side])
        m_sideWait[side]->drop();
    m_sideWait[side] = LeaseWait::start(this, path, this, std::move(retry));
}

// The first chosen file goes to the side whose button was clicked, the second to the other side;
// further ones are ignored. With "a" and "b" chosen on the left, "b" is loaded on the right under
// m_suppress, and "a" on the left then starts a single comparison of both.
void DiffDocument::openClicked(Side side)
{
    const QStringList paths = askOpenFileNames();
    if (paths.isEmpty())
        return;
    // A patch's right side is no file: only the base is picked.
    if (paths.size() >= 2 && !m_patch) {
        QScopedValueRollback<bool> quiet(m_suppress, true);
        loadSide(side == Reference ? Candidate : Reference, paths.at(1));
    }
    loadSide(side, paths.at(0));
}

void DiffDocument::slotOpenReferenceFileClicked() { openClicked(Reference); }

void DiffDocument::slotOpenCandidateFileClicked() { openClicked(Candidate); }

void DiffDocument::slotReferenceFilePathChanged() { loadReferenceFile(m_form->lineEditDiffFileReference->text()); }

void DiffDocument::slotCandidateFilePathChanged() { loadCandidateFile(m_form->lineEditDiffFileCandidate->text()); }

// Reloads a side whose file changed on disk. It does not go through loadSide, which would return
// at once because the side already shows this path.
void DiffDocument::slotFileChanged(QString path)
{
    // A removed file stays shown as it was read: its bytes are still open.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    const auto readAgain = [this, path](Side side) {
        bool leased = false;
        if (loadFileIntoByteArray(path, side == Reference ? m_referenceArray : m_candidateArray, &leased)) {
            // The right side is derived from the base and has to be made again from the new bytes.
            if (side == Reference)
                applyPatch();
        } else if (leased) {
            // Tries the whole slot again after the wait, so a side that shows another file by then
            // is left alone.
            waitForSide(side, path, [this, path] { slotFileChanged(path); });
        }
    };
    if (!m_referenceFile.filePath().isEmpty() && sameFile(path, m_referenceFile.filePath()))
        readAgain(Reference);
    else if (!m_candidateFile.filePath().isEmpty() && sameFile(path, m_candidateFile.filePath()))
        readAgain(Candidate);
}

RC DiffDocument::byteArrayChanged(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION,
                                  const BYTEARRAYRANGE *)
{
    // The array calls both before and after a change; only afterwards are the new bytes there to
    // compare. The context is the document registered in createCoreObjects.
    if (!before)
        static_cast<DiffDocument *>(context)->restartDiff();
    return RC_SUCCESS;
}

// ------------------------------------------------------------ comparing

void DiffDocument::selectDiffAlgorithm(int diffAlgorithmIndex)
{
    const DIFF_ALGORITHM_INFO *table = nullptr;
    int32_t count = 0;
    // Leaves without a change when there is no Diff, the query fails, the index is out of range or
    // the algorithm is already in use. An empty combo box reports index -1, which is covered.
    if (!m_diff || DiffQueryAlgorithms(m_diff, &table, &count) || diffAlgorithmIndex < 0 ||
        diffAlgorithmIndex >= count || table[diffAlgorithmIndex].id == m_algorithm)
        return;
    {
        // Calls from code must show in the box too; its signal is blocked because it would call
        // this method again.
        SignalBlocker blocker(m_form->comboBoxAlgorithm);
        m_form->comboBoxAlgorithm->setCurrentIndex(diffAlgorithmIndex);
    }
    m_algorithm = table[diffAlgorithmIndex].id;
    TrellanPreferences::instance()->setDiffAlgorithm(QString::fromUtf8(table[diffAlgorithmIndex].name));
    if (!m_suppress)
        restartDiff();
}

// Adds or removes the map as a listener of the Diff. m_mapListening changes only when the call
// succeeded, so asking for the present state does nothing and a failed change can be tried again.
void DiffDocument::setMapListening(bool on)
{
    if (!m_diff || !m_lineMap || m_mapListening == on)
        return;
    RC rc = on ? DiffAddListener(m_diff, DiffLineMapDiffChanged, m_lineMap)
               : DiffRemoveListener(m_diff, DiffLineMapDiffChanged, m_lineMap);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_mapListening = on;
}

// Switches both views between the plain rows and those of the comparison. The producers are set
// before updateBytesPerLine, which looks at the one shown to decide where a new layout is made.
void DiffDocument::showProducers(bool comparison)
{
    for (int side = 0; side < 2; ++side) {
        LineProducer *wanted = comparison ? m_diffProducer[side] : m_plainProducer[side];
        if (m_core[side]->lineProducer() != wanted)
            m_core[side]->setLineProducer(wanted);
    }
    updateBytesPerLine();
    m_form->hexViewReference->update();
    m_form->hexViewCandidate->update();
}

void DiffDocument::restartDiff()
{
    if (m_suppress)
        return;
    // From here until the result the thread owns the Diff: the views leave
    // it and the map stops following it.
    showProducers(false);
    setMapListening(false);
    m_comparing = true;
    // A new comparison overtakes a layout still under way, so its result counts as a new one and
    // brings new statistics.
    m_layingOut = false;
    m_progressBar->setValue(0);
    m_progressBar->show();
    // A return of 0 is taken as no run: no result would come to clear the flag and hide the bar,
    // so both are done here.
    if (m_thread.startDiff(m_diff, m_algorithm, m_referenceArray, m_candidateArray, m_lineMap, viewBytesPerLine()) ==
        0) {
        m_comparing = false;
        m_progressBar->hide();
    }
}

void DiffDocument::slotDiffProgress(double progressPercent)
{
    // A report still in the queue when the result has been taken must not move the bar.
    if (m_comparing)
        m_progressBar->setValue(static_cast<int>(progressPercent));
}

// Takes the Diff and the map back from the thread, for a comparison and for a new layout alike.
void DiffDocument::slotDiffResults(bool failed, quint64 request)
{
    // Results of overtaken requests are dropped, and m_comparing stays set for the newer one that
    // is still running.
    if (!m_comparing || request != m_thread.latestRequest())
        return;
    m_comparing = false;
    // The same result laid out again is no new one.
    const bool laidOutAgain = m_layingOut;
    m_layingOut = false;
    m_progressBar->hide();
    setMapListening(true);
    if (failed) {
        showProducers(false);
        // A failed request may have no text, in which case nothing is logged and the views simply
        // stay on the plain rows.
        const QString failure = m_thread.failureOf(request);
        if (!failure.isEmpty())
            comparisonStopped(failure);
        return;
    }
    // The comparison producers take the width the thread laid the rows out
    // at and are shown; a width the views then fit otherwise lays them out
    // again (showProducers), measured as they will be shown.
    int32_t width = 0;
    // Taking over the map's width first keeps the rows the thread has just laid out. If the map
    // was laid out at 16 and the views now fit 24, showProducers asks for the 24 afterwards.
    RC rc = DiffLineMapQueryWidth(m_lineMap, &width);
    for (int side = 0; side < 2 && !rc && width > 0; ++side) {
        int32_t current = 0;
        rc = LineProducerQueryBytesPerLine(m_diffProducer[side], &current);
        if (!rc && current != width)
            rc = LineProducerSetBytesPerLine(m_diffProducer[side], width);
    }
    if (rc) {
        REPORT_RC(rc);
        showProducers(false);
        comparisonStopped(resultText(rc));
        return;
    }
    showProducers(true);
    // Another width changes neither the differences nor the statistics.
    if (laidOutAgain)
        return;
    ++m_appliedResults;
    showStatistics();
}

// The texts for the status bar labels, in label order. runTime is in milliseconds: 1234 is shown
// as "1.234 s".
QStringList DiffDocument::statisticsTexts(const DIFF_STATISTICS &s)
{
    return {QString::asprintf("Insertions: %lld  ", static_cast<long long>(s.insertions)),
            QString::asprintf("Deletions: %lld  ", static_cast<long long>(s.deletions)),
            QString::asprintf("Changes: %lld  ", static_cast<long long>(s.changes)),
            QString::asprintf("Matched bytes: %lld  ", static_cast<long long>(s.matchedBytes)),
            QString::asprintf("Unmatched bytes: %lld  ", static_cast<long long>(s.unmatchedBytes)),
            QString::asprintf("Time: %.3f s  ", s.runTime / 1000.0)};
}

void DiffDocument::showStatistics()
{
    const DIFF_STATISTICS *statistics = nullptr;
    // Without a Diff the missing object is reported as an invalid context and the labels keep
    // their text.
    RC rc = m_diff ? DiffQueryStatistics(m_diff, &statistics) : RC_INVALID_CONTEXT;
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    const QStringList texts = statisticsTexts(*statistics);
    for (int i = 0; i < m_statisticsLabels.size() && i < texts.size(); ++i)
        m_statisticsLabels.at(i)->setText(texts.at(i));
}

void DiffDocument::slotHexEditorSizeChanged(QSize) { updateBytesPerLine(); }

// Goes to the document's log as an error, without a message box to interrupt the user.
void DiffDocument::comparisonStopped(const QString &reason)
{
    LogSrcMessage(logSource(), 0, nullptr, "DIFF", 1, SEVERITY_ERROR, "%s",
                  tr("The comparison stopped: %1.").arg(reason).toUtf8().constData());
}

// The width both sides share, so that a row starts at the same offset left and right. A fixed
// width is taken from the first core; otherwise the smaller fit counts, so sides fitting 24 and 16
// both get 16. 0 means that the cores are not there yet.
int DiffDocument::viewBytesPerLine() const
{
    if (!m_core[0] || !m_core[1])
        return 0;
    if (m_core[0]->isBytesPerLineFixed())
        return m_core[0]->lineProducerBytesPerLine();
    return std::min(m_core[0]->fittingBytesPerLine(), m_core[1]->fittingBytesPerLine());
}

// Gives the producers the width the views call for. Returns false only when a producer refused it;
// a width below 1 is no failure, as there is nothing to lay out for yet.
bool DiffDocument::updateBytesPerLine()
{
    const int n = viewBytesPerLine();
    if (n < 1)
        return true;
    // The comparison producers rebuild the line map from the Diff: only
    // while no comparison runs, and for a comparison of many entries on the
    // comparison thread.
    int32_t width = 0, entries = 0;
    // True when the comparison is on show, needs another width and is too large to lay out here.
    // The order matters: m_comparing is tested first, so the map and the Diff are not asked while
    // the thread owns them. The queries return 0 on success, hence the negations. With 250,000
    // entries and a change from 16 to 24 the thread does it; with 5,000 it is done below.
    const bool elsewhere = !m_comparing && m_core[0]->lineProducer() == m_diffProducer[0] &&
                           !DiffLineMapQueryWidth(m_lineMap, &width) && width != n &&
                           !DiffQueryEntryCount(m_diff, &entries) && entries > kEntriesLaidOutHere;
    // The plain producers come first in the list, so 2 covers just these and 4 includes those of
    // the comparison.
    const int sets = m_comparing || elsewhere ? 2 : 4;
    LineProducer *producers[4] = {m_plainProducer[0], m_plainProducer[1], m_diffProducer[0], m_diffProducer[1]};
    for (int i = 0; i < sets; ++i) {
        if (!producers[i])
            continue;
        int32_t current = 0;
        RC rc = LineProducerQueryBytesPerLine(producers[i], &current);
        // A width that is already set is not set again, which for a comparison producer would mean
        // rebuilding the map for nothing.
        if (!rc && current != n)
            rc = LineProducerSetBytesPerLine(producers[i], n);
        if (rc) {
            REPORT_RC(rc);
            // The comparison's rows could not be laid out at this width:
            // the views show the files without it, and the user is told.
            if (i >= 2) {
                for (int side = 0; side < 2; ++side)
                    if (m_core[side]->lineProducer() != m_plainProducer[side])
                        m_core[side]->setLineProducer(m_plainProducer[side]);
                comparisonStopped(resultText(rc));
            }
            return false;
        }
    }
    if (elsewhere)
        layOutAgain(n);
    return true;
}

// Has the thread lay out the present result for another width; it comes back through
// slotDiffResults, where m_layingOut tells it from a new comparison.
void DiffDocument::layOutAgain(int width)
{
    // As for a comparison: the thread owns the Diff and the map until it
    // reports, and the views show the files meanwhile.
    m_comparing = true;
    m_layingOut = true;
    setMapListening(false);
    // Set directly: showProducers would call updateBytesPerLine, from which this call comes.
    for (int side = 0; side < 2; ++side)
        m_core[side]->setLineProducer(m_plainProducer[side]);
    m_progressBar->setValue(0);
    m_progressBar->show();
    // No run was started, so ownership comes back at once; the views go on showing the files
    // without the comparison.
    if (m_thread.startLayout(m_diff, m_lineMap, width) == 0) {
        m_comparing = false;
        m_layingOut = false;
        m_progressBar->hide();
        setMapListening(true);
    }
}

// Views and headers get the same font, so that the column titles stay above their columns.
void DiffDocument::slotFontChanged(QFont font)
{
    m_form->hexViewReference->setEditorFont(font);
    m_form->hexViewCandidate->setEditorFont(font);
    m_form->headerReference->setHeaderFont(font);
    m_form->headerCandidate->setHeaderFont(font);
}

// ---------------------------------------------------------------- factory

TrellanDocument *DiffDocumentFactory::create() { return new DiffDocument; }

// DiffDocument: the comparison window.  A reference file on the left and a
// candidate file on the right, each in a read-only hex view, scrolled
// together, with the differences marked once the comparison thread has
// finished.  Any change of either side, on disk too, runs the comparison
// again; a new request replaces the running one.  Saving writes the
// comparison as XML; a path ending in "bsdiff" is read as a patch, which the
// window holds and never writes over: its left side is the base file the
// user picks, its right side the bytes the patch makes of it.  The patch is
// read, and applied, away from the GUI thread, with its progress shown and
// a Cancel button beside it.
//
// While a comparison runs the views show their plain producers and nothing
// on the GUI thread reads the Diff or its line map: the map stops listening
// to the Diff for the run, and the comparison thread lays its rows out
// before it reports.  Results of requests that a later one overtook are not
// applied.
#ifndef TRELLAN_COMPARISON_DIFFDOCUMENT_H
#define TRELLAN_COMPARISON_DIFFDOCUMENT_H

#include "Application/DocumentFactory.h"
#include "Comparison/DiffThread.h"
#include "Comparison/PatchApplication.h"
#include "TrellanDocument/TrellanDocument.h"

#include "bytearray.h"
#include "lineproducer.h"
#include "qodiff.h"
#include "qodiffline.h"
#include "qopatch.h"

#include <QFileInfo>
#include <QStringList>

#include <memory>

class DiffDocumentForm;
class HexEditorCoreQT;
class LeaseWait;
class QLabel;
class QProgressBar;

class DiffDocument : public TrellanDocument {
    Q_OBJECT
public:
    explicit DiffDocument(QWidget *parent = nullptr);
    ~DiffDocument() override;

    // ---- TrellanDocument
    void closeFile() override {}
    bool loadDocument(HSTRING path) override;
    QString displayName() const override { return tr("Unsaved Diff"); }
    QList<QAction *> scriptActions() override { return {}; }
    QWidget *messagesFrame() override;
    // Asks for a path; refuses (with a warning, as a cancel) the patch and the
    // two files compared.
    QString getSaveFileName(const QString &startPath) override;
    QString fileTypeName() const override { return QStringLiteral("diff"); }
    // The last comparison as XML; refused while a comparison runs.
    void writeContents(Gio *stream, WriteDone done) override;
    // The two files compared, which it reads its bytes from.
    // The two files compared and the patch read: the comparison is never
    // saved over one of them.
    QList<FileIdentity> sourceFiles() const override;
    QString savedOverSourceText(const QString &path) const override;

    void loadReferenceFile(const QString &path);
    void loadCandidateFile(const QString &path);
    void restartDiff();
    // Sets the producers' bytes per line to what the views fit; false when
    // the comparison's rows could not be laid out (said in the messages).
    bool updateBytesPerLine();
    // The bytes per row the two views fit (0: none yet).
    int viewBytesPerLine() const;
    // Has the comparison thread lay the shown comparison's rows out again.
    void layOutAgain(int width);
    void showStatistics();

    // The six status texts of a comparison's statistics, in their order.
    static QStringList statisticsTexts(const DIFF_STATISTICS &statistics);

    DiffDocumentForm *form() const { return m_form.get(); }
    DiffThread *diffThread() { return &m_thread; }
    Diff *diff() const { return m_diff; }
    DiffLineMap *lineMap() const { return m_lineMap; }
    ByteArray *referenceArray() const { return m_referenceArray; }
    ByteArray *candidateArray() const { return m_candidateArray; }
    LineProducer *comparisonProducer(int side) const { return m_diffProducer[side]; }
    LineProducer *plainProducer(int side) const { return m_plainProducer[side]; }
    Patch *patch() const { return m_patch; }
    // A patch's window: the base file the user picks on the left, the bytes
    // the patch makes of it on the right.
    PatchApplication *patchApplication() { return &m_patchApplication; }
    QString referenceFile() const { return m_referenceFile.filePath(); }
    QString candidateFile() const { return m_candidateFile.filePath(); }
    int algorithm() const { return m_algorithm; }
    // A comparison was asked for and its result has not arrived yet.
    bool isComparing() const { return m_comparing; }
    // Results applied to the views so far (one laid out again for a new
    // width counts once).
    int appliedResults() const { return m_appliedResults; }
    QList<QLabel *> statisticsLabels() const { return m_statisticsLabels; }
    QProgressBar *progressBar() const { return m_progressBar; }
    // The watch on a side's file (0: left, 1: right).
    DocumentFileWatch *sideWatch(int side) { return &m_watch[side]; }

public slots:
    void setWindowFilePath(const QString &filePath) override;
    void slotReferenceFilePathChanged();
    void slotCandidateFilePathChanged();
    void slotOpenReferenceFileClicked();
    void slotOpenCandidateFileClicked();
    void slotHexEditorSizeChanged(QSize size);
    void slotFontChanged(QFont font);
    void slotDiffProgress(double progressPercent);
    void slotDiffResults(bool failed, quint64 request);
    void selectDiffAlgorithm(int diffAlgorithmIndex);
    void slotFileChanged(QString path);

protected:
    // The dialogs, apart so that tests can answer them.
    virtual QStringList askOpenFileNames();
    virtual QString askSaveFileName();

private:
    enum Side { Reference = 0, Candidate = 1 };
    void createCoreObjects();
    void connectPreferences();
    void loadSide(Side side, const QString &path);
    // False when the file could not be read (said in a box), or, with
    // *leased, because another program holds it by a lease (said nowhere).
    bool loadFileIntoByteArray(const QString &path, ByteArray *array, bool *leased = nullptr);
    // Waits for the program that holds the side's file (LeaseWait), then
    // retries; a later load of the side ends the wait.
    void waitForSide(Side side, const QString &path, std::function<void()> retry);
    void openClicked(Side side);
    void showProducers(bool comparison);
    void showPatchState(const QString &text);
    void applyPatch();
    void patchRead(Patch *patch, const QString &error);
    void cancelPatch();
    void patchApplied(bool succeeded, const QString &patchedFile, const QString &error);
    void setMapListening(bool on);
    // Says in the message pane why no comparison is shown.
    void comparisonStopped(const QString &reason);
    static RC byteArrayChanged(ByteArray *array, void *context, bool before, BYTEARRAY_CHANGE change,
                               BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);

    std::unique_ptr<DiffDocumentForm> m_form;
    HexEditorCoreQT *m_core[2] = {nullptr, nullptr};
    DiffThread m_thread;
    QFileInfo m_referenceFile;
    QFileInfo m_candidateFile;
    DocumentFileWatch m_watch[2];
    QPointer<LeaseWait> m_sideWait[2];
    Patch *m_patch = nullptr;
    QString m_patchPath;
    FileIdentity m_patchFile;
    PatchApplication m_patchApplication;
    ByteArray *m_referenceArray = nullptr;
    ByteArray *m_candidateArray = nullptr;
    LineProducer *m_plainProducer[2] = {nullptr, nullptr};
    LineProducer *m_diffProducer[2] = {nullptr, nullptr};
    Diff *m_diff = nullptr;
    DiffLineMap *m_lineMap = nullptr;
    bool m_mapListening = true;
    int m_algorithm = 0;
    bool m_suppress = true;
    bool m_comparing = false;
    bool m_layingOut = false; // the thread lays the shown result out again
    int m_appliedResults = 0;
    QList<QLabel *> m_statisticsLabels;
    QProgressBar *m_progressBar = nullptr;
};

class DiffDocumentFactory : public DocumentFactory {
public:
    TrellanDocument *create() override;
};

#endif

/*
 * Offers a grammar for a binary document by file name extension, and applies or downloads the one
 * the user accepts. In suggest, inputFor gathers the open, installed and catalogue grammars,
 * decide picks from them without touching any window, and the switch on the result asks and acts.
 * grammarOpened goes the other way, offering one newly opened grammar to one document. Both mark
 * the document in a shared set while they work, so a suggestion does not start another for the
 * same document. Questions run an event loop, so pointers to documents are checked again after
 * each one.
 */
#include "Application/GrammarSuggester.h"

#include "Application/DocumentController.h"
#include "Application/GrammarExtensions.h"
#include "Application/GrammarManager.h"
#include "Helpers/QOstrixString.h"
#include "Preferences/TrellanPreferences.h"
#include "TrellanDocument/DocumentRoles.h"
#include "TrellanDocument/TrellanDocument.h"

#include "rc.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QSet>

namespace {

QSet<const TrellanDocument *> &suggesting()
{
    // One set for the whole program, shared by all suggesters. The pointers are only compared, not
    // followed, so an entry may outlast its document until its scope ends.
    static QSet<const TrellanDocument *> documents;
    return documents;
}

// Marks a document as being asked, so that a grammar opened meanwhile (by
// this very suggestion, say) is not offered to it a second time.
class SuggestingScope
{
public:
    // The set does not count, so a second scope for the same document would clear the mark of the
    // first when it ends. Callers therefore test isSuggesting before making one.
    explicit SuggestingScope(const TrellanDocument *document) : m_document(document)
    {
        suggesting().insert(document);
    }
    ~SuggestingScope() { suggesting().remove(m_document); }
    // A copy would remove the mark when it is destroyed, while the question may still be open.
    SuggestingScope(const SuggestingScope &) = delete;
    SuggestingScope &operator=(const SuggestingScope &) = delete;

private:
    const TrellanDocument *m_document;
};

// The grammar's extension list; false (reported) when it cannot be had.
bool grammarExtensions(HGRAMMAR grammar, QString *extensions)
{
    // Stays null for a grammar that lists no extensions; that counts as success with an empty
    // list, not as a failure.
    HSTRING text = nullptr;
    RC rc = GrammarQueryFileExtension(grammar, &text);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    *extensions = text ? QOstrixString(text).text() : QString();
    return true;
}

// A null document gives a null grammar too, since the cast passes null through, so results of a
// lookup can be handed in unchecked.
HGRAMMAR grammarOf(TrellanDocument *document)
{
    auto *role = dynamic_cast<GrammarDocumentRole *>(document);
    return role ? role->grammar() : nullptr;
}

// A question over its document's window that names what it offers.
QMessageBox::StandardButton askAbout(QWidget *parent, const QString &title, const QString &question,
                                     const QString &offered, QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No,
                    parent ? parent->window() : nullptr);
    box.setInformativeText(offered);
    box.setDefaultButton(defaultButton);
    // exec returns only when the box is closed and handles other events meanwhile, so documents
    // and grammars known before the call may be gone after it.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

GrammarSuggester::GrammarSuggester(DocumentController *controller) : m_controller(controller) {}

bool GrammarSuggester::extensionMatches(const QString &extension, const QString &extensionList)
{
    return GrammarExtensions::matches(extension, extensionList);
}

bool GrammarSuggester::isSuggesting(const TrellanDocument *document) { return suggesting().contains(document); }

// Open grammars win over installed ones, and those over the catalogue. All matching open grammars
// are returned, but only the first match of the other two lists.
Suggestion GrammarSuggester::decide(const SuggestionInput &input)
{
    Suggestion suggestion;
    // Only the part after the last dot counts: "data.tar.gz" gives "gz", and a name without a dot
    // gives an empty extension.
    const QString extension = QFileInfo(input.fileName).suffix();
    QStringList seen;
    for (int i = 0; i < input.opened.size(); ++i) {
        const SuggestionCandidate &candidate = input.opened.at(i);
        if (!extensionMatches(extension, candidate.extensions))
            continue;
        // One grammar is offered once, however many windows show it.
        if (!candidate.id.isEmpty() && seen.contains(candidate.id))
            continue;
        seen << candidate.id;
        // The index is the position in input.opened, not among the matches. With three matching
        // candidates whose ids are A, A, B, the result is 0 and 2.
        suggestion.opened << i;
    }
    if (!suggestion.opened.isEmpty()) {
        suggestion.source = Suggestion::Opened;
        return suggestion;
    }
    // A file without an extension is offered an open grammar only: the
    // library and the catalogue are looked up by extension.
    if (extension.isEmpty())
        return suggestion;
    for (const SuggestionCandidate &candidate : input.installed)
        if (extensionMatches(extension, candidate.extensions)) {
            suggestion.source = Suggestion::Installed;
            suggestion.installed = candidate.id;
            suggestion.name = candidate.name;
            return suggestion;
        }
    if (!input.showRemote)
        return suggestion;
    for (const SuggestionCandidate &candidate : input.remote)
        if (extensionMatches(extension, candidate.extensions)) {
            suggestion.source = Suggestion::Remote;
            // For catalogue candidates the id is the address as text; for installed ones it is the
            // file path.
            suggestion.remote = QUrl(candidate.id);
            suggestion.name = candidate.name;
            return suggestion;
        }
    return suggestion;
}

SuggestionInput GrammarSuggester::inputFor(TrellanDocument *document) const
{
    return inputFor(document, nullptr);
}

// When opened is given, it gets one pointer for each entry of input.opened in the same order, so
// that an index from decide finds its document.
SuggestionInput GrammarSuggester::inputFor(TrellanDocument *document, QList<QPointer<TrellanDocument>> *opened) const
{
    SuggestionInput input;
    input.fileName = document->filePath();
    // The remote list below is filled whatever this says; decide leaves it unread when the setting
    // is off.
    input.showRemote = TrellanPreferences::instance()->showGrammarsAvailableOnTheWebsite();
    if (m_controller) {
        for (TrellanDocument *grammarDocument : m_controller->grammarDocuments()) {
            const HGRAMMAR grammar = grammarOf(grammarDocument);
            SuggestionCandidate candidate;
            if (!grammar || !grammarExtensions(grammar, &candidate.extensions))
                continue;
            candidate.name = DocumentController::grammarName(grammar);
            // An unsaved grammar has no path, so its handle in hexadecimal serves as the id:
            // 0x1f40 gives "grammar@1f40". Left empty, the id would escape the duplicate check in
            // decide.
            candidate.id = grammarDocument->filePath().isEmpty()
                               ? QStringLiteral("grammar@%1").arg(quintptr(grammar), 0, 16)
                               : grammarDocument->filePath();
            input.opened << candidate;
            // Must stay paired with the append above: a grammar skipped earlier in the loop is
            // missing from both lists, which keeps their indexes equal.
            if (opened)
                opened->append(grammarDocument);
        }
    }
    GrammarManager *library = GrammarManager::instance();
    for (const InstalledGrammar &installed : library->installedGrammars())
        input.installed << SuggestionCandidate{installed.path, installed.extensions, installed.name};
    for (const CatalogueGrammar &offered : library->catalogueGrammars())
        input.remote << SuggestionCandidate{offered.url.toString(), offered.extensions.join(QLatin1Char(',')),
                                            offered.name};
    return input;
}

QString GrammarSuggester::describeGrammar(const QString &name, const QString &file)
{
    if (file.isEmpty())
        return QObject::tr("\"%1\" (not saved yet)").arg(name);
    // Both texts go in with one arg call, so a "%2" inside a grammar's name is not taken for the
    // place of the file.
    return QObject::tr("\"%1\" from %2").arg(name, file);
}

bool GrammarSuggester::askApplyGrammar(QWidget *parent, const QString &question, const QString &offered)
{
    // This setting covers applying only. The download question calls askAbout directly and is
    // asked regardless.
    if (TrellanPreferences::instance()->applyGrammarsWithoutAsking())
        return true;
    return askAbout(parent, QObject::tr("Apply grammar?"), question, offered, QMessageBox::Yes) == QMessageBox::Yes;
}

void GrammarSuggester::suggest(TrellanDocument *document)
{
    if (!document || !TrellanPreferences::instance()->suggestGrammars() || isSuggesting(document))
        return;
    if (!dynamic_cast<BinaryDocumentRole *>(document))
        return;
    // Lasts until suggest returns, so it also covers opening an installed grammar below;
    // grammarOpened returns at once for this document meanwhile.
    SuggestingScope scope(document);
    QPointer<TrellanDocument> target(document);
    // Documents may close while a question is open: every pointer is checked after one.
    QList<QPointer<TrellanDocument>> grammarDocuments;
    const Suggestion suggestion = decide(inputFor(document, &grammarDocuments));

    switch (suggestion.source) {
    case Suggestion::None:
        return;
    case Suggestion::Opened:
        // The first grammar the user accepts is applied; the others are not offered then.
        for (int index : suggestion.opened) {
            // A grammar closed during an earlier question reads as null here and is passed over.
            QPointer<TrellanDocument> grammarDocument = grammarDocuments.value(index);
            if (!grammarDocument)
                continue;
            const QString offered = describeGrammar(DocumentController::grammarName(grammarOf(grammarDocument)),
                                                    QDir::toNativeSeparators(grammarDocument->filePath()));
            const bool yes = askApplyGrammar(target, QObject::tr("Apply opened grammar?"), offered);
            if (!target)
                return;
            // The grammar is fetched again because its document may have closed during the
            // question. A no, or a grammar now gone, moves on to the next candidate.
            if (yes && grammarDocument && grammarOf(grammarDocument)) {
                dynamic_cast<BinaryDocumentRole *>(target.data())->setGrammar(grammarOf(grammarDocument));
                return;
            }
        }
        return;
    case Suggestion::Installed: {
        const bool yes =
            askApplyGrammar(target, QObject::tr("Apply installed grammar?"),
                            describeGrammar(suggestion.name, QDir::toNativeSeparators(suggestion.installed)));
        if (!yes || !target || !m_controller)
            return;
        TrellanDocument *grammarDocument = m_controller->findOrOpenGrammarDocument(suggestion.installed);
        // The target is tested once more after the open, and a grammar document that could not be
        // had yields a null grammar, which leaves the target unchanged.
        if (target && grammarOf(grammarDocument))
            dynamic_cast<BinaryDocumentRole *>(target.data())->setGrammar(grammarOf(grammarDocument));
        return;
    }
    case Suggestion::Remote: {
        // NoButton preselects no answer, unlike the apply questions, where Yes is the default.
        const QMessageBox::StandardButton answer =
            askAbout(target, QObject::tr("Download grammar?"),
                     QObject::tr("There's a grammar available for this document. Do you want to download it now?"),
                     describeGrammar(suggestion.name, suggestion.remote.toDisplayString()), QMessageBox::NoButton);
        if (answer != QMessageBox::Yes)
            return;
        // Installed, not applied; a failure is told here, where the user asked.
        const QUrl url = suggestion.remote;
        // The callback may run long after suggest has returned, so it holds its own copies of the
        // address and the guarded pointer. If the document has closed by then, the warning appears
        // without a parent.
        GrammarManager::instance()->downloadGrammar(url, [target, url](bool succeeded, const QString &reason) {
            if (!succeeded)
                QMessageBox::warning(target, QObject::tr("Download failed"),
                                     QObject::tr("Grammar couldn't be downloaded from %1: %2")
                                         .arg(url.toDisplayString(), reason));
        });
        return;
    }
    }
}

void GrammarSuggester::grammarOpened(TrellanDocument *document, HGRAMMAR grammar)
{
    if (!document || !grammar || !TrellanPreferences::instance()->suggestGrammars() || isSuggesting(document))
        return;
    auto *binary = dynamic_cast<BinaryDocumentRole *>(document);
    // A document that already has a grammar keeps it and is not asked.
    if (!binary || binary->grammar())
        return;
    QString extensions;
    if (!grammarExtensions(grammar, &extensions) || !extensionMatches(document->fileSuffix(), extensions))
        return;
    SuggestingScope scope(document);
    QPointer<TrellanDocument> target(document);
    // Stays empty when no listed document holds the grammar or its document is unsaved; the
    // question then says "not saved yet".
    QString file;
    if (m_controller)
        for (TrellanDocument *grammarDocument : m_controller->grammarDocuments())
            if (grammarOf(grammarDocument) == grammar)
                file = QDir::toNativeSeparators(grammarDocument->filePath());
    // The order of the operands matters: target is read after the question, when the document may
    // have closed.
    if (askApplyGrammar(target, QObject::tr("Apply opened grammar?"),
                        describeGrammar(DocumentController::grammarName(grammar), file)) &&
        target)
        dynamic_cast<BinaryDocumentRole *>(target.data())->setGrammar(grammar);
}

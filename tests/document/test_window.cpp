// The binary document's window: the menu bar every document shares and the
// binary document's entries in it, the toolbar, the encoding box, the
// selections table, the fill dialog, the go-to field, empty files, the watch
// on the file, a file that cannot be opened, and what the hex view draws.
#include "DocumentTestSupport.h"

#include "Helpers/QOstrixString.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"
#include "LogModel/LogView.h"
#include "LogModel/LogViewWindow.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/FillSelectionDialog.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/SelectionsTableWidget.h"
#include "TrellanDocument/DocumentFileWatch.h"
#include "TrellanDocument/FileNoticeBar.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include "structure.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QUndoStack>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The numbers of this process's inotify watches on the inode, from
// /proc/self/fdinfo: a watch made again gets a new number.
QStringList inotifyWatchesOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    const QString inode = QStringLiteral("ino:%1").arg(quint64(status.st_ino), 0, 16);
    QStringList watches;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fdinfo")).entryList(QDir::Files);
    for (const QString &fd : fds) {
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            const QStringList words = QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.size() > 2 && words.at(0) == QLatin1String("inotify") && words.contains(inode))
                watches << fd + QLatin1Char('/') + words.at(1);
        }
    }
    watches.sort();
    return watches;
}

QStringList texts(const QList<QAction *> &actions, bool visibleOnly = true)
{
    QStringList list;
    for (QAction *action : actions)
        if (!visibleOnly || action->isVisible())
            list << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return list;
}

QByteArray letters(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>('A' + i % 26));
    return bytes;
}

// Chooses an entry of the next popup menu once it is up.
void chooseInNextPopup(const QString &text)
{
    QTimer::singleShot(50, [text] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions())
            if (action->text() == text) {
                action->trigger();
                menu->close();
                return;
            }
        menu->close();
    });
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void menuBar();
    void binaryDocumentMenus();
    void scriptMenuRebuiltEachTime();
    void grammarScriptsInTheMenus();
    void grammarLetGoOfWhileItsEntriesShow();
    void applicationCommands();
    void toolbar();
    void encodingBox_data();
    void encodingBox();
    void splitterFollowsBytesPerLine();
    void selectionsTableFormats_data();
    void selectionsTableFormats();
    void selectionsTableEditing();
    void selectionsTableContextMenu();
    void fillDialog();
    void gotoField();
    void gotoFieldHandsTheKeysBack();
    void emptyFiles();
    void fileChangedOnDisk();
    void fileRemovedOnDisk();
    void filesBesideItLeaveTheWatchAlone();
    void fileThatCannotBeOpened_data();
    void fileThatCannotBeOpened();
    void hexViewDrawsTheBytes();
    void shortcutsFromTheHexView();
    void altKeysOpenMenusAndTypeNothing();
    void droppedFilesAskTheApplication();

private:
    TestDocument *openLetters(int size = 1000);
    QorHexEditor *focusedHexView();
    TestDocument *m_document = nullptr;
    QString m_path;
};

void WindowTest::init()
{
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::NoButton);
    TrellanPreferences::instance()->setCurrentEncoding(QStringLiteral("ISO-8859-1"));
}

void WindowTest::cleanup()
{
    discard(m_document);
    m_document = nullptr;
}

TestDocument *WindowTest::openLetters(int size)
{
    static int round = 0;
    m_path = TestEnvironment::path(QStringLiteral("letters%1.bin").arg(++round));
    writeFile(m_path, letters(size));
    m_document = openTestDocument(m_path);
    return m_document;
}

// The document's hex view with the keyboard focus in the active window, as
// keys reach it; none when the window cannot be made active.
QorHexEditor *WindowTest::focusedHexView()
{
    m_document->activateWindow();
    if (!QTest::qWaitForWindowActive(m_document))
        return nullptr;
    m_document->hexView()->setFocus();
    return m_document->hexView();
}

void WindowTest::menuBar()
{
    QVERIFY(openLetters());
    TrellanDocumentForm *menus = m_document->menuForm();
    QCOMPARE(texts(menus->menuBar->actions()),
             (QStringList{"&File", "&Edit", "&View", "&Grammar", "&Script", "&Window", "&Help"}));
    QCOMPARE(texts(menus->menuFile->actions()),
             (QStringList{"New Grammar", "New File", "New Diff", "Open...", "Open recent", "Open installed", "Close",
                          "-", "Save", "Save As...", "Revert to", "Export", "-"}));
    QCOMPARE(texts(menus->menuView->actions()),
             (QStringList{"Hide Toolbar", "Customize Toolbar...", "-", "Show Messages", "-", "-",
                          "Connect Results to Hex View"}));
    QCOMPARE(texts(menus->menuGrammar->actions()), (QStringList{"Download", "-", "-", "The Grammar Page..."}));
    QCOMPARE(texts(menus->menuHelp->actions()), (QStringList{"About Trellan...", "Check for Updates...", "Q and A...",
                                                             "Report Bug...", "Tutorials...", "Web Site..."}));
    QCOMPARE(menus->actionNew_grammar->shortcut(), QKeySequence(QStringLiteral("Ctrl+N")));
    QCOMPARE(menus->actionSave_As->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    QCOMPARE(menus->actionAbout->menuRole(), QAction::AboutRole);
    // Show Messages toggles the pane and says which way it goes.
    menus->actionShow_Messages->trigger();
    QVERIFY(m_document->messagesShown());
    QCOMPARE(menus->actionShow_Messages->text(), QStringLiteral("Hide messages"));
    menus->actionShow_Messages->trigger();
    QVERIFY(!m_document->messagesShown());
    QCOMPARE(menus->actionShow_Messages->text(), QStringLiteral("Show messages"));
    // Shown in a window of their own, the messages leave the frame hidden.
    TrellanPreferences::instance()->setMsgShowIn(2);
    menus->actionShow_Messages->trigger();
    QVERIFY(m_document->logView()->window() && m_document->logView()->window()->isVisible());
    QVERIFY(!m_document->messagesFrame()->isVisible());
    menus->actionShow_Messages->trigger();
    QVERIFY(!m_document->logView()->window()->isVisible());
    TrellanPreferences::instance()->setMsgShowIn(0);
}

void WindowTest::binaryDocumentMenus()
{
    QVERIFY(openLetters());
    TrellanDocumentForm *menus = m_document->menuForm();
    QCOMPARE(texts(menus->menuEdit->actions()),
             (QStringList{"Redo", "Undo", "-", "Cut", "Copy", "Paste", "Delete", "Select All", "-", "Insert mode", "-",
                          "Find", "Preferences"}));
    const QList<QAction *> window = menus->menuWindow->actions();
    QCOMPARE(texts(window), (QStringList{"Minimize", "-", "Show Welcome Panel", "-", "Show Data Panel",
                                         "Show Histogram", "Show Codepage Comparison", "Show Checksums", "-"}));
    for (QAction *action : window)
        if (action->text().startsWith(QLatin1String("Show ")))
            QVERIFY(action->isEnabled());
    ReferenceDocumentForm *form = m_document->form();
    QCOMPARE(form->actionInsert_mode->shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
    QVERIFY(form->actionInsert_mode->isCheckable());
    form->actionInsert_mode->trigger();
    QVERIFY(m_document->selectionManager()->isInsertMode());
    QVERIFY(form->actionInsert_mode->isChecked());
    form->actionInsert_mode->trigger();
    QVERIFY(!form->actionInsert_mode->isChecked());
    // Select All selects every byte.
    form->actionSelect_All->trigger();
    Selection *all = m_document->selectionManager()->currentSelection();
    QVERIFY(all);
    QCOMPARE(all->start(), qint64(0));
    QCOMPARE(all->length(), qint64(1000));
    // The View menu names the link between hex view and results by its state.
    TrellanPreferences::instance()->setHexViewConnectedToResults(true);
    emit menus->menuView->aboutToShow();
    QCOMPARE(form->actionConnect_Results_to_Hex_View->text(), QStringLiteral("Disconnect Results from Hex View"));
    form->actionConnect_Results_to_Hex_View->trigger();
    QVERIFY(!TrellanPreferences::instance()->hexViewConnectedToResults());
    emit menus->menuView->aboutToShow();
    QCOMPARE(form->actionConnect_Results_to_Hex_View->text(), QStringLiteral("Connect Results to Hex View"));
    // Ctrl+W does not close a binary document.
    QTest::keyClick(m_document, Qt::Key_W, Qt::ControlModifier);
    QVERIFY(m_document->isVisible());
}

void WindowTest::scriptMenuRebuiltEachTime()
{
    QVERIFY(openLetters());
    QMenu *script = m_document->menuForm()->menuScript;
    for (int round = 0; round < 2; ++round) {
        emit script->aboutToShow();
        QCOMPARE(texts(script->actions()), (QStringList{"Script Editor", "Open Script Page..."}));
    }
}

namespace {

// Stands for a script's compiled code: counts the script's release.
RC noteScriptFreed(void *freed)
{
    ++*static_cast<int *>(freed);
    return RC_SUCCESS;
}

// Adds a script of the name and type to the grammar, which then holds the
// only reference to it.  With freed, the script's compiled code counts there
// the script's release.
bool addScript(HGRAMMAR grammar, const char *name, SCRIPT_TYPE type, HSCRIPT *added = nullptr, int *freed = nullptr)
{
    HSCRIPT script = nullptr;
    if (ScriptCreate(&script) != 0)
        return false;
    QOstrixString text(QString::fromLatin1(name));
    const bool made = ScriptSetName(script, text.coreString()) == 0 && ScriptSetType(script, type) == 0 &&
                      (!freed || ScriptSetCompiledCode(script, freed, noteScriptFreed) == 0) &&
                      GrammarAddScript(grammar, script) == 0;
    ScriptDestroy(script);
    if (added)
        *added = script;
    return made;
}

} // namespace

// A grammar's scripts: its Selection, File and Generic scripts in the Script
// menu (each once, however often the menu opens), its Process Results
// scripts in the toolbar box.
void WindowTest::grammarScriptsInTheMenus()
{
    QVERIFY(openLetters());
    HGRAMMAR grammar = nullptr;
    QCOMPARE(GrammarCreate(&grammar, nullptr), 0);
    const struct {
        const char *name;
        SCRIPT_TYPE type;
    } scripts[] = {{"Generic one", SCRIPT_TYPE_GENERIC},
                   {"On the selection", SCRIPT_TYPE_SELECTION},
                   {"On the file", SCRIPT_TYPE_FILE},
                   {"Sum the results", SCRIPT_TYPE_PROCESS_RESULTS}};
    for (const auto &entry : scripts)
        QVERIFY(addScript(grammar, entry.name, entry.type));
    m_document->setGrammar(grammar);
    QCOMPARE(m_document->grammar(), grammar);
    QMenu *menu = m_document->menuForm()->menuScript;
    for (int round = 0; round < 2; ++round) {
        emit menu->aboutToShow();
        QCOMPARE(texts(menu->actions()), (QStringList{"On the selection", "On the file", "Generic one", "-",
                                                      "Script Editor", "Open Script Page..."}));
    }
    ReferenceDocumentForm *form = m_document->form();
    QComboBox *box = form->comboBoxResultsScript;
    QCOMPARE(box->count(), 5);
    QCOMPARE(box->itemText(2), QStringLiteral("Create script..."));
    QCOMPARE(box->itemText(4), QStringLiteral("Sum the results"));
    box->setCurrentIndex(4);
    QVERIFY(form->actionProcessResults->isEnabled());
    QSignalSpy editor(m_document, &TrellanDocument::sigShowScriptEditor);
    QSignalSpy create(m_document, &ReferenceDocument::sigCreateResultsScript);
    box->setCurrentIndex(2);
    QCOMPARE(editor.count(), 1);
    QCOMPARE(create.count(), 1);
    QCOMPARE(box->currentIndex(), 0);
    QVERIFY(!form->actionProcessResults->isEnabled());
    // None again: the grammar is let go of, its scripts leave the menus.
    m_document->setGrammar(nullptr);
    QCOMPARE(m_document->grammar(), HGRAMMAR(nullptr));
    emit menu->aboutToShow();
    QCOMPARE(texts(menu->actions()), (QStringList{"Script Editor", "Open Script Page..."}));
    GrammarDestroy(grammar);
}

// Scripts that their grammar lets go of while their entries show (the
// Script menu, the results-script box): each entry holds its script, so
// choosing it later never reaches a freed script; the scripts go with the
// last entries.
void WindowTest::grammarLetGoOfWhileItsEntriesShow()
{
    QVERIFY(openLetters());
    HGRAMMAR grammar = nullptr;
    QCOMPARE(GrammarCreate(&grammar, nullptr), 0);
    const struct {
        const char *name;
        SCRIPT_TYPE type;
    } scripts[] = {{"On the file", SCRIPT_TYPE_FILE}, {"Sum the results", SCRIPT_TYPE_PROCESS_RESULTS}};
    HSCRIPT listed[2] = {};
    int freed[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        QVERIFY(addScript(grammar, scripts[i].name, scripts[i].type, &listed[i], &freed[i]));
    // A start structure that maps, so that the window keeps the grammar
    // after its run; the box is filled anew when the run ends, so the
    // choice below comes after that.
    HSTRUCTURE start = nullptr;
    QCOMPARE(StructureCreate(&start, grammar), 0);
    QCOMPARE(GrammarAddNode(grammar, start), 0);
    QCOMPARE(GrammarSetStartNode(grammar, start), 0);
    StructureDestroy(start);
    m_document->setGrammar(grammar);
    QTRY_VERIFY(!m_document->mappingThread()->isBusy() && m_document->results());
    QCoreApplication::processEvents();
    QMenu *menu = m_document->menuForm()->menuScript;
    emit menu->aboutToShow();
    QAction *onTheFile = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QLatin1String("On the file"))
            onTheFile = action;
    QVERIFY(onTheFile);
    QComboBox *box = m_document->form()->comboBoxResultsScript;
    QCOMPARE(box->itemText(4), QStringLiteral("Sum the results"));
    box->setCurrentIndex(4);
    // The grammar lets go of both while the menu and the box offer them.
    for (HSCRIPT script : listed)
        QCOMPARE(GrammarRemoveScript(grammar, script), 0);
    QCoreApplication::processEvents();
    QCOMPARE(box->currentText(), QStringLiteral("Sum the results"));
    QCOMPARE(freed[0], 0);
    QCOMPARE(freed[1], 0);
    // Chosen now, the entries reach their own scripts (which, belonging to
    // no grammar of the window nor to the user, do not run).
    onTheFile->trigger();
    m_document->form()->actionProcessResults->trigger();
    QCoreApplication::processEvents();
    // The box filled anew, and the entries made for the next show of the
    // menu, let go of them.
    m_document->setGrammar(nullptr);
    QCOMPARE(freed[1], 1);
    emit menu->aboutToShow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(freed[0], 1);
    GrammarDestroy(grammar);
}

void WindowTest::applicationCommands()
{
    QVERIFY(openLetters());
    QSignalSpy spy(m_document, &TrellanDocument::sigApplicationDelegate);
    TrellanDocumentForm *menus = m_document->menuForm();
    menus->actionPreferences->trigger();
    menus->actionAbout->trigger();
    menus->actionShow_Welcome_Panel->trigger();
    QCOMPARE(spy.count(), 3);
    const int kinds[] = {DocumentDelegate::ShowPreferences, DocumentDelegate::ShowAbout, DocumentDelegate::ShowWelcome};
    for (int i = 0; i < 3; ++i) {
        auto delegate = spy.at(i).at(0).value<QSharedPointer<DocumentDelegate>>();
        QCOMPARE(delegate->kind, kinds[i]);
        QCOMPARE(delegate->document, i == 0 ? static_cast<TrellanDocument *>(m_document) : nullptr);
    }
    QSignalSpy grammar(m_document, &TrellanDocument::sigNewGrammar);
    QSignalSpy editor(m_document, &TrellanDocument::sigShowScriptEditor);
    menus->actionNew_grammar->trigger();
    menus->actionScript_Editor->trigger();
    QCOMPARE(grammar.count(), 1);
    QCOMPARE(editor.count(), 1);
}

void WindowTest::toolbar()
{
    QVERIFY(openLetters());
    ReferenceDocumentForm *form = m_document->form();
    QStringList order;
    for (QAction *action : form->toolBar->actions()) {
        QWidget *widget = form->toolBar->widgetForAction(action);
        order << (widget && widget->objectName().startsWith(QLatin1String("widget")) ? widget->objectName()
                                                                                     : action->objectName());
    }
    QCOMPARE(order, (QStringList{"widgetGoToPosition", "widgetEncoding", "widgetGrammar", "actionParse",
                                 "widgetResultsScript", "actionProcessResults"}));
    QVERIFY(!form->actionParse->isEnabled());
    QVERIFY(!form->actionProcessResults->isEnabled());
    QVERIFY(!form->comboBoxResultsScript->isEnabled());
    QVERIFY(!form->resultsTreeView->isVisible());
    QCOMPARE(form->comboBoxGrammar->currentText(), QStringLiteral("<none>"));
    QCOMPARE(form->comboBoxGrammar->itemText(form->comboBoxGrammar->count() - 1), QStringLiteral("Create grammar..."));
    QCOMPARE(form->labelGoToPosition->text(), QStringLiteral("Go To Position"));
    QVERIFY(!form->actionProcessResults->icon().isNull());
    QVERIFY(!form->actionParse->icon().isNull());
    QCOMPARE(form->actionParse->toolTip(), QStringLiteral("Parse File"));
}

void WindowTest::encodingBox_data()
{
    QTest::addColumn<QString>("preference");
    QTest::addColumn<QString>("shown");
    QTest::newRow("listed as it is") << "UTF-8"
                                     << "UTF-8";
    QTest::newRow("listed under its standard name") << "ISO-8859-1"
                                                    << "ISO_8859-1:1987";
    QTest::newRow("no such code page") << "no-such-page"
                                       << "";
}

void WindowTest::encodingBox()
{
    QFETCH(QString, preference);
    QFETCH(QString, shown);
    TrellanPreferences::instance()->setCurrentEncoding(preference);
    QVERIFY(openLetters());
    QComboBox *box = m_document->form()->comboBoxEncoding;
    QVERIFY(box->count() > 100);
    const QString expected = shown.isEmpty() ? box->itemText(0) : shown;
    QCOMPARE(box->currentText(), expected);
    QCOMPARE(TrellanPreferences::instance()->currentEncoding(), expected);
    QCOMPARE(QString::fromStdString(m_document->hexEditorCore()->encoding()), expected);
    // Another choice goes to the view and the preference at once.
    box->setCurrentIndex(box->findText(QStringLiteral("windows-1252")));
    QCOMPARE(TrellanPreferences::instance()->currentEncoding(), QStringLiteral("windows-1252"));
    QCOMPARE(QString::fromStdString(m_document->hexEditorCore()->encoding()), QStringLiteral("windows-1252"));
    QCOMPARE(m_document->currentEncodingName(), QStringLiteral("windows-1252"));
}

void WindowTest::splitterFollowsBytesPerLine()
{
    QVERIFY(openLetters());
    ReferenceDocumentForm *form = m_document->form();
    TrellanPreferences::instance()->setBytesPerLine(-1);
    QCOMPARE(form->layoutWidget->sizePolicy().horizontalStretch(), 1);
    QCOMPARE(form->resultsTreeView->sizePolicy().horizontalStretch(), 0);
    TrellanPreferences::instance()->setBytesPerLine(16);
    QCOMPARE(form->layoutWidget->sizePolicy().horizontalStretch(), 0);
    QCOMPARE(form->resultsTreeView->sizePolicy().horizontalStretch(), 1);
    QVERIFY(m_document->hexView()->isBytesPerLineFixed());
    TrellanPreferences::instance()->setBytesPerLine(-1);
    QVERIFY(!m_document->hexView()->isBytesPerLineFixed());
}

void WindowTest::selectionsTableFormats_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QStringList>("forms"); // decimal, hexadecimal, octal
    QTest::newRow("255") << qint64(255) << QStringList{"255", "0xff", "0377"};
    QTest::newRow("5") << qint64(5) << QStringList{"5", "0x05", "05"};
    QTest::newRow("0") << qint64(0) << QStringList{"0", "0x00", "00"};
    QTest::newRow("over 4 GiB") << (qint64(1) << 32) << QStringList{"4294967296", "0x100000000", "040000000000"};
}

void WindowTest::selectionsTableFormats()
{
    QFETCH(qint64, value);
    QFETCH(QStringList, forms);
    QCOMPARE(SelectionsTableWidget::formatValue(value, NUMBER_DISPLAY_DECIMAL), forms[0]);
    QCOMPARE(SelectionsTableWidget::formatValue(value, NUMBER_DISPLAY_HEX), forms[1]);
    QCOMPARE(SelectionsTableWidget::formatValue(value, NUMBER_DISPLAY_OCTAL), forms[2]);
    QCOMPARE(SelectionsTableWidget::formatValue(value, NUMBER_DISPLAY_BINARY), QString());
    for (const QString &form : forms)
        QCOMPARE(SelectionsTableWidget::parseValue(form), value);
}

void WindowTest::selectionsTableEditing()
{
    TrellanPreferences::instance()->setSelectionPosDisplayType(NUMBER_DISPLAY_HEX);
    TrellanPreferences::instance()->setSelectionEndDisplayType(NUMBER_DISPLAY_HEX);
    TrellanPreferences::instance()->setSelectionLengthDisplayType(NUMBER_DISPLAY_DECIMAL);
    QVERIFY(openLetters());
    SelectionsTableWidget *table = m_document->form()->tableWidgetSelections;
    selectRange(m_document, 255, 5);
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("0xff"));
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("0x103"));
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("5"));
    // The content cell previews the bytes, as hex pairs in the hex column.
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("56 57 58 59 5A"));
    QVERIFY(!(table->item(0, 3)->flags() & Qt::ItemIsEditable));
    // A new selection tells the view that the number cells changed: without
    // that the screen keeps showing the old numbers.
    {
        QSignalSpy changed(table->model(), &QAbstractItemModel::dataChanged);
        selectRange(m_document, 300, 2);
        QSet<int> columns;
        for (const QList<QVariant> &signal : changed)
            for (int column = signal.at(0).toModelIndex().column(); column <= signal.at(1).toModelIndex().column();
                 ++column)
                columns.insert(column);
        QCOMPARE(columns, (QSet<int>{0, 1, 2, 3}));
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("0x12c"));
        selectRange(m_document, 255, 5);
    }
    const auto edit = [table](int column, const QString &text) {
        table->setCurrentCell(0, column);
        table->editItem(table->item(0, column));
        QLineEdit *editor = nullptr;
        for (QLineEdit *open : table->findChildren<QLineEdit *>())
            if (open->isVisible())
                editor = open;
        QVERIFY(editor);
        editor->setText(text);
        QTest::keyClick(editor, Qt::Key_Return);
        // The delegate commits from the event loop.
        QCoreApplication::processEvents();
    };
    edit(0, QStringLiteral("0x10"));
    Selection *selection = m_document->selectionManager()->currentSelection();
    QCOMPARE(selection->start(), qint64(16));
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("0x10"));
    edit(2, QStringLiteral("010"));
    QCOMPARE(selection->length(), qint64(8));
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("8"));
    edit(1, QStringLiteral("40"));
    QCOMPARE(selection->end(), qint64(40));
    // Text that is no number reads as 0; a length of 0 changes nothing.
    edit(2, QStringLiteral("many"));
    QCOMPARE(selection->end(), qint64(40));
    // The text column previews the bytes as text.
    QTest::keyClick(m_document->hexView(), Qt::Key_Tab);
    m_document->refreshSelectionViews();
    QCOMPARE(table->item(0, 3)->text(), letters(1000).mid(16, 25));
}

void WindowTest::selectionsTableContextMenu()
{
    TrellanPreferences::instance()->setSelectionEndDisplayType(NUMBER_DISPLAY_HEX);
    QVERIFY(openLetters());
    SelectionsTableWidget *table = m_document->form()->tableWidgetSelections;
    selectRange(m_document, 10, 246);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("0xff"));
    const QPoint endCell = table->visualItemRect(table->item(0, 1)).center();
    chooseInNextPopup(QStringLiteral("Octal"));
    table->slotCustomContextMenuRequested(endCell);
    QCOMPARE(TrellanPreferences::instance()->selectionEndDisplayType(), NUMBER_DISPLAY_OCTAL);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("0377"));
    // Another document's table takes the new type at its next update.
    const QString otherPath = TestEnvironment::path(QStringLiteral("other.bin"));
    writeFile(otherPath, letters(300));
    TestDocument *other = openTestDocument(otherPath);
    selectRange(other, 255, 1);
    QCOMPARE(other->form()->tableWidgetSelections->item(0, 1)->text(), QStringLiteral("0377"));
    discard(other);
    // Over the content column or below the rows: no menu.
    table->slotCustomContextMenuRequested(table->visualItemRect(table->item(0, 3)).center());
    QCOMPARE(table->contextColumn(), 3);
    table->slotCustomContextMenuRequested(QPoint(5, table->rowViewportPosition(0) + table->rowHeight(0) + 5));
    QCOMPARE(table->contextColumn(), -1);
    TrellanPreferences::instance()->setSelectionEndDisplayType(NUMBER_DISPLAY_HEX);
}

void WindowTest::fillDialog()
{
    FillSelectionDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Fill X bytes at position Y"));
    dialog.setRange(256, 16);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Fill 16 bytes at position 256"));
    dialog.setCurrentEncoding(QStringLiteral("ISO_8859-1:1987"));
    QTest::keyClicks(dialog.textField(), QStringLiteral("AB"));
    QCOMPARE(dialog.hexField()->text(), QStringLiteral("4142"));
    dialog.hexField()->clear();
    QTest::keyClicks(dialog.hexField(), QStringLiteral("41 42 43"));
    QCOMPARE(dialog.textField()->text(), QStringLiteral("ABC"));
    dialog.textField()->setText(QStringLiteral("AB"));
    dialog.setCurrentEncoding(QStringLiteral("UTF-16LE"));
    QCOMPARE(dialog.hexField()->text(), QStringLiteral("41004200"));
    QCOMPARE(dialog.textField()->text(), QStringLiteral("AB"));
    QSignalSpy spy(&dialog, &FillSelectionDialog::sigFillOk);
    dialog.show();
    dialog.buttonBox()->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toLongLong(), qint64(256));
    QCOMPARE(spy.at(0).at(1).toLongLong(), qint64(16));
    QCOMPARE(spy.at(0).at(2).toByteArray(), QByteArray("A\0B\0", 4));
    QVERIFY(!dialog.isVisible());
    dialog.hexField()->clear();
    dialog.buttonBox()->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(spy.at(1).at(2).toByteArray(), QByteArray());

    // Through the document: the selection's range and the window's encoding;
    // an empty pattern fills nothing.
    QVERIFY(openLetters());
    selectRange(m_document, 100, 7);
    m_document->showFillDialog();
    FillSelectionDialog *fill = m_document->fillDialog();
    QVERIFY(fill->isVisible());
    QCOMPARE(fill->windowModality(), Qt::WindowModal);
    QCOMPARE(fill->windowTitle(), QStringLiteral("Fill 7 bytes at position 100"));
    QCOMPARE(fill->encodingBox()->currentText(), QStringLiteral("ISO_8859-1:1987"));
    fill->hexField()->clear();
    fill->buttonBox()->button(QDialogButtonBox::Ok)->click();
    QVERIFY(!m_document->isModified());
    m_document->showFillDialog();
    fill->textField()->setText(QStringLiteral("xy"));
    fill->buttonBox()->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(documentBytes(m_document, 98, 11), QByteArray("UVxyxyxyxDE"));
}

void WindowTest::gotoField()
{
    QVERIFY(openLetters());
    QLineEdit *field = m_document->form()->lineEditGotoPosition;
    SelectionManagerQT *selections = m_document->selectionManager();
    const auto go = [field](const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return, modifiers);
    };
    go(QStringLiteral("0x20"));
    QCOMPARE(selections->cursorPosition(), qint64(32));
    go(QStringLiteral("+5"));
    QCOMPARE(selections->cursorPosition(), qint64(37));
    go(QStringLiteral("-100"));
    QCOMPARE(selections->cursorPosition(), qint64(0));
    go(QStringLiteral("10*3"));
    QCOMPARE(selections->cursorPosition(), qint64(30));
    QCOMPARE(m_document->currentPosition(), BYTEARRAYPOS(30));
    go(QStringLiteral("50"), Qt::ShiftModifier);
    Selection *selection = selections->currentSelection();
    QVERIFY(selection);
    QCOMPARE(selection->start(), qint64(30));
    QCOMPARE(selection->end(), qint64(50));
    // An operator without its second operand: the error is selected, and
    // the window says why it does not go.
    ModalAnswerer::clear();
    go(QStringLiteral("3+"));
    QVERIFY(field->hasSelectedText());
    QCOMPARE(ModalAnswerer::texts(),
             QStringList{QStringLiteral("Go to position: '3+' is not a number. The caret stays where it is.")});
    QCOMPARE(selection->start(), qint64(30));
    QCOMPARE(selection->end(), qint64(50));
}

// Typed into the field, Return moves the caret and hands the keyboard back
// to the hex view: what is typed next changes the bytes at the new caret.  A
// faulty position leaves the keyboard in the field, to mend it.
void WindowTest::gotoFieldHandsTheKeysBack()
{
    QVERIFY(openLetters(64));
    m_document->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_document));
    QLineEdit *field = m_document->form()->lineEditGotoPosition;
    const auto typeWhereTheKeysGo = [](const QString &text) { QTest::keyClicks(QApplication::focusWidget(), text); };
    field->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(field->hasFocus());
    typeWhereTheKeysGo(QStringLiteral("0x10"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(m_document->selectionManager()->cursorPosition(), qint64(16));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(m_document->hexView()));
    typeWhereTheKeysGo(QStringLiteral("7a7a"));
    QCOMPARE(field->text(), QStringLiteral("0x10"));
    QCOMPARE(documentBytes(m_document), letters(64).replace(16, 2, "zz"));

    field->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    typeWhereTheKeysGo(QStringLiteral("3+"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Once the word of why it did not go is closed, the window is active
    // again with the keys in the field, the faulty part selected.
    QTRY_VERIFY(field->hasFocus());
    QCOMPARE(field->selectedText(), QStringLiteral("+"));
    QCOMPARE(m_document->selectionManager()->cursorPosition(), qint64(18));
    typeWhereTheKeysGo(QStringLiteral("+2"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(m_document->selectionManager()->cursorPosition(), qint64(5));
    QCOMPARE(documentBytes(m_document), letters(64).replace(16, 2, "zz"));
}

void WindowTest::emptyFiles()
{
    // A file of no bytes: insert mode, unmodified, nothing to undo.
    QVERIFY(openLetters(0));
    QCOMPARE(m_document->fileLength(), BYTEARRAYLENGTH(0));
    QVERIFY(m_document->selectionManager()->isInsertMode());
    QVERIFY(m_document->form()->actionInsert_mode->isChecked());
    QVERIFY(!m_document->isModified());
    QCOMPARE(m_document->undoStack()->count(), 0);
    typeHex(m_document, QByteArray("\x7f", 1));
    QCOMPARE(documentBytes(m_document), QByteArray("\x7f", 1));
    discard(m_document);
    // Deleting every byte of a file switches to insert mode.
    QVERIFY(openLetters(20));
    QVERIFY(!m_document->selectionManager()->isInsertMode());
    applyEdit(m_document, QStringLiteral("del 0 20"));
    QCOMPARE(m_document->fileLength(), BYTEARRAYLENGTH(0));
    QVERIFY(m_document->selectionManager()->isInsertMode());
}

void WindowTest::fileChangedOnDisk()
{
    QVERIFY(openLetters(100));
    FileNoticeBar *bar = m_document->fileNoticeBar();
    QVERIFY(!bar->isVisible());
    // Rewritten in place by another program.
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.seek(0);
        file.write("changed");
    }
    // The window keeps no copy of the file's bytes: unchanged, it reads the
    // file again at once.
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
    QCOMPARE(bar->text(), QFileInfo(m_path).fileName().prepend(QStringLiteral("The file '")) +
                              QStringLiteral("' was changed by another program. This window read it again and "
                                             "shows it as it is now."));
    QCOMPARE(documentBytes(m_document, 0, 9), QByteArray("changedHI"));
    QVERIFY(!m_document->isModified());
    bar->button(QStringLiteral("OK"))->click();
    QVERIFY(!bar->isVisible());
    // Replaced by another file, while this window has changes of its own.
    applyEdit(m_document, QStringLiteral("del 0 1"));
    const QString replacement = m_path + QStringLiteral(".new");
    writeFile(replacement, "a new file");
    QVERIFY(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(m_path).constData()) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
    QVERIFY(bar->text().endsWith(QStringLiteral("reloading shows that version and drops this window's changes.")));
    // Kept: the window keeps its bytes and counts as changed.
    bar->button(QStringLiteral("Keep This Window's Bytes"))->click();
    QCOMPARE(documentBytes(m_document, 0, 8), QByteArray("hangedHI"));
    QVERIFY(m_document->isModified());
    while (m_document->undoStack()->canUndo())
        m_document->undoStack()->undo();
    QVERIFY(m_document->isModified());
    // A touch that changes nothing is no news.
    QTest::qWait(400);
    QVERIFY(!bar->isVisible());
}

// Other programs' files come and go in the document's folder all the time
// (a download folder, /tmp): judging the file finds it unchanged, and its
// watches stay as they are.  Making them again made the kernel walk the
// folder's entries on the GUI thread each time.
void WindowTest::filesBesideItLeaveTheWatchAlone()
{
    QVERIFY(openLetters(100));
    const QString folder = QFileInfo(m_path).absolutePath();
    const QStringList fileWatches = inotifyWatchesOf(m_path);
    const QStringList folderWatches = inotifyWatchesOf(folder);
    // The file's: the one that tells of its changes, and the one that
    // counts the writes to it.
    QCOMPARE(fileWatches.size(), 2);
    QCOMPARE(folderWatches.size(), 1);
    QSignalSpy changed(m_document->fileWatch(), &DocumentFileWatch::fileChanged);
    for (int i = 0; i < 3; ++i) {
        writeFile(folder + QStringLiteral("/beside-%1").arg(i), "other program");
        QTest::qWait(400);
    }
    QCOMPARE(inotifyWatchesOf(m_path), fileWatches);
    QCOMPARE(inotifyWatchesOf(folder), folderWatches);
    QCOMPARE(changed.count(), 0);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    // Still watched: a change of the file itself is seen.
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.write("changed");
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_document->fileNoticeBar()->isVisible(), 5000);
}

void WindowTest::fileRemovedOnDisk()
{
    QVERIFY(openLetters(100));
    FileNoticeBar *bar = m_document->fileNoticeBar();
    QVERIFY(QFile::remove(m_path));
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
    QVERIFY(bar->text().contains(QStringLiteral("was removed or moved away by another program")));
    QVERIFY(bar->button(QStringLiteral("Save As...")));
    // Nothing is lost: the bytes are still there, and closing asks to save.
    QCOMPARE(documentBytes(m_document), letters(100));
    QVERIFY(m_document->isModified());
    m_document->savePath = m_path;
    bar->button(QStringLiteral("Save As..."))->click();
    QCOMPARE(readFile(m_path), letters(100));
    QVERIFY(!m_document->isModified());
}

void WindowTest::fileThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a pipe") << "pipe";
    QTest::newRow("not readable") << "unreadable";
}

void WindowTest::fileThatCannotBeOpened()
{
    QFETCH(QString, kind);
    const QString path = TestEnvironment::path(QStringLiteral("cannot-") + kind);
    if (kind == QLatin1String("folder"))
        QDir().mkpath(path);
    if (kind == QLatin1String("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (kind == QLatin1String("unreadable")) {
        TRELLAN_TEST_AS_ORDINARY_USER();
        writeFile(path, "secret");
        QFile::setPermissions(path, QFile::WriteOwner);
    }
    QVERIFY(!openTestDocument(path));
    QCOMPARE(ModalAnswerer::texts(), QStringList{QStringLiteral("Error opening file: Error opening file.")});
}

void WindowTest::hexViewDrawsTheBytes()
{
    QVERIFY(openLetters(4096));
    QorHexEditor *view = m_document->hexView();
    QVERIFY(view->width() > 200 && view->height() > 100);
    const QImage before = view->grab().toImage();
    // Something is drawn: more than one colour.
    QSet<QRgb> colours;
    for (int y = 0; y < before.height(); y += 3)
        for (int x = 0; x < before.width(); x += 3)
            colours.insert(before.pixel(x, y));
    QVERIFY(colours.size() > 2);
    // An edit of the first line changes its pixels and nothing far below.
    applyEdit(m_document, QStringLiteral("ovr 0 000000"));
    const QImage after = view->grab().toImage();
    const int line = qCeil(m_document->hexEditorCore()->lineHeight());
    QVERIFY(after.copy(0, 0, after.width(), line) != before.copy(0, 0, before.width(), line));
    QCOMPARE(after.copy(0, 10 * line, after.width(), line), before.copy(0, 10 * line, before.width(), line));
}

// The Edit and File shortcuts reach the window while the hex view has the
// focus: the view keeps none of them for itself.
void WindowTest::shortcutsFromTheHexView()
{
    QVERIFY(openLetters(16));
    QorHexEditor *view = focusedHexView();
    QVERIFY(view);
    QUndoStack *undo = m_document->undoStack();
    const QByteArray original = letters(16);
    const auto ctrl = [view](Qt::Key key, Qt::KeyboardModifiers more = Qt::NoModifier) {
        QTest::keyClick(view, key, Qt::ControlModifier | more);
    };

    selectRange(m_document, 2, 3);
    ctrl(Qt::Key_C);
    QCOMPARE(QApplication::clipboard()->mimeData()->data(QStringLiteral("application/octet-stream")),
             QByteArray("CDE"));
    selectRange(m_document, 0, 1);
    ctrl(Qt::Key_V);
    const QByteArray pasted = QByteArray("CDE") + original.mid(3);
    QCOMPARE(documentBytes(m_document), pasted);
    ctrl(Qt::Key_Z);
    QCOMPARE(documentBytes(m_document), original);
    ctrl(Qt::Key_Z, Qt::ShiftModifier);
    QCOMPARE(documentBytes(m_document), pasted);
    ctrl(Qt::Key_Z);
    ctrl(Qt::Key_Y);
    QCOMPARE(documentBytes(m_document), pasted);
    QCOMPARE(undo->index(), 1);

    ctrl(Qt::Key_K);
    QVERIFY(m_document->selectionManager()->isInsertMode());
    QVERIFY(m_document->form()->actionInsert_mode->isChecked());
    ctrl(Qt::Key_K);
    QVERIFY(!m_document->selectionManager()->isInsertMode());
    QVERIFY(!m_document->form()->actionInsert_mode->isChecked());

    ctrl(Qt::Key_A);
    QCOMPARE(m_document->selectionManager()->currentSelection()->length(), qint64(16));
    selectRange(m_document, 0, 2);
    ctrl(Qt::Key_X);
    QCOMPARE(documentBytes(m_document), pasted.mid(2));

    m_document->savePath = TestEnvironment::path(QStringLiteral("shortcut-saved.bin"));
    ctrl(Qt::Key_S, Qt::ShiftModifier);
    QCOMPARE(m_document->saveDialogs, 1);
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(m_document->savePath), pasted.mid(2));
    QVERIFY(m_document->isVisible());
}

// Alt with a letter is never a byte: with the menu bar's letter it opens
// that menu, with any other it does nothing, in either column, and the
// document stays unmodified.
void WindowTest::altKeysOpenMenusAndTypeNothing()
{
    QVERIFY(openLetters(16));
    QorHexEditor *view = focusedHexView();
    QVERIFY(view);
    selectRange(m_document, 0, 1);
    TrellanDocumentForm *menus = m_document->menuForm();
    const auto opens = [this, view](Qt::Key key, QMenu *menu) {
        QTest::sendKeyEvent(QTest::Click, view, key, QString(QChar(int(key)).toLower()), Qt::AltModifier);
        QTRY_COMPARE(QApplication::activePopupWidget(), static_cast<QWidget *>(menu));
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        // The offscreen platform leaves the closed menu the active window.
        QCOMPARE(focusedHexView(), view);
    };
    const auto typesNothing = [view](const QString &keys) {
        for (const QChar c : keys)
            QTest::sendKeyEvent(QTest::Click, view, Qt::Key(c.toUpper().unicode()), QString(c), Qt::AltModifier);
        QVERIFY(!QApplication::activePopupWidget());
    };

    opens(Qt::Key_F, menus->menuFile);
    opens(Qt::Key_E, menus->menuEdit);
    typesNothing(QStringLiteral("abcd0129qxz"));
    QTest::keyClick(view, Qt::Key_Tab);
    QVERIFY(view->isTextColumnActive());
    opens(Qt::Key_F, menus->menuFile);
    typesNothing(QStringLiteral("abcqxz"));
    QCOMPARE(documentBytes(m_document), letters(16));
    QVERIFY(!m_document->isModified());
    // Without Alt the same keys type, as before.
    QTest::keyClick(view, Qt::Key_Q);
    QCOMPARE(documentBytes(m_document).left(1), QByteArray("q"));
}

// Files dropped on the window go to the application to be opened, with the
// window that took them; dropped text is refused and opens nothing.
void WindowTest::droppedFilesAskTheApplication()
{
    QVERIFY(openLetters());
    QSignalSpy asked(m_document, &TrellanDocument::sigOpenUrls);
    const auto drop = [](QWidget *target, QMimeData *data) {
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return dropped.isAccepted();
    };
    QMimeData text;
    text.setText(QStringLiteral("/etc/hostname"));
    QVERIFY(!drop(m_document, &text));
    QCOMPARE(asked.count(), 0);
    QMimeData files;
    const QList<QUrl> urls{QUrl::fromLocalFile(m_path), QUrl(QStringLiteral("https://example.org/a.bin"))};
    files.setUrls(urls);
    QVERIFY(drop(m_document, &files));
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0).at(0).value<QList<QUrl>>(), urls);
    QCOMPARE(asked.at(0).at(1).value<TrellanDocument *>(), static_cast<TrellanDocument *>(m_document));
}

TRELLAN_APP_TEST_MAIN(WindowTest)
#include "test_window.moc"

// The preferences window driven through its controls: every control writes
// its key at once (the stored value and the key's change signal), values
// are loaded only when the window is made, the bytes-per-line and
// bytes-per-column rules, the colour and font dialogs, and the window kept
// by the application.
#include "AppFixture.h"

#include "Platform/UpdateChecker.h"
#include "Preferences/PreferencesDialog.h"
#include "Preferences/TrellanPreferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

namespace {

// The test cases reach the preferences through this one shared object. The window writes to the
// same object, so a spy or getter used here sees what a control did.
TrellanPreferences *prefs() { return TrellanPreferences::instance(); }

// The lookup is by the Qt property name, not by the key in the store. An unknown name gives index
// -1 and so an invalid property instead of a crash, which is why checkBoxes() tests isValid()
// before reading.
QMetaProperty propertyOf(const char *name)
{
    const QMetaObject &meta = TrellanPreferences::staticMetaObject;
    return meta.property(meta.indexOfProperty(name));
}

// The stored value of a key, read back from the store itself.
QVariant stored(const QString &key)
{
    // The sync has to come before the read, so that the value comes from the store and not just
    // from the getter under test. A default-made QSettings takes its location from the
    // organization and application names, so call this only while a case's application exists.
    prefs()->sync();
    QSettings settings;
    return settings.value(key);
}

// A control of the window by its name in the form.
template <class T> T *control(QWidget *window, const char *name)
{
    // findChild() searches the whole tree below the window and matches both the name and the type,
    // so a control whose class changed in the form counts as not found. A missing control ends the
    // whole run: QVERIFY cannot be used here, because it returns without a value, and a null
    // result would crash the caller.
    T *found = window->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no %s in the window", name);
    return found;
}

} // namespace

// One test class for the window. Each case sets the preferences it depends on, then makes its
// dialog, because later changes to a preference do not reach an open window. The dialogs made on
// the stack are gone before cleanup() destroys the application.
class PreferencesDialogTest : public QObject {
    Q_OBJECT
    // Every case runs in an application of its own, as the window does.
    std::unique_ptr<App> m_app;

private slots:
    // Qt Test calls this before every case and, for the data-driven ones, before every row. The
    // stored state is cleared first, so that the new application cannot start with values left by
    // the row before.
    void init()
    {
        TestEnvironment::clearUserState();
        m_app = std::make_unique<App>();
    }
    // Runs after each row, also when the row failed, so the next init() never makes a second
    // application beside a living one.
    void cleanup() { m_app.reset(); }
    void checkBoxes_data();
    void checkBoxes();
    void layoutAndPages();
    void valuesAreReadOnce();
    void bytesPerLine_data();
    void bytesPerLine();
    void bytesPerLineShown();
    void bytesPerColumn();
    void colours();
    void font();
    void fontDialogOpensAtTheShownFont();
    void fontDialogOkKeepsTheFont_data();
    void fontDialogOkKeepsTheFont();
    void updateInterval();
    void keptByTheApplication();
};

// Pairs each check box with the preference it edits. Both names are spelled out because one cannot
// be derived from the other: "checkBoxDisplayPrefixBeforeLineOffset" edits "displayPrefix". The
// box name is also the row name, so a failure names the control.
void PreferencesDialogTest::checkBoxes_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("property");
    const char *rows[][2] = {
        {"checkBoxSuggestGrammars", "suggestGrammars"},
        {"checkBoxApplyGrammarsWithoutAsking", "applyGrammarsWithoutAsking"},
        {"checkBoxHideCompleteGrammars", "hideCompleteGrammars"},
        {"checkBoxShowGrammarsAvailableOnTheWebSite", "showGrammarsAvailableOnTheWebsite"},
        {"checkBoxParseFilesOnGrammarChangesAuto", "parseFilesOnGrammarChangesAuto"},
        {"checkBoxDisplayPrefixBeforeLineOffset", "displayPrefix"},
        {"checkBoxDisplayTextWhenDisplayingResults", "displayTextWithResults"},
        {"checkBoxCopyBytesAsText", "copyBytesAsText"},
        {"checkBoxInsertSpaces", "insertSpaces"},
        {"checkBoxMsgFatal", "msgFatalEnabled"},
        {"checkBoxMsgError", "msgErrorEnabled"},
        {"checkBoxMsgWarning", "msgWarningEnabled"},
        {"checkBoxMsgInfo", "msgInfoEnabled"},
        {"checkBoxMsgVerbose", "msgVerboseEnabled"},
        {"checkBoxCheckForUpdatesAuto", "checkForUpdatesAuto"},
        {"checkBoxDownloadUpdatesAuto", "downloadUpdatesAuto"},
        {"checkBoxSendSystemProfile", "sendSystemProfileWhenCheckingForUpdates"},
    };
    for (const auto &row : rows)
        QTest::newRow(row[0]) << QString::fromLatin1(row[0]) << QString::fromLatin1(row[1]);
}

// Works for either default, since everything is compared with the value found at the start: true
// must become false and then true again. The dialog is never shown here, so isVisible() would be
// false for every box; isVisibleTo() instead tells whether the box would appear if the dialog were
// shown.
void PreferencesDialogTest::checkBoxes()
{
    QFETCH(QString, box);
    QFETCH(QString, property);
    const QMetaProperty meta = propertyOf(property.toLatin1().constData());
    QVERIFY(meta.isValid());
    const bool before = meta.read(prefs()).toBool();
    PreferencesDialog dialog;
    auto *check = dialog.findChild<QCheckBox *>(box);
    QVERIFY(check);
    // Loaded from the preference, and loading wrote nothing.
    QCOMPARE(check->isChecked(), before);
    // The spy is made after the dialog, so it counts only the change made by the click or toggle.
    // The click is aimed 8 pixels from the left edge because the centre of a box stretched by its
    // layout can lie beyond its text, where a click does nothing.
    QSignalSpy changed(prefs(), meta.notifySignal());
    // The hidden system-profile box is still connected: toggle it directly.
    if (check->isVisibleTo(&dialog) && check->isEnabled())
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
    else
        check->toggle();
    QCOMPARE(meta.read(prefs()).toBool(), !before);
    QCOMPARE(changed.count(), 1);
    // The second toggle checks the opposite direction, so a box that could only set or only clear
    // its key would fail.
    check->toggle();
    QCOMPARE(meta.read(prefs()).toBool(), before);
}

void PreferencesDialogTest::layoutAndPages()
{
    PreferencesDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Preferences"));
    QStringList texts;
    for (QAction *action : control<QToolBar>(&dialog, "toolBar")->actions())
        texts << action->text();
    QCOMPARE(texts, (QStringList{"Grammars", "Hex Editor", "Messages", "Colors", "Updates"}));
    QVERIFY(!control<QToolBar>(&dialog, "toolBar")->isMovable() &&
            !control<QToolBar>(&dialog, "toolBar")->isFloatable());
    QCOMPARE(control<QToolBar>(&dialog, "toolBar")->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    for (QAction *action : control<QToolBar>(&dialog, "toolBar")->actions())
        QVERIFY2(!action->icon().isNull(), qPrintable(action->text()));
    QCOMPARE(control<QStackedWidget>(&dialog, "stackedWidget")->currentIndex(), 0);
    // The position of an action in the tool bar is also the index of its page, so reordering one
    // without the other breaks the loop below. The sequence leaves page 0 first and never repeats
    // a page in a row, so every trigger has to cause a real switch.
    const QList<QAction *> actions = control<QToolBar>(&dialog, "toolBar")->actions();
    for (int page : {3, 1, 4, 2, 0}) {
        actions[page]->trigger();
        QCOMPARE(control<QStackedWidget>(&dialog, "stackedWidget")->currentIndex(), page);
        QVERIFY(actions[page]->isChecked());
    }
    // The system-profile section is never seen; the messages box stays disabled.
    dialog.show();
    // Showing the dialog and going to the Updates page are both needed before the check. Widgets
    // in a hidden window, or on a page of the stack that is not current, report isVisible() as
    // false anyway, and the check would then prove nothing.
    control<QAction>(&dialog, "actionUpdates")->trigger();
    // The casts give the list a single element type; a braced list of different pointer types
    // cannot be deduced in a range-for.
    for (QWidget *hidden : {static_cast<QWidget *>(control<QLabel>(&dialog, "label_22")),
                            static_cast<QWidget *>(control<QFrame>(&dialog, "line_3")),
                            static_cast<QWidget *>(control<QLabel>(&dialog, "label_23")),
                            static_cast<QWidget *>(control<QCheckBox>(&dialog, "checkBoxSendSystemProfile"))})
        QVERIFY(!hidden->isVisible());
    QVERIFY(!control<QComboBox>(&dialog, "comboBoxShowMessagesIn")->isEnabled());
    QStringList intervals;
    // The order matters as well as the texts: updateInterval() selects its entries by index, with
    // 1 as Daily and 3 as Monthly.
    for (int i = 0; i < control<QComboBox>(&dialog, "comboBoxCheckForUpdates")->count(); ++i)
        intervals << control<QComboBox>(&dialog, "comboBoxCheckForUpdates")->itemText(i);
    QCOMPARE(intervals, (QStringList{"Hourly", "Daily", "Weekly", "Monthly"}));
}

void PreferencesDialogTest::valuesAreReadOnce()
{
    // The value is true while the window loads and false afterwards, so a window that followed the
    // change signal would show the box unchecked.
    prefs()->setSuggestGrammars(true);
    PreferencesDialog dialog;
    // Changed elsewhere afterwards: the window shows what it loaded.
    prefs()->setSuggestGrammars(false);
    QVERIFY(control<QCheckBox>(&dialog, "checkBoxSuggestGrammars")->isChecked());
    prefs()->setSuggestGrammars(true);
}

// The second column lists the value carried by each change signal, one per key typed. Typing "12"
// passes through "1", so 1 is written before 12. Zero and text that is not a number both become
// -1, and "abc" signals -1 three times, even though the value no longer changes after the first
// letter.
void PreferencesDialogTest::bytesPerLine_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<int>>("values");
    QTest::newRow("12") << "12" << QList<int>{1, 12};
    QTest::newRow("0") << "0" << QList<int>{-1};
    QTest::newRow("abc") << "abc" << QList<int>{-1, -1, -1};
}

void PreferencesDialogTest::bytesPerLine()
{
    QFETCH(QString, typed);
    QFETCH(QList<int>, values);
    prefs()->setBytesPerLine(16);
    PreferencesDialog dialog;
    dialog.show();
    QComboBox *box = control<QComboBox>(&dialog, "comboBoxBytesPerLine");
    QCOMPARE(box->currentText(), QStringLiteral("16"));
    box->lineEdit()->selectAll();
    QTest::keyClick(box->lineEdit(), Qt::Key_Backspace);
    // The spy starts after the old text "16" has been deleted, so whatever the emptied field
    // causes is not counted with the typed keys.
    QSignalSpy changed(prefs(), &TrellanPreferences::bytesPerLineChanged);
    QTest::keyClicks(box->lineEdit(), typed);
    QList<int> written;
    // Each recorded signal is a list of its arguments; the first is the new bytes-per-line value.
    for (const QList<QVariant> &signal : changed)
        written << signal.first().toInt();
    QCOMPARE(written, values);
    QCOMPARE(stored(QStringLiteral("BytesPerLine")).toInt(), values.last());
    // Choosing "auto" from the list fits the line to the window.
    box->setCurrentIndex(box->findText(QStringLiteral("auto")));
    // In the "12" row this moves the value from 12 to -1. In the other rows it is -1 already and
    // has to stay so.
    QCOMPARE(prefs()->bytesPerLine(), -1);
}

// Both -1 and 0 appear as "auto", but a stored 0 stays 0 when it is merely shown. Only typing "0"
// turns it into -1, as bytesPerLine() checks.
void PreferencesDialogTest::bytesPerLineShown()
{
    for (const auto &entry : {std::make_pair(-1, QStringLiteral("auto")), std::make_pair(0, QStringLiteral("auto")),
                              std::make_pair(24, QStringLiteral("24"))}) {
        // The preference is set before each new dialog, because one dialog kept for the whole loop
        // would go on showing the first value.
        prefs()->setBytesPerLine(entry.first);
        PreferencesDialog dialog;
        QCOMPARE(control<QComboBox>(&dialog, "comboBoxBytesPerLine")->currentText(), entry.second);
        QCOMPARE(prefs()->bytesPerLine(), entry.first); // showing it stored nothing
    }
}

void PreferencesDialogTest::bytesPerColumn()
{
    prefs()->setBytesPerColumn(2);
    PreferencesDialog dialog;
    dialog.show();
    QSlider *slider = control<QSlider>(&dialog, "horizontalSliderBytesPerColumn");
    QCOMPARE(slider->value(), 2);
    QCOMPARE(control<QLabel>(&dialog, "labelBytesPerColumn")->text(), QStringLiteral("2"));
    // The keyboard moves the label, not the stored value.
    slider->setFocus();
    // One key press moves the slider by a single step, from 2 to 3.
    QTest::keyClick(slider, Qt::Key_Right);
    QCOMPARE(control<QLabel>(&dialog, "labelBytesPerColumn")->text(), QStringLiteral("3"));
    QCOMPARE(prefs()->bytesPerColumn(), 2);
    // Dragging stores every position passed.
    QSignalSpy changed(prefs(), &TrellanPreferences::bytesPerColumnChanged);
    // A slider emits sliderMoved() only while it is held down. Without this line the two position
    // changes would look like the keyboard's.
    slider->setSliderDown(true);
    slider->setSliderPosition(5);
    slider->setSliderPosition(6);
    slider->setSliderDown(false);
    // The moves from 3 to 5 and from 5 to 6 give one signal each, and letting go adds none.
    QCOMPARE(changed.count(), 2);
    QCOMPARE(prefs()->bytesPerColumn(), 6);
    QCOMPARE(stored(QStringLiteral("BytesPerColumn")).toInt(), 6);
    QCOMPARE(control<QLabel>(&dialog, "labelBytesPerColumn")->text(), QStringLiteral("6"));
}

void PreferencesDialogTest::colours()
{
    // Fixed starting colours make the expected style sheet and the colour handed to the chooser
    // known in advance.
    prefs()->setTextColor(QColor(QStringLiteral("#000000")));
    prefs()->setLineOffsetColor(QColor(QStringLiteral("#aaaaaa")));
    PreferencesDialog dialog;
    QCOMPARE(control<QPushButton>(&dialog, "pushButtonText")->styleSheet(),
             QStringLiteral("QPushButton { background-color : #000000; color : #000000; }"));
    QString title;
    // A default QColor is invalid, which is also what QColorDialog::getColor() returns when the
    // user cancels.
    QColor initial, answer;
    QWidget *owner = nullptr;
    // Takes the place of the modal colour dialog, which would block the test. It records what the
    // window passed in and returns the current answer. The capture is by reference, so assigning
    // to answer before a click decides what that click returns.
    dialog.setColorChooser([&](const QColor &start, QWidget *parent, const QString &t) -> QColor {
        initial = start;
        title = t;
        owner = parent;
        return answer;
    });
    // Cancelled: nothing stored, the buttons painted again.
    answer = QColor();
    QSignalSpy changed(prefs(), &TrellanPreferences::textColorChanged);
    // The style sheet is emptied first. Otherwise the old colour would still be there after the
    // cancelled dialog, and the check below could not tell whether the button was painted again.
    control<QPushButton>(&dialog, "pushButtonText")->setStyleSheet(QString());
    QTest::mouseClick(control<QPushButton>(&dialog, "pushButtonText"), Qt::LeftButton);
    QCOMPARE(title, QStringLiteral("Text color"));
    QCOMPARE(owner, static_cast<QWidget *>(&dialog));
    QCOMPARE(initial, QColor(QStringLiteral("#000000")));
    QCOMPARE(changed.count(), 0);
    QVERIFY(control<QPushButton>(&dialog, "pushButtonText")->styleSheet().contains(QStringLiteral("#000000")));
    // Confirmed: stored at once, with the change signal the hex views follow.
    answer = QColor(QStringLiteral("#12ab34"));
    QTest::mouseClick(control<QPushButton>(&dialog, "pushButtonText"), Qt::LeftButton);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(prefs()->textColor(), answer);
    // Background and text get the same colour, so the button appears as a plain patch of it.
    QCOMPARE(control<QPushButton>(&dialog, "pushButtonText")->styleSheet(),
             QStringLiteral("QPushButton { background-color : #12ab34; color : #12ab34; }"));
    // The line offset colour's dialog has the line colour's title.
    answer = QColor(QStringLiteral("#010203"));
    QTest::mouseClick(control<QPushButton>(&dialog, "pushButtonLineOffset"), Qt::LeftButton);
    QCOMPARE(title, QStringLiteral("Line color"));
    QCOMPARE(prefs()->lineOffsetColor(), answer);
    // Every button has a dialog title of its own kind and edits its colour.
    const std::pair<QPushButton *, const char *> buttons[] = {
        {control<QPushButton>(&dialog, "pushButtonMainFill"), "Main selection fill color"},
        {control<QPushButton>(&dialog, "pushButtonMainStroke"), "Main selection stroke color"},
        {control<QPushButton>(&dialog, "pushButtonSecondaryFill"), "Secondary selection fill color"},
        {control<QPushButton>(&dialog, "pushButtonSecondaryStroke"), "Secondary selection stroke color"},
        {control<QPushButton>(&dialog, "pushButtonLine"), "Line color"},
        {control<QPushButton>(&dialog, "pushButtonBackground"), "Background color"},
        {control<QPushButton>(&dialog, "pushButtonSearchHighlightColor"), "Search highlight color"},
        {control<QPushButton>(&dialog, "pushButtonDiffEqualColor"), "Diff equal color"},
        {control<QPushButton>(&dialog, "pushButtonDiffDifferenceColor"), "Diff difference color"},
        {control<QPushButton>(&dialog, "pushButtonDiffInsertColor"), "Diff insert color"},
        {control<QPushButton>(&dialog, "pushButtonDiffDeleteColor"), "Diff delete color"},
        {control<QPushButton>(&dialog, "pushButtonDiffNotMatchedColor"), "Diff background color"},
    };
    // Each button gets a colour of its own: #102030 for the first, #182030 for the second, up to
    // #682030 for the twelfth. A button that kept or took over another's colour would therefore be
    // noticed.
    int shade = 0x10;
    for (const auto &button : buttons) {
        answer = QColor(shade, 0x20, 0x30);
        shade += 8;
        QTest::mouseClick(button.first, Qt::LeftButton);
        QCOMPARE(title, QString::fromLatin1(button.second));
        QVERIFY2(button.first->styleSheet().contains(answer.name()), button.second);
    }
}

void PreferencesDialogTest::font()
{
    // The label shows the family Qt really uses, so this case needs both DejaVu families installed
    // where the tests run.
    const QFont start(QStringLiteral("DejaVu Sans Mono"), 11);
    prefs()->setHexEditorFont(start);
    PreferencesDialog dialog;
    QCOMPARE(control<QLabel>(&dialog, "labelFontName")->text(), QStringLiteral("DejaVu Sans Mono"));
    QFont seen;
    // Stands in for the font dialog: it notes the font it was offered and answers with a different
    // family and size, as if the user had confirmed them.
    dialog.setFontChooser([&](const QFont &initial) {
        seen = initial;
        return QFont(QStringLiteral("DejaVu Serif"), 13);
    });
    QSignalSpy changed(prefs(), &TrellanPreferences::hexEditorFontChanged);
    QTest::mouseClick(control<QPushButton>(&dialog, "pushButtonSelectFont"), Qt::LeftButton);
    QCOMPARE(seen.family(), start.family());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(prefs()->hexEditorFont().family(), QStringLiteral("DejaVu Serif"));
    QCOMPARE(control<QLabel>(&dialog, "labelFontName")->text(), QStringLiteral("DejaVu Serif"));
}

// The real font dialog opens at the font the hex view shows, also for a
// stored family that is not installed (the earlier default "Courier").
void PreferencesDialogTest::fontDialogOpensAtTheShownFont()
{
    prefs()->setHexEditorFont(QFont(QStringLiteral("Courier"), 10));
    // QFontInfo gives the family really used for the request. The expected name is worked out this
    // way, so the case holds whether or not "Courier" is installed.
    const QString shown = QFontInfo(prefs()->hexEditorFont()).family();
    PreferencesDialog dialog;
    QCOMPARE(control<QLabel>(&dialog, "labelFontName")->text(), shown);
    QString opened;
    // The timer has to be started before the click, because the modal dialog runs its own event
    // loop and the click returns only after it closes. If no font dialog is active when it fires,
    // opened stays empty and the comparison fails.
    QTimer::singleShot(100, [&opened] {
        if (auto *fonts = qobject_cast<QFontDialog *>(QApplication::activeModalWidget())) {
            opened = fonts->currentFont().family();
            fonts->reject();
        }
    });
    QTest::mouseClick(control<QPushButton>(&dialog, "pushButtonSelectFont"), Qt::LeftButton);
    QCOMPARE(opened, shown);
    // Even after a cancelled dialog the preference has to report the family in use, which need not
    // be the name that was set.
    QCOMPARE(prefs()->hexEditorFont().family(), shown);
}

// OK in the real font dialog without a change keeps the font as the hex view
// shows it: a stored font names no style, and the dialog must not open on
// another face of the family (DejaVu Sans Mono's upright one is "Book", and
// its first is "Oblique").
void PreferencesDialogTest::fontDialogOkKeepsTheFont_data()
{
    // The rows vary weight, slant and family, and each has its own point size, so a wrong face and
    // a lost size both show up.
    QTest::addColumn<QFont>("stored");
    QFont upright(QStringLiteral("DejaVu Sans Mono"), 11);
    QFont bold(QStringLiteral("DejaVu Sans Mono"), 12);
    bold.setBold(true);
    QFont oblique(QStringLiteral("DejaVu Sans Mono"), 9);
    oblique.setItalic(true);
    QFont serif(QStringLiteral("DejaVu Serif"), 14);
    QTest::newRow("upright") << upright;
    QTest::newRow("bold") << bold;
    QTest::newRow("oblique") << oblique;
    QTest::newRow("another family") << serif;
}

void PreferencesDialogTest::fontDialogOkKeepsTheFont()
{
    // This local variable hides the helper function stored() for the rest of the case.
    QFETCH(QFont, stored);
    // A style name would pick the face by itself, and the rows would no longer cover fonts
    // described by weight and slant alone.
    QVERIFY(stored.styleName().isEmpty());
    prefs()->setHexEditorFont(stored);
    // The comparison is between resolved fonts, since the font coming back from the dialog may be
    // described differently and still be the same face.
    const QFontInfo shown(stored);
    PreferencesDialog dialog;
    bool answered = false;
    QTimer::singleShot(100, [&answered] {
        if (auto *fonts = qobject_cast<QFontDialog *>(QApplication::activeModalWidget())) {
            answered = true;
            fonts->accept();
        }
    });
    QTest::mouseClick(control<QPushButton>(&dialog, "pushButtonSelectFont"), Qt::LeftButton);
    // Without this check the case could pass with no dialog at all, as an untouched preference
    // would also keep its font.
    QVERIFY(answered);
    const QFont kept = prefs()->hexEditorFont();
    const QFontInfo keptShown(kept);
    QCOMPARE(kept.italic(), stored.italic());
    QCOMPARE(keptShown.italic(), shown.italic());
    QCOMPARE(keptShown.family(), shown.family());
    QCOMPARE(keptShown.pointSize(), shown.pointSize());
    QCOMPARE(keptShown.weight(), shown.weight());
    QCOMPARE(keptShown.styleName(), shown.styleName());
    QCOMPARE(control<QLabel>(&dialog, "labelFontName")->text(), shown.family());
}

void PreferencesDialogTest::updateInterval()
{
    PreferencesDialog dialog;
    QComboBox *box = control<QComboBox>(&dialog, "comboBoxCheckForUpdates");
    // Selecting the current index again emits no change signal. Going to 0 first makes the step to
    // 3 a real change, whatever the window loaded.
    box->setCurrentIndex(0);
    box->setCurrentIndex(3); // Monthly
    QCOMPARE(UpdateChecker::instance().updateCheckInterval(), qint64(18144000));
    box->setCurrentIndex(1);
    QCOMPARE(UpdateChecker::instance().updateCheckInterval(), qint64(86400));
}

// Follows the path of a real request: the controller emits a delegate and the application answers
// by showing its window. The checks come straight after each emit, so the request has to be
// handled before emit returns.
void PreferencesDialogTest::keptByTheApplication()
{
    App &app = *m_app;
    auto delegate = QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowPreferences, nullptr);
    emit app.controller()->sigApplicationDelegate(delegate);
    PreferencesDialog *dialog = app.application->preferencesDialog();
    QVERIFY(dialog && dialog->isVisible());
    control<QAction>(dialog, "actionColors")->trigger();
    // Closing must only hide the window. The pointer is used again below, so a dialog deleted on
    // close would leave it dangling.
    dialog->close();
    QVERIFY(!dialog->isVisible());
    // The same window again, on the page where it was left.
    emit app.controller()->sigApplicationDelegate(delegate);
    QCOMPARE(app.application->preferencesDialog(), dialog);
    QVERIFY(dialog->isVisible());
    // Index 3 is the Colors page chosen before closing. A newly made window would start at 0, so
    // this also shows that the page survived.
    QCOMPARE(control<QStackedWidget>(dialog, "stackedWidget")->currentIndex(), 3);
}

// init() makes the application for every row, and Qt allows only one at a time, so main must not
// hold another.
TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(PreferencesDialogTest)
#include "test_preferencesdialog.moc"

/*
 * Ties the controls of the form to the preferences object. The constructor builds the form, fills
 * it from the preferences and only then connects it, since filling the controls emits the same
 * signals as a user's change. After that, check boxes and most other controls call the preference
 * setters directly, while the font, the bytes per line and the colours pass through slots that ask
 * the user or convert the value first. The colours share one table: a button's slot names a row,
 * editColor() asks and stores, and paintColorButtons() reads all the colours back.
 */
#include "Preferences/PreferencesDialog.h"

#include "Preferences/TrellanPreferences.h"
#include "ui_PreferencesDialog.h"

#include <QActionGroup>
#include <QColorDialog>
#include <QFontDialog>
#include <QFontInfo>

#include <iterator>

// Q_INIT_RESOURCE declares a function at global scope and so cannot be used inside a namespace;
// this wrapper must stay outside the unnamed one below.
static void initPreferencesResources() { Q_INIT_RESOURCE(Preferences); }

namespace {

// One colour button: the button in the form, the preference it edits and
// the title of its colour dialog.  In the order the buttons are painted.
struct ColorButton {
    // A pointer to a member rather than to a button, so the table can be constant and exist before
    // any form does; it is joined with a form in paintColorButtons().
    QPushButton *Ui::PreferencesDialog::*button;
    QColor (TrellanPreferences::*get)() const;
    void (TrellanPreferences::*set)(const QColor &);
    // Kept untranslated: the macro only marks the text for the translation tools, and editColor()
    // translates it when the dialog opens, in the language then in use.
    const char *title;
};

// The order of the rows is the numbering of ColorIndex below. A row added, removed or moved here
// needs the same change there, or a button would edit another button's colour.
const ColorButton kColorButtons[] = {
    {&Ui::PreferencesDialog::pushButtonMainFill, &TrellanPreferences::mainSelectionFillColor,
     &TrellanPreferences::setMainSelectionFillColor,
     QT_TRANSLATE_NOOP("PreferencesDialog", "Main selection fill color")},
    {&Ui::PreferencesDialog::pushButtonMainStroke, &TrellanPreferences::mainSelectionStrokeColor,
     &TrellanPreferences::setMainSelectionStrokeColor,
     QT_TRANSLATE_NOOP("PreferencesDialog", "Main selection stroke color")},
    {&Ui::PreferencesDialog::pushButtonSecondaryFill, &TrellanPreferences::secondarySelectionFillColor,
     &TrellanPreferences::setSecondarySelectionFillColor,
     QT_TRANSLATE_NOOP("PreferencesDialog", "Secondary selection fill color")},
    {&Ui::PreferencesDialog::pushButtonSecondaryStroke, &TrellanPreferences::secondarySelectionStrokeColor,
     &TrellanPreferences::setSecondarySelectionStrokeColor,
     QT_TRANSLATE_NOOP("PreferencesDialog", "Secondary selection stroke color")},
    {&Ui::PreferencesDialog::pushButtonText, &TrellanPreferences::textColor, &TrellanPreferences::setTextColor,
     QT_TRANSLATE_NOOP("PreferencesDialog", "Text color")},
    {&Ui::PreferencesDialog::pushButtonLine, &TrellanPreferences::lineColor, &TrellanPreferences::setLineColor,
     QT_TRANSLATE_NOOP("PreferencesDialog", "Line color")},
    // The line offset colour's dialog has the line colour's title.
    {&Ui::PreferencesDialog::pushButtonLineOffset, &TrellanPreferences::lineOffsetColor,
     &TrellanPreferences::setLineOffsetColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Line color")},
    {&Ui::PreferencesDialog::pushButtonBackground, &TrellanPreferences::backgroundColor,
     &TrellanPreferences::setBackgroundColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Background color")},
    {&Ui::PreferencesDialog::pushButtonSearchHighlightColor, &TrellanPreferences::searchHighlightColor,
     &TrellanPreferences::setSearchHighlightColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Search highlight color")},
    {&Ui::PreferencesDialog::pushButtonDiffEqualColor, &TrellanPreferences::diffEqualColor,
     &TrellanPreferences::setDiffEqualColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Diff equal color")},
    {&Ui::PreferencesDialog::pushButtonDiffDifferenceColor, &TrellanPreferences::diffDifferentColor,
     &TrellanPreferences::setDiffDifferentColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Diff difference color")},
    {&Ui::PreferencesDialog::pushButtonDiffInsertColor, &TrellanPreferences::diffInsertedColor,
     &TrellanPreferences::setDiffInsertedColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Diff insert color")},
    {&Ui::PreferencesDialog::pushButtonDiffDeleteColor, &TrellanPreferences::diffDeletedColor,
     &TrellanPreferences::setDiffDeletedColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Diff delete color")},
    {&Ui::PreferencesDialog::pushButtonDiffNotMatchedColor, &TrellanPreferences::diffNotMatchedColor,
     &TrellanPreferences::setDiffNotMatchedColor, QT_TRANSLATE_NOOP("PreferencesDialog", "Diff background color")},
};

// Positions in kColorButtons, counted from 0: LineOffset is 6 and so means the seventh row, that
// of pushButtonLineOffset. Nothing checks at compile time that the two lists agree.
enum ColorIndex {
    MainFill,
    MainStroke,
    SecondaryFill,
    SecondaryStroke,
    Text,
    Line,
    LineOffset,
    Background,
    SearchHighlight,
    DiffEqual,
    DiffDifferent,
    DiffInserted,
    DiffDeleted,
    DiffNotMatched
};

} // namespace

// The order of the steps matters: the resources are registered before setupUi() can refer to them,
// the values are loaded before the connections exist, and the first page is triggered after them.
// The two choosers start as Qt's own dialogs and can be replaced later through the setters.
PreferencesDialog::PreferencesDialog(QWidget *parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::PreferencesDialog>()),
      m_preferences(TrellanPreferences::instance()),
      m_chooseColor([](const QColor &initial, QWidget *owner, const QString &title) {
          return QColorDialog::getColor(initial, owner, title);
      }),
      m_chooseFont([](const QFont &initial) {
          // getFont() wants this flag, but it is not read: the returned font alone is the answer.
          bool ok = false;
          // A cancel gives back the font it started with.
          return QFontDialog::getFont(&ok, initial, nullptr);
      })
{
    initPreferencesResources();
    m_ui->setupUi(this);
    // Closing only hides it: the application keeps the window for the run.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // An open preferences window does not keep the program running once the last of the other
    // windows has been closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Must come before makeConnections(): with the signals connected, setting a control to its
    // stored value would write that value back to the preferences and could announce changes
    // nobody made.
    loadValues();
    makeConnections();
    // The system-profile section belongs to an update service this program
    // does not have.
    for (QWidget *widget :
         {static_cast<QWidget *>(m_ui->label_22), static_cast<QWidget *>(m_ui->line_3),
          static_cast<QWidget *>(m_ui->label_23), static_cast<QWidget *>(m_ui->checkBoxSendSystemProfile)})
        widget->hide();
    // The tool bar shows which page is up.
    auto *pages = new QActionGroup(this);
    // An action group is exclusive unless told otherwise, so checking one page's action unchecks
    // the one before. The actions must be checkable for the tool bar to show this.
    for (QAction *action :
         {m_ui->actionGrammars, m_ui->actionHexEditor, m_ui->actionMessages, m_ui->actionColors, m_ui->actionUpdates}) {
        action->setCheckable(true);
        pages->addAction(action);
    }
    // Makes the Updates page reachable whatever state the form gave its action.
    m_ui->actionUpdates->setEnabled(true);
    // Triggering, rather than setting the page, both checks the action and runs
    // slotShowPreferencesGrammars(), so the tool bar and the page agree from the start. It works
    // only once makeConnections() has run.
    m_ui->actionGrammars->trigger();
}

// Defined here because the header only declares Ui::PreferencesDialog, and the unique_ptr needs
// the complete type to delete it.
PreferencesDialog::~PreferencesDialog() = default;

// Copies the preferences into the controls and stores nothing itself. That holds only while the
// controls are unconnected; a call after makeConnections() would send changed values on to the
// setters.
void PreferencesDialog::loadValues()
{
    TrellanPreferences *p = m_preferences;
    m_ui->checkBoxSuggestGrammars->setChecked(p->suggestGrammars());
    m_ui->checkBoxApplyGrammarsWithoutAsking->setChecked(p->applyGrammarsWithoutAsking());
    m_ui->checkBoxHideCompleteGrammars->setChecked(p->hideCompleteGrammars());
    m_ui->checkBoxShowGrammarsAvailableOnTheWebSite->setChecked(p->showGrammarsAvailableOnTheWebsite());
    m_ui->checkBoxParseFilesOnGrammarChangesAuto->setChecked(p->parseFilesOnGrammarChangesAuto());

    // Shows the family the system really uses for the stored font, which differs from the stored
    // name when that is an alias or is not installed.
    m_ui->labelFontName->setText(QFontInfo(p->hexEditorFont()).family());
    m_ui->checkBoxDisplayPrefixBeforeLineOffset->setChecked(p->displayPrefix());
    m_ui->checkBoxDisplayTextWhenDisplayingResults->setChecked(p->displayTextWithResults());
    m_ui->horizontalSliderBytesPerColumn->setValue(p->bytesPerColumn());
    // Set by hand because the slider's valueChanged signal is not connected yet. The label takes
    // the stored number, whereas the slider holds its value within its own range.
    m_ui->labelBytesPerColumn->setText(QString::number(p->bytesPerColumn()));
    const int bytesPerLine = p->bytesPerLine();
    // Zero and below are shown as "auto" and other values as their number: -1 gives "auto", 16
    // gives "16". bytesPerLineValueChanged() is the way back.
    m_ui->comboBoxBytesPerLine->setCurrentText(bytesPerLine <= 0 ? QStringLiteral("auto")
                                                                 : QString::number(bytesPerLine));
    m_ui->checkBoxCopyBytesAsText->setChecked(p->copyBytesAsText());
    m_ui->checkBoxInsertSpaces->setChecked(p->insertSpaces());

    m_ui->checkBoxMsgFatal->setChecked(p->msgFatalEnabled());
    m_ui->checkBoxMsgError->setChecked(p->msgErrorEnabled());
    m_ui->checkBoxMsgWarning->setChecked(p->msgWarningEnabled());
    m_ui->checkBoxMsgInfo->setChecked(p->msgInfoEnabled());
    m_ui->checkBoxMsgVerbose->setChecked(p->msgVerboseEnabled());
    // The preference is the position of the entry in the combo box, so reordering the entries in
    // the form changes what stored values mean.
    m_ui->comboBoxShowMessagesIn->setCurrentIndex(p->msgShowIn());

    paintColorButtons();

    m_ui->checkBoxCheckForUpdatesAuto->setChecked(p->checkForUpdatesAuto());
    // Here too the value is an entry's position; it is not a number of seconds.
    m_ui->comboBoxCheckForUpdates->setCurrentIndex(static_cast<int>(p->checkForUpdatesInterval()));
    m_ui->checkBoxDownloadUpdatesAuto->setChecked(p->downloadUpdatesAuto());
    m_ui->checkBoxSendSystemProfile->setChecked(p->sendSystemProfileWhenCheckingForUpdates());
}

// Runs once, from the constructor. A second run would double the connections, and one click on a
// colour button would then open its dialog twice.
void PreferencesDialog::makeConnections()
{
    Ui::PreferencesDialog *f = m_ui.get();
    TrellanPreferences *p = m_preferences;
    // triggered comes from the user or from trigger(), not from setChecked(), so the action group
    // unchecking a page's action does not switch pages.
    connect(f->actionGrammars, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesGrammars);
    connect(f->actionHexEditor, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesHexEditor);
    connect(f->actionMessages, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesMessages);
    connect(f->actionColors, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesColors);
    connect(f->actionUpdates, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesUpdates);

    // Pairs each check box with the setter of the preference that loadValues() reads into it; both
    // places need a line for a new check box.
    const std::pair<QCheckBox *, void (TrellanPreferences::*)(bool)> checkBoxes[] = {
        {f->checkBoxSuggestGrammars, &TrellanPreferences::setSuggestGrammars},
        {f->checkBoxApplyGrammarsWithoutAsking, &TrellanPreferences::setApplyGrammarsWithoutAsking},
        {f->checkBoxHideCompleteGrammars, &TrellanPreferences::setHideCompleteGrammars},
        {f->checkBoxShowGrammarsAvailableOnTheWebSite, &TrellanPreferences::setShowGrammarsAvailableOnTheWebsite},
        {f->checkBoxParseFilesOnGrammarChangesAuto, &TrellanPreferences::setParseFilesOnGrammarChangesAuto},
        {f->checkBoxDisplayPrefixBeforeLineOffset, &TrellanPreferences::setDisplayPrefix},
        {f->checkBoxDisplayTextWhenDisplayingResults, &TrellanPreferences::setDisplayTextWithResults},
        {f->checkBoxCopyBytesAsText, &TrellanPreferences::setCopyBytesAsText},
        {f->checkBoxInsertSpaces, &TrellanPreferences::setInsertSpaces},
        {f->checkBoxMsgFatal, &TrellanPreferences::setMsgFatalEnabled},
        {f->checkBoxMsgError, &TrellanPreferences::setMsgErrorEnabled},
        {f->checkBoxMsgWarning, &TrellanPreferences::setMsgWarningEnabled},
        {f->checkBoxMsgInfo, &TrellanPreferences::setMsgInfoEnabled},
        {f->checkBoxMsgVerbose, &TrellanPreferences::setMsgVerboseEnabled},
        {f->checkBoxCheckForUpdatesAuto, &TrellanPreferences::setCheckForUpdatesAuto},
        {f->checkBoxDownloadUpdatesAuto, &TrellanPreferences::setDownloadUpdatesAuto},
        {f->checkBoxSendSystemProfile, &TrellanPreferences::setSendSystemProfileWhenCheckingForUpdates},
    };
    // toggled also fires when code changes the box, not just on a click, which is why the loading
    // has to be over by now.
    for (const auto &entry : checkBoxes)
        connect(entry.first, &QCheckBox::toggled, p, entry.second);

    connect(f->pushButtonSelectFont, &QPushButton::clicked, this, &PreferencesDialog::slotSelectFontClicked);
    // Dragging stores every position passed; the label follows every change,
    // also those of the keyboard, which are not stored.
    connect(f->horizontalSliderBytesPerColumn, &QSlider::sliderMoved, p, &TrellanPreferences::setBytesPerColumn);
    connect(f->horizontalSliderBytesPerColumn, &QSlider::valueChanged, this,
            &PreferencesDialog::slotSliderBytesPerColumnMoved);
    // The text is followed and not the position, since the number in it is the value to store.
    connect(f->comboBoxBytesPerLine, &QComboBox::currentTextChanged, this,
            &PreferencesDialog::bytesPerLineValueChanged);
    // QOverload picks the signal that carries the position, the same number loadValues() hands to
    // setCurrentIndex().
    connect(f->comboBoxShowMessagesIn, QOverload<int>::of(&QComboBox::currentIndexChanged), p,
            &TrellanPreferences::setMsgShowIn);
    connect(f->comboBoxCheckForUpdates, QOverload<int>::of(&QComboBox::currentIndexChanged), p,
            &TrellanPreferences::setCheckForUpdatesInterval);

    // The index inside a slot must lead to the row of kColorButtons that holds the same button;
    // otherwise a click would change one colour and the button would go on showing another.
    const std::pair<QPushButton *, void (PreferencesDialog::*)()> colorSlots[] = {
        {f->pushButtonMainFill, &PreferencesDialog::mainSelectionFillColorButtonClicked},
        {f->pushButtonMainStroke, &PreferencesDialog::mainSelectionStrokeColorButtonClicked},
        {f->pushButtonSecondaryFill, &PreferencesDialog::secondarySelectionFillColorButtonClicked},
        {f->pushButtonSecondaryStroke, &PreferencesDialog::secondarySelectionStrokeColorButtonClicked},
        {f->pushButtonText, &PreferencesDialog::textColorButtonClicked},
        {f->pushButtonLine, &PreferencesDialog::lineColorButtonClicked},
        {f->pushButtonLineOffset, &PreferencesDialog::lineOffsetColorButtonClicked},
        {f->pushButtonBackground, &PreferencesDialog::backgroundColorButtonClicked},
        {f->pushButtonSearchHighlightColor, &PreferencesDialog::searchHighlightColorButtonClicked},
        {f->pushButtonDiffEqualColor, &PreferencesDialog::diffEqualColorButtonClicked},
        {f->pushButtonDiffDifferenceColor, &PreferencesDialog::diffDifferentColorButtonClicked},
        {f->pushButtonDiffInsertColor, &PreferencesDialog::diffInsertedColorButtonClicked},
        {f->pushButtonDiffDeleteColor, &PreferencesDialog::diffDeletedColorButtonClicked},
        {f->pushButtonDiffNotMatchedColor, &PreferencesDialog::diffNotMatchedColorButtonClicked},
    };
    for (const auto &entry : colorSlots)
        connect(entry.first, &QPushButton::clicked, this, entry.second);
}

// The numbers in these five slots are the positions of the pages in the form's stacked widget.
// Moving or inserting a page in the form means renumbering them.
void PreferencesDialog::slotShowPreferencesGrammars() { m_ui->stackedWidget->setCurrentIndex(0); }
void PreferencesDialog::slotShowPreferencesHexEditor() { m_ui->stackedWidget->setCurrentIndex(1); }
void PreferencesDialog::slotShowPreferencesMessages() { m_ui->stackedWidget->setCurrentIndex(2); }
void PreferencesDialog::slotShowPreferencesColors() { m_ui->stackedWidget->setCurrentIndex(3); }
void PreferencesDialog::slotShowPreferencesUpdates() { m_ui->stackedWidget->setCurrentIndex(4); }

void PreferencesDialog::slotSelectFontClicked()
{
    // The dialog lists installed families and their faces by name: it opens
    // at the family and face the hex view shows, which a stored alias or
    // missing family only stands for.  A stored font names no face, and the
    // dialog would take the family's first one (DejaVu's upright face is
    // "Book", its first "Oblique").
    QFont current = m_preferences->hexEditorFont();
    // Taken before the font is changed, so that family and face come from one and the same match;
    // a QFontInfo does not follow later changes of its font.
    const QFontInfo shown(current);
    current.setFamily(shown.family());
    current.setStyleName(shown.styleName());
    const QFont font = m_chooseFont(current);
    // Runs after a cancel as well: the font that comes back is then the starting one, with the
    // family and face filled in above.
    m_preferences->setHexEditorFont(font);
    m_ui->labelFontName->setText(font.family());
}

// Only shows the number; storing it is left to the sliderMoved connection.
void PreferencesDialog::slotSliderBytesPerColumnMoved(int newVal)
{
    m_ui->labelBytesPerColumn->setText(QString::number(newVal));
}

void PreferencesDialog::bytesPerLineValueChanged(const QString &value)
{
    // Not a number, 0 or below: fit the line to the window's width.
    const int bytes = value.toInt();
    // All values below 1 become the single value -1. "auto" converts to 0, is stored as -1, and
    // loadValues() turns that into "auto" again; "16" is stored as 16.
    m_preferences->setBytesPerLine(bytes < 1 ? -1 : bytes);
}

// Draws each button as a plain patch of its colour, read afresh from the preferences, so a new row
// in the table is painted without further code.
void PreferencesDialog::paintColorButtons()
{
    for (const ColorButton &entry : kColorButtons) {
        // The same name serves as background and text colour, which makes the button's caption
        // blend into the patch: pure red gives #ff0000 for both. The name leaves out the alpha
        // part.
        const QString name = (m_preferences->*entry.get)().name();
        (m_ui.get()->*entry.button)
            ->setStyleSheet(QStringLiteral("QPushButton { background-color : %1; color : %2; }").arg(name, name));
    }
}

// The common path of all the colour buttons: look up the row, ask with the current colour as the
// start, store the answer and repaint.
void PreferencesDialog::editColor(int index)
{
    // The index is not checked, so it must be a ColorIndex value, 0 to 13.
    const ColorButton &entry = kColorButtons[index];
    const QColor chosen = m_chooseColor((m_preferences->*entry.get)(), this, tr(entry.title));
    // An invalid colour means the user cancelled; the preference then keeps its value and sends no
    // change.
    if (chosen.isValid())
        (m_preferences->*entry.set)(chosen);
    // Repaints from the preferences and not from the chosen colour, so the buttons show what was
    // really stored.
    paintColorButtons();
}

// These slots differ only in the row they name. A click on the line offset button, for example,
// passes 6, and editColor() then reads and sets lineOffsetColor.
void PreferencesDialog::mainSelectionFillColorButtonClicked() { editColor(MainFill); }
void PreferencesDialog::mainSelectionStrokeColorButtonClicked() { editColor(MainStroke); }
void PreferencesDialog::secondarySelectionFillColorButtonClicked() { editColor(SecondaryFill); }
void PreferencesDialog::secondarySelectionStrokeColorButtonClicked() { editColor(SecondaryStroke); }
void PreferencesDialog::textColorButtonClicked() { editColor(Text); }
void PreferencesDialog::lineColorButtonClicked() { editColor(Line); }
void PreferencesDialog::lineOffsetColorButtonClicked() { editColor(LineOffset); }
void PreferencesDialog::backgroundColorButtonClicked() { editColor(Background); }
void PreferencesDialog::searchHighlightColorButtonClicked() { editColor(SearchHighlight); }
void PreferencesDialog::diffEqualColorButtonClicked() { editColor(DiffEqual); }
void PreferencesDialog::diffDifferentColorButtonClicked() { editColor(DiffDifferent); }
void PreferencesDialog::diffInsertedColorButtonClicked() { editColor(DiffInserted); }
void PreferencesDialog::diffDeletedColorButtonClicked() { editColor(DiffDeleted); }
void PreferencesDialog::diffNotMatchedColorButtonClicked() { editColor(DiffNotMatched); }

/*
 * Lets the user look for text, a number, a bit mask or strings in a document and lists the hits in
 * a table. Each input tab keeps its fields in step: a typed value is converted to hex or binary,
 * partner fields are filled with their signals blocked, and the result goes to the worker, whose
 * signals report start, progress, count and hits. The hits go into the model, and
 * sigSearchResultsChanged tells listeners to fetch them through searchResults(). While a search is
 * pending, searchPending is set and edits of the document are kept in editsSinceSearch, so that
 * the arriving hits can be moved to match.
 */
#include "FindDialog/FindDialog.h"

#include "FindDialog/FindResultItemDelegate.h"
#include "FindDialog/SearchResultsModel.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/StringFactoryQT.h"

#include "rc.h"
#include "stringfactory.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QShowEvent>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <climits>
#include <iterator>

// The order matters: buildForm creates the widgets that later steps use, and the combo boxes of
// the number and strings tabs get their entries before connectFields, so filling them starts no
// search.
FindDialog::FindDialog(QWidget *parent) : QDialog(parent)
{
    buildForm();
    model = new SearchResultsModel(this);
    delegate = new FindResultItemDelegate(this);
    tableViewSearchResults->setModel(model);
    tableViewSearchResults->setItemDelegate(delegate);
    connect(tableViewSearchResults->horizontalHeader(), &QHeaderView::sectionResized, delegate,
            &FindResultItemDelegate::slotColumnResized);
    progressBarFindProgress->hide();
    // These four fields show their digits in groups; eventFilter takes the spaces out when a field
    // gains the focus and puts them back when it loses it.
    for (QLineEdit *field : {lineEditNumberHex, lineEditTextHex, lineEditMaskHex, lineEditMaskBinary})
        field->installEventFilter(this);
    connectFields();
    {
        // connectFields has already run, and adding entries to an empty combo box selects the
        // first one. With signals on, that would call the encoding slots and start searches before
        // the dialog is set up.
        StringFactoryQT factory;
        const QStringList encodings = factory.availableEncodings();
        SignalBlocker text(comboBoxTextEncoding);
        SignalBlocker strings(comboBoxStringsEncoding);
        comboBoxTextEncoding->addItems(encodings);
        comboBoxStringsEncoding->addItems(encodings);
    }
    // Runs before the worker's signals are connected and starts no search itself, because
    // setEncoding blocks the combo boxes while it selects the entry.
    setEncoding(QStringLiteral("ISO-8859-1"));
    connect(tableViewSearchResults, &QAbstractItemView::doubleClicked, this, &FindDialog::slotResultDoubleClicked);
    connect(&worker, &FindWorker::sigFindProgress, this, &FindDialog::slotUpdateProgress);
    connect(&worker, &FindWorker::sigResultCount, this, &FindDialog::slotUpdateResultCount);
    connect(&worker, &FindWorker::sigFindResultsReady, this, &FindDialog::slotFindResultsReady);
    connect(&worker, &FindWorker::sigSearchStarted, this, &FindDialog::slotSearchStarted);
    connect(&worker, &FindWorker::sigFindMessage, this, &FindDialog::slotFindMessage);
    connect(tabWidgetStrings, &QTabWidget::currentChanged, this, &FindDialog::slotCurrentTabChanged);
    connect(this, &FindDialog::sigShowInTableInterrupted, this, &FindDialog::slotShowInTableInterrupted);
    // Qt needs the type registered by name to carry it as an argument through a queued connection.
    qRegisterMetaType<QVector<int>>("QVector<int>");
}

FindDialog::~FindDialog()
{
    // The worker must have stopped before the members and child widgets it reports to are
    // destroyed.
    worker.cancelAndWait();
}

void FindDialog::buildForm()
{
    // Builds the widgets by hand, with no signal connected yet. The order of the tabs (Text 0,
    // Number 1, Mask 2, Strings 3) is relied on by slotCurrentTabChanged and focusSearchField, so
    // a tab added or moved here means a change there.
    setWindowTitle(tr("Find"));
    resize(473, 519);
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto *layout = new QVBoxLayout(this);
    tabWidgetStrings = new QTabWidget(this);
    tabWidgetStrings->setObjectName(QStringLiteral("tabWidgetStrings"));
    // Returns the plain QWidget pointer, so callers cast it back; the static_cast is valid because
    // each object is created with that very type in the same expression.
    auto named = [](QWidget *w, const char *name) {
        w->setObjectName(QLatin1String(name));
        return w;
    };

    auto *tabText = named(new QWidget, "tabText");
    auto *textForm = new QFormLayout(tabText);
    lineEditTextValue = static_cast<QLineEdit *>(named(new QLineEdit, "lineEditTextValue"));
    comboBoxTextEncoding = static_cast<QComboBox *>(named(new QComboBox, "comboBoxTextEncoding"));
    lineEditTextHex = static_cast<QLineEdit *>(named(new QLineEdit, "lineEditTextHex"));
    textForm->addRow(tr("Value:"), lineEditTextValue);
    textForm->addRow(tr("Encoding:"), comboBoxTextEncoding);
    textForm->addRow(tr("Hex:"), lineEditTextHex);
    tabWidgetStrings->addTab(tabText, tr("Text"));

    auto *tabNumber = named(new QWidget, "tabNumber");
    auto *numberForm = new QFormLayout(tabNumber);
    lineEditNumberValue = static_cast<QLineEdit *>(named(new QLineEdit, "lineEditNumberValue"));
    comboBoxNumberFormatBit = static_cast<QComboBox *>(named(new QComboBox, "comboBoxNumberFormatBit"));
    // numberFormat and pickNumberWidth work with the positions of these entries, not their texts,
    // which are translated. The same holds for the sign and byte order boxes below.
    comboBoxNumberFormatBit->addItems({tr("8 Bit"), tr("16 Bit"), tr("32 Bit"), tr("64 Bit")});
    comboBoxNumberFormatSign = static_cast<QComboBox *>(named(new QComboBox, "comboBoxNumberFormatSign"));
    comboBoxNumberFormatSign->addItems({tr("Unsigned"), tr("Signed")});
    comboBoxNumberFormatEndianness =
        static_cast<QComboBox *>(named(new QComboBox, "comboBoxNumberFormatEndianness"));
    comboBoxNumberFormatEndianness->addItems({tr("Big Endian"), tr("Little Endian")});
    auto *formatRow = new QHBoxLayout;
    formatRow->addWidget(comboBoxNumberFormatBit);
    formatRow->addWidget(comboBoxNumberFormatSign);
    formatRow->addWidget(comboBoxNumberFormatEndianness);
    lineEditNumberHex = static_cast<QLineEdit *>(named(new QLineEdit, "lineEditNumberHex"));
    numberForm->addRow(tr("Value:"), lineEditNumberValue);
    numberForm->addRow(tr("Format:"), formatRow);
    numberForm->addRow(tr("Hex:"), lineEditNumberHex);
    tabWidgetStrings->addTab(tabNumber, tr("Number"));

    auto *tabMask = named(new QWidget, "tabMask");
    auto *maskForm = new QFormLayout(tabMask);
    lineEditMaskHex = static_cast<QLineEdit *>(named(new QLineEdit, "lineEditMaskHex"));
    lineEditMaskBinary = static_cast<QLineEdit *>(named(new QLineEdit, "lineEditMaskBinary"));
    maskForm->addRow(tr("Hex:"), lineEditMaskHex);
    maskForm->addRow(tr("Binary:"), lineEditMaskBinary);
    tabWidgetStrings->addTab(tabMask, tr("Mask"));

    auto *tabStrings = named(new QWidget, "tabStrings");
    auto *stringsForm = new QFormLayout(tabStrings);
    comboBoxStringsLength = static_cast<QComboBox *>(named(new QComboBox, "comboBoxStringsLength"));
    // The entries are plain numbers because startStringsSearch converts the current text back with
    // toUInt.
    for (int n = 3; n <= 20; ++n)
        comboBoxStringsLength->addItem(QString::number(n));
    comboBoxStringsLength->setCurrentText(QStringLiteral("8"));
    checkBoxStringsAndLonger =
        static_cast<QCheckBox *>(named(new QCheckBox(tr("... and longer")), "checkBoxStringsAndLonger"));
    checkBoxStringsAndLonger->setChecked(true);
    auto *lengthRow = new QHBoxLayout;
    lengthRow->addWidget(comboBoxStringsLength);
    lengthRow->addWidget(checkBoxStringsAndLonger);
    lengthRow->addStretch();
    comboBoxStringsEncoding = static_cast<QComboBox *>(named(new QComboBox, "comboBoxStringsEncoding"));
    stringsForm->addRow(tr("Length:"), lengthRow);
    stringsForm->addRow(tr("Encoding:"), comboBoxStringsEncoding);
    tabWidgetStrings->addTab(tabStrings, tr("Strings"));
    tabWidgetStrings->setCurrentIndex(0);
    layout->addWidget(tabWidgetStrings);

    tableViewSearchResults = static_cast<QTableView *>(named(new QTableView, "tableViewSearchResults"));
    tableViewSearchResults->setMinimumHeight(250);
    tableViewSearchResults->setSelectionMode(QAbstractItemView::SingleSelection);
    tableViewSearchResults->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableViewSearchResults->horizontalHeader()->setStretchLastSection(true);
    tableViewSearchResults->verticalHeader()->hide();
    tableViewSearchResults->setWordWrap(false);
    layout->addWidget(tableViewSearchResults);

    auto *resultsRow = new QHBoxLayout;
    labelResults = static_cast<QLabel *>(named(new QLabel(tr("Results:")), "labelResults"));
    labelSearchResultsCount = static_cast<QLabel *>(named(new QLabel(QStringLiteral("0")), "labelSearchResultsCount"));
    labelFindMessage = static_cast<QLabel *>(named(new QLabel, "labelFindMessage"));
    labelFindMessage->setWordWrap(true);
    resultsRow->addWidget(labelResults);
    resultsRow->addWidget(labelSearchResultsCount);
    resultsRow->addSpacing(12);
    resultsRow->addWidget(labelFindMessage, 1);
    layout->addLayout(resultsRow);

    progressBarFindProgress = static_cast<QProgressBar *>(named(new QProgressBar, "progressBarFindProgress"));
    progressBarFindProgress->setValue(0);
    progressBarFindProgress->setTextVisible(false);
    layout->addWidget(progressBarFindProgress);
}

// A combo box's new entry goes to the slot as its text.
void FindDialog::connectText(QComboBox *combo, void (FindDialog::*slot)(const QString &))
{
    // The signal's int overload is used and the text is looked up here, so one helper serves slots
    // that take a QString. If the box loses its selection, index is -1 and the slot gets an empty
    // text.
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this, combo, slot](int index) { (this->*slot)(combo->itemText(index)); });
}

// A QLineEdit emits textChanged for typing and for setText, but textEdited for typing only. So the
// Edited slots update the partner field, and the Changed slots of the hex fields start the search.
// For a value or binary field the Edited slot does both, and its Changed slot is empty.
void FindDialog::connectFields()
{
    connect(lineEditTextValue, &QLineEdit::textChanged, this, &FindDialog::slotTextValueChanged);
    connect(lineEditTextValue, &QLineEdit::textEdited, this, &FindDialog::slotTextValueEdited);
    connect(lineEditTextHex, &QLineEdit::textChanged, this, &FindDialog::slotTextHexChanged);
    connect(lineEditTextHex, &QLineEdit::textEdited, this, &FindDialog::slotTextHexEdited);
    connectText(comboBoxTextEncoding, &FindDialog::slotTextEncodingChanged);
    connect(lineEditNumberValue, &QLineEdit::textChanged, this, &FindDialog::slotNumberValueChanged);
    connect(lineEditNumberValue, &QLineEdit::textEdited, this, &FindDialog::slotNumberValueEdited);
    connect(lineEditNumberHex, &QLineEdit::textChanged, this, &FindDialog::slotNumberHexChanged);
    connect(lineEditNumberHex, &QLineEdit::textEdited, this, &FindDialog::slotNumberHexEdited);
    for (QComboBox *combo : {comboBoxNumberFormatBit, comboBoxNumberFormatSign, comboBoxNumberFormatEndianness})
        connectText(combo, &FindDialog::slotNumberFormatChanged);
    connect(lineEditMaskHex, &QLineEdit::textChanged, this, &FindDialog::slotMaskHexChanged);
    connect(lineEditMaskHex, &QLineEdit::textEdited, this, &FindDialog::slotMaskHexEdited);
    connect(lineEditMaskBinary, &QLineEdit::textChanged, this, &FindDialog::slotMaskBinaryChanged);
    connect(lineEditMaskBinary, &QLineEdit::textEdited, this, &FindDialog::slotMaskBinaryEdited);
    connectText(comboBoxStringsLength, &FindDialog::slotStringsLengthChanged);
    connect(checkBoxStringsAndLonger, &QCheckBox::toggled, this, &FindDialog::slotStringsAndLongerChanged);
    connectText(comboBoxStringsEncoding, &FindDialog::slotStringsEncodingChanged);
}

void FindDialog::setByteArray(ByteArray *array)
{
    // The worker searches the same document from which the model shows its hits, so both get the
    // new array together.
    worker.setByteArray(array);
    model->setByteArray(array);
}

void FindDialog::setEncoding(const QString &name)
{
    // The list holds the factory's names; an alias is looked up by its standard name.
    QString listed = name;
    {
        // The lookup is made only if the name is not in the list, ignoring case, and the factory
        // could be opened. If it fails, the name is used as given.
        StringFactoryQT factory;
        const QByteArray utf8 = name.toUtf8();
        const char *standard = nullptr;
        if (comboBoxTextEncoding->findText(name, Qt::MatchFixedString) < 0 && factory.factory() &&
            StringFactoryQueryStandardName(factory.factory(), &standard, utf8.constData()) == 0 && standard)
            listed = QString::fromUtf8(standard);
    }
    for (QComboBox *combo : {comboBoxTextEncoding, comboBoxStringsEncoding}) {
        // Selecting an entry here must not act like a user's choice, which would convert the
        // fields again and start a search. A name that is not found leaves the box as it was.
        SignalBlocker blocker(combo);
        const int index = combo->findText(listed, Qt::MatchFixedString);
        if (index >= 0)
            combo->setCurrentIndex(index);
    }
    model->setEncoding(name);
}

// Starts a text search for given bytes, as if their hex had been typed: the value field shows them
// decoded in the current encoding, and findText is called directly because both fields are filled
// with signals blocked.
void FindDialog::setSearchBytes(const unsigned char *bytes, int length)
{
    const QString hex = HexStrConverter::bytesToHex(bytes, length, false).toLower();
    {
        SignalBlocker blocker(lineEditTextValue);
        lineEditTextValue->setText(HexStrConverter::hexToText(hex, comboBoxTextEncoding->currentText(), true));
    }
    // Marks the hex as leading, so a later change of encoding decodes the same bytes again instead
    // of making new bytes from the displayed text.
    lastTextEdit = true;
    tabWidgetStrings->setCurrentIndex(0);
    setGrouped(lineEditTextHex, hex, 2);
    worker.findText(hex);
}

// In groups of two digits, n bytes take 3n - 1 characters: two digits each and a space between
// neighbours. With QLineEdit's default limit of 32767 this gives 32768 / 3 = 10922 bytes, which
// need 32765 characters.
int FindDialog::maximumSearchBytes() { return (QLineEdit().maxLength() + 1) / 3; }

HSORTCOL FindDialog::searchResults() const
{
    return model->hitCollection();
}

// Keeps the hits in line with an insertion or other edit of the document. During a search the edit
// is also stored, in order of arrival, for slotFindResultsReady to apply to the hits that are
// still to come.
void FindDialog::followEdit(bool insertion, const BYTEARRAYRANGE &range)
{
    SearchHits::Edit edit;
    edit.insertion = insertion;
    edit.range = range;
    if (searchPending)
        editsSinceSearch.push_back(edit);
    model->followEdit(edit);
    // While a search is pending the label shows the worker's running count, which the model's row
    // count must not overwrite.
    if (!searchPending)
        labelSearchResultsCount->setText(QString::number(model->rowCount()));
}

void FindDialog::dropHits(const QString &why)
{
    // A running search reads the bytes as they were.
    worker.cancelAndWait();
    // With the search stopped, no hits are coming to which stored edits could apply, and later
    // edits need not be stored.
    searchPending = false;
    editsSinceSearch.clear();
    progressBarFindProgress->hide();
    labelSearchResultsCount->setText(QStringLiteral("0"));
    labelFindMessage->setText(why);
    // Listeners are told only if there were hits to lose. The model is emptied first, so a
    // listener that calls searchResults() no longer sees the old ones.
    if (model->rowCount() > 0) {
        model->setResults(nullptr);
        emit sigSearchResultsChanged();
    }
}

QString FindDialog::grouped(const QString &text, int group)
{
    // Existing spaces and tabs go first, so grouping a grouped text again changes nothing. With
    // group 2, "0a1b2" becomes "0a 1b 2": the last group may be short. The group must be above 0,
    // or the loop would not advance.
    QString plain = text;
    plain.remove(QLatin1Char(' '));
    plain.remove(QLatin1Char('\t'));
    QString out;
    for (int i = 0; i < plain.size(); i += group) {
        if (i)
            out += QLatin1Char(' ');
        out += plain.mid(i, group);
    }
    return out;
}

// Grouping is presentation only: it changes no value and starts no search.
void FindDialog::setGrouped(QLineEdit *field, const QString &text, int group)
{
    // A field that has the focus gets its text without spaces, matching what eventFilter does on
    // FocusIn. Since signals are blocked, a caller that wants a search has to start it itself.
    SignalBlocker blocker(field);
    field->setText(field->hasFocus() ? QString(text).remove(QLatin1Char(' ')) : grouped(text, group));
}

bool FindDialog::eventFilter(QObject *watched, QEvent *event)
{
    auto *field = qobject_cast<QLineEdit *>(watched);
    if (field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // Binary digits are grouped by 8 and hex digits by 2, so in either form one group stands
        // for one byte.
        const int group = field == lineEditMaskBinary ? 8 : 2;
        SignalBlocker blocker(field);
        if (event->type() == QEvent::FocusIn)
            field->setText(QString(field->text()).remove(QLatin1Char(' ')));
        else
            field->setText(grouped(field->text(), group));
    }
    // The event is passed on, not consumed; otherwise the field would not handle its own change of
    // focus.
    return QDialog::eventFilter(watched, event);
}

// ------------------------------------------------------------ text tab

void FindDialog::slotTextValueChanged(const QString &) {}

void FindDialog::slotTextValueEdited(const QString &value)
{
    // The typed text now leads: after a change of encoding its bytes are worked out again.
    lastTextEdit = false;
    const QString hex = HexStrConverter::textToHex(value, comboBoxTextEncoding->currentText());
    setGrouped(lineEditTextHex, hex, 2);
    // Called directly because setGrouped has kept the hex field from emitting textChanged.
    slotTextHexChanged(hex);
}

void FindDialog::slotTextHexChanged(const QString &value)
{
    worker.findText(value);
}

void FindDialog::slotTextHexEdited(const QString &value)
{
    // Only brings the value field up to date. The search for typed hex is started by
    // slotTextHexChanged, and blocking the signals keeps the decoded text from being handled as a
    // new value.
    SignalBlocker blocker(lineEditTextValue);
    lineEditTextValue->setText(HexStrConverter::hexToText(value, comboBoxTextEncoding->currentText(), true));
    lastTextEdit = true;
}

void FindDialog::slotTextEncodingChanged(const QString &value)
{
    // The model gets the encoding first, then the field typed in last decides. After a typed
    // value, "é" is the single byte E9 in ISO-8859-1 but C3 A9 in UTF-8, so the hex changes and a
    // new search starts. After typed hex the bytes stay, so only the value is decoded again and no
    // search is needed.
    model->setEncoding(value);
    if (lastTextEdit)
        slotTextHexEdited(lineEditTextHex->text());
    else
        slotTextValueEdited(lineEditTextValue->text());
}

// ---------------------------------------------------------- number tab

NumberFormat FindDialog::numberFormat() const
{
    NumberFormat format;
    // Indexed by the entry's position in the combo box; qBound turns -1, no selection, into 0 and
    // so into 8 bits.
    const int widths[] = {8, 16, 32, 64};
    format.bits = widths[qBound(0, comboBoxNumberFormatBit->currentIndex(), 3)];
    format.isSigned = comboBoxNumberFormatSign->currentIndex() == 1;
    format.bigEndian = comboBoxNumberFormatEndianness->currentIndex() == 0;
    return format;
}

// Selects the smallest width that holds the number in the value field, without raising
// slotNumberFormatChanged. Empty or non-numeric text counts as 0 and gives 8 Bit.
void FindDialog::pickNumberWidth()
{
    bool ok = false;
    qint64 value = lineEditNumberValue->text().trimmed().toLongLong(&ok, 10);
    if (!ok)
        value = 0;
    // A negative number forces Signed, so the unsigned branch below never sees one and its cast to
    // quint64 loses nothing.
    if (value < 0) {
        SignalBlocker blocker(comboBoxNumberFormatSign);
        comboBoxNumberFormatSign->setCurrentIndex(1);
    }
    int index;
    // The sign setting moves the limits: 200 fits 8 Bit when unsigned, but needs 16 Bit when
    // signed because it exceeds 127. -1 gives Signed and 8 Bit.
    if (comboBoxNumberFormatSign->currentIndex() == 0) {
        const quint64 u = static_cast<quint64>(value);
        index = u < 256 ? 0 : u < 65536 ? 1 : u < (Q_UINT64_C(1) << 32) ? 2 : 3;
    } else {
        index = (value >= -128 && value <= 127)               ? 0
                : (value >= -32768 && value <= 32767)         ? 1
                : (value >= INT32_MIN && value <= INT32_MAX) ? 2
                                                              : 3;
    }
    SignalBlocker blocker(comboBoxNumberFormatBit);
    comboBoxNumberFormatBit->setCurrentIndex(index);
}

void FindDialog::slotNumberValueChanged(const QString &) {}

void FindDialog::slotNumberValueEdited(const QString &value)
{
    // Must come before numberFormat(), which reads the width and sign from the combo boxes that
    // this call may change.
    pickNumberWidth();
    const QString hex = HexStrConverter::numberToHex(value.trimmed(), numberFormat());
    // 2 records that the value field was typed in last, 3 that the hex field was;
    // slotNumberFormatChanged uses it to decide which of them to keep.
    lastNumberEdit = 2;
    setGrouped(lineEditNumberHex, hex, 2);
    slotNumberHexChanged(hex);
}

void FindDialog::slotNumberHexChanged(const QString &value)
{
    worker.findHex(value);
}

void FindDialog::slotNumberHexEdited(const QString &value)
{
    {
        SignalBlocker blocker(lineEditNumberValue);
        lineEditNumberValue->setText(HexStrConverter::hexToNumber(QString(value).remove(QLatin1Char(' ')),
                                                                  numberFormat()));
    }
    pickNumberWidth();
    lastNumberEdit = 3;
}

void FindDialog::slotNumberFormatChanged(const QString &)
{
    if (lastNumberEdit == 3) {
        slotNumberHexEdited(lineEditNumberHex->text());
        // slotNumberHexEdited only updates the value and the width, so the search has to be
        // started separately.
        slotNumberHexChanged(lineEditNumberHex->text());
    } else {
        // The value stays and its hex is made again in the chosen format. pickNumberWidth is not
        // called here, so a width wider than necessary, such as 16 Bit for 5, is kept.
        const QString hex = HexStrConverter::numberToHex(lineEditNumberValue->text().trimmed(), numberFormat());
        setGrouped(lineEditNumberHex, hex, 2);
        slotNumberHexChanged(hex);
    }
}

// ------------------------------------------------------------ mask tab

void FindDialog::slotMaskHexChanged(const QString &value)
{
    worker.findMask(value);
    SignalBlocker blocker(lineEditMaskBinary);
    lineEditMaskBinary->setText(grouped(lineEditMaskBinary->text(), 8));
}

void FindDialog::slotMaskHexEdited(const QString &value)
{
    // Fills in the binary digits only; the search for typed mask hex comes from
    // slotMaskHexChanged.
    setGrouped(lineEditMaskBinary, HexStrConverter::hexToBinary(value), 8);
}

void FindDialog::slotMaskBinaryChanged(const QString &) {}

void FindDialog::slotMaskBinaryEdited(const QString &value)
{
    // The field may hold groups such as "11110000 00001111", so the spaces are removed before the
    // digits are converted.
    const QString hex = HexStrConverter::binaryToHex(QString(value).remove(QLatin1Char(' ')));
    setGrouped(lineEditMaskHex, hex, 2);
    slotMaskHexChanged(hex);
}

// --------------------------------------------------------- strings tab

void FindDialog::startStringsSearch()
{
    // Collects the whole state of the tab on each call, so the slots for length, check box and
    // encoding need not pass on what changed.
    FindWorker::stringsSettings settings;
    settings.minimumLength = comboBoxStringsLength->currentText().toUInt();
    settings.andLonger = checkBoxStringsAndLonger->isChecked();
    settings.encoding = comboBoxStringsEncoding->currentText();
    worker.findStrings(settings);
}

void FindDialog::slotStringsLengthChanged(const QString &)
{
    startStringsSearch();
}

void FindDialog::slotStringsAndLongerChanged(bool)
{
    startStringsSearch();
}

void FindDialog::slotStringsEncodingChanged(const QString &value)
{
    // The model is told first, so that the hits of the new search are shown in the encoding they
    // were searched with.
    model->setEncoding(value);
    startStringsSearch();
}

void FindDialog::slotCurrentTabChanged(int index)
{
    // While the dialog is hidden the focus is left alone; showEvent sets it when the dialog opens.
    if (isVisible())
        focusSearchField();
    // The Strings tab has no value to type, so opening it starts the search. Changing to another
    // tab starts none and leaves the current hits in the table.
    if (index == 3)
        startStringsSearch();
}

// Opening the dialog (Ctrl+F) or changing its tab is followed by typing the
// value: the tab's first field takes the keys, its old value selected so that
// they replace it.
void FindDialog::focusSearchField()
{
    // One entry for each tab, in the order in which buildForm adds them; an index outside the
    // array is ignored.
    QWidget *fields[] = {lineEditTextValue, lineEditNumberValue, lineEditMaskHex, comboBoxStringsLength};
    const int index = tabWidgetStrings->currentIndex();
    if (index < 0 || index >= int(std::size(fields)))
        return;
    fields[index]->setFocus(Qt::OtherFocusReason);
    // The Strings tab's field is a combo box, for which the cast gives null, so it gets the focus
    // but no selection.
    if (auto *field = qobject_cast<QLineEdit *>(fields[index]))
        field->selectAll();
}

void FindDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, for instance when a minimized window is
    // restored. The focus and selection then stay as the user left them.
    if (!event->spontaneous())
        focusSearchField();
}

// ------------------------------------------------- progress and results

// The hits of an older value leave the table and the hex view at once.
void FindDialog::slotSearchStarted()
{
    // From here on followEdit stores edits for the coming hits. Those stored for an earlier search
    // do not belong to this one and are dropped.
    searchPending = true;
    editsSinceSearch.clear();
    labelFindMessage->clear();
    if (model->rowCount() > 0) {
        model->setResults(nullptr);
        emit sigSearchResultsChanged();
    }
}

void FindDialog::slotFindMessage(const QString &message)
{
    // An empty message never wipes out one already shown; the label is cleared when a new search
    // starts.
    if (!message.isEmpty() || labelFindMessage->text().isEmpty())
        labelFindMessage->setText(message);
}

void FindDialog::slotSetFile(const QString &newSeachInFilePath)
{
    filePath = newSeachInFilePath;
    worker.setFile(filePath);
}

void FindDialog::slotUpdateProgress(int progress)
{
    // A progress signal may be delivered after the search has ended; without this test it would
    // bring the hidden bar back.
    if (!worker.isRunning())
        return;
    if (progressBarFindProgress->isHidden())
        progressBarFindProgress->show();
    progressBarFindProgress->setValue(progress);
}

void FindDialog::slotUpdateResultCount(int newResultCount)
{
    // A count can arrive before the first progress value, so the bar may have to be shown here,
    // starting from 0.
    if (worker.isRunning() && progressBarFindProgress->isHidden()) {
        progressBarFindProgress->setValue(0);
        progressBarFindProgress->show();
    }
    labelSearchResultsCount->setText(QString::number(newResultCount));
}

// Takes over the hits of a finished search. Edits made meanwhile are applied to them before the
// model gets the collection, so the table never shows positions from before those edits. With a
// null collection only the bar and the find type change.
void FindDialog::slotFindResultsReady(HSORTCOL hColResults, FIND_TYPE findType)
{
    progressBarFindProgress->hide();
    model->setFindType(findType);
    if (!hColResults)
        return;
    searchPending = false;
    RC rc = RC_SUCCESS;
    // The edits are replayed in order of arrival, since each one refers to positions as the
    // earlier ones left them. After each, the range that follow reports is deleted from the
    // collection, and the first error ends the loop.
    for (const SearchHits::Edit &edit : editsSinceSearch) {
        uint32_t first = 0, changed = 0;
        rc = SearchHits::follow(hColResults, edit, &first, &changed);
        if (!rc)
            rc = SortcolDeleteRange(hColResults, first, changed);
        if (rc)
            break;
    }
    editsSinceSearch.clear();
    uint32_t count = 0;
    // Hits that could not follow the edits would mark other bytes.
    if (rc)
        SortcolEmpty(hColResults);
    else
        rc = SortcolQueryCount(hColResults, &count);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    labelSearchResultsCount->setText(QString::number(count));
    // The model has to hold the new collection before the signal goes out, because searchResults()
    // reads it from there.
    model->setResults(hColResults);
    // Hides the bar once more from the event loop, in case a progress or count signal still queued
    // at this point shows it again.
    QTimer::singleShot(0, progressBarFindProgress, &QWidget::hide);
    emit sigSearchResultsChanged();
}

void FindDialog::slotResultDoubleClicked(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    const FILEPOS position = model->hitPosition(index.row());
    // A negative position means that the row has no place to go to, so the hex editor is left
    // where it is.
    if (position >= 0)
        emit sigHexEditorGotoPosition(position);
}

void FindDialog::slotShowInTableInterrupted()
{
    progressBarFindProgress->hide();
    model->setFindType(0);
}

void FindDialog::closeEvent(QCloseEvent *event)
{
    // Only the running search ends here; hits already in the table stay in the model.
    worker.cancelAndWait();
    // What was running hands over nothing.
    searchPending = false;
    editsSinceSearch.clear();
    QDialog::closeEvent(event);
}

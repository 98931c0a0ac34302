/*
 * Keeps a text and its bytes in step in the chosen code page and tabulates how they look in the
 * others. Edits on either side run through the hex field: its textChanged reaches slotHexChanged,
 * which calls startComparison. The comparison runs on a pool thread with copies of the input, and
 * m_watcher brings its rows back to slotThreadFinished and showRows. m_hexEditedLast says which
 * side is re-read when the code page changes, m_hexActive whether the bytes currently drive the
 * text. m_running and m_restart belong to the GUI thread; m_stop is shared with the pool thread.
 */
#include "CodePageCmp/CodePageCmp.h"

#include "HashValuePanel/TableColumnFit.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/SignalBlocker.h"
#include "ui_CodePageCmp.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>

CodePageCmp::CodePageCmp(QWidget *parent) : QMainWindow(parent), m_ui(std::make_unique<Ui::CodePageCmp>())
{
    m_ui->setupUi(this);
    QTableWidget *table = m_ui->tableWidgetResults;
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_columnFit = new TableColumnFit(table);

    RC rc = CodepageDetectorCreate(&m_detector);
    // Without a detector the list of code pages stays empty, so the window opens with an empty
    // table and an empty box.
    if (rc) {
        REPORT_RC(rc);
        m_detector = nullptr;
    } else {
        m_codePages = m_factory.availableEncodings();
    }
    {
        SignalBlocker blocker(m_ui->comboBoxEncoding);
        m_ui->comboBoxEncoding->addItems(m_codePages);
    }
    // With sorting on, a cell set in column 0 could move its row at once, and the next row number
    // would point elsewhere.
    table->setSortingEnabled(false);
    table->setRowCount(m_codePages.size());
    for (int row = 0; row < m_codePages.size(); ++row) {
        auto *item = new QTableWidgetItem(m_codePages[row]);
        table->setItem(row, 0, item);
        // The item is kept rather than its row number: sorting moves items between rows, and
        // item->row() still finds the present place.
        m_rowOf.insert(m_codePages[row], item);
    }
    table->setSortingEnabled(true);
    fitWidthToTitles();

    connect(m_ui->lineEditText, &QLineEdit::textEdited, this, &CodePageCmp::slotTextEdited);
    // textEdited comes from the user's typing alone, textChanged from setText as well. That is how
    // bytes set by code reach the comparison without passing for typed ones.
    connect(m_ui->lineEditHex, &QLineEdit::textEdited, this, &CodePageCmp::slotHexEdited);
    connect(m_ui->lineEditHex, &QLineEdit::textChanged, this, &CodePageCmp::slotHexChanged);
    connect(m_ui->comboBoxEncoding, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { slotEncodingChanged(m_ui->comboBoxEncoding->itemText(index)); });
    connect(&m_watcher, &QFutureWatcherBase::finished, this, &CodePageCmp::slotThreadFinished);
    m_ui->lineEditHex->installEventFilter(this);
}

CodePageCmp::~CodePageCmp()
{
    // The pool task uses this object's members, so the destructor has to wait for it. The watcher
    // is disconnected and m_restart cleared first, so that the end of this run neither fills the
    // table nor starts another.
    m_watcher.disconnect(this);
    m_restart = false;
    m_stop = true;
    // The comparison stops at the next code page.
    m_watcher.waitForFinished();
    std::lock_guard<std::mutex> guard(m_detectorLock);
    if (m_detector && CodepageDetectorDestroy(m_detector))
        REPORT_DESTROY("code-page detector", "CodepageDetectorDestroy");
}

QTableWidget *CodePageCmp::resultsTable() const { return m_ui->tableWidgetResults; }

QLineEdit *CodePageCmp::textField() const { return m_ui->lineEditText; }

QLineEdit *CodePageCmp::hexField() const { return m_ui->lineEditHex; }

QComboBox *CodePageCmp::encodingBox() const { return m_ui->comboBoxEncoding; }

QString CodePageCmp::encoding() const { return m_ui->comboBoxEncoding->currentText(); }

QString CodePageCmp::hexDigits() const
{
    QString digits = m_ui->lineEditHex->text();
    digits.remove(QLatin1Char(' '));
    return digits;
}

QString CodePageCmp::decodeHex(const QString &hex, const QString &codePage) const
{
    // Read as the comparison reads it: an odd first digit is a byte of its own.
    const QByteArray bytes = HexStrConverter::hexToBytes(hex);
    return HexStrConverter::bytesToText(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size(),
                                        codePage, false);
}

// Names match without regard to case. A name that is unknown even as an alias leaves the present
// choice as it is.
void CodePageCmp::setEncoding(const QString &codePage)
{
    QComboBox *box = m_ui->comboBoxEncoding;
    int index = box->findText(codePage, Qt::MatchFixedString);
    if (index < 0) {
        // An alias ("latin1"): look for its standard name.
        const char *standard = nullptr;
        if (StringFactoryQueryStandardName(m_factory.factory(), &standard, codePage.toLatin1().constData()) == 0 &&
            standard)
            index = box->findText(QString::fromLatin1(standard), Qt::MatchFixedString);
    }
    if (index >= 0)
        box->setCurrentIndex(index);
}

void CodePageCmp::setBytes(const unsigned char *bytes, int count)
{
    m_hexEditedLast = true;
    // setText calls slotHexChanged before it returns, and that call must take the branch that
    // decodes the bytes. Afterwards the flag again says whether the field really has the focus.
    m_hexActive = true; // set from outside: the text follows the bytes
    m_ui->lineEditHex->setText(HexStrConverter::bytesToHex(bytes, count, true));
    m_hexActive = m_ui->lineEditHex->hasFocus();
    // Both fields show their beginning, where the selection starts.
    m_ui->lineEditHex->home(false);
    m_ui->lineEditText->home(false);
}

// The text becomes the side that counts. The new digits reach slotHexChanged through textChanged,
// which groups them and starts the comparison; digits that come out the same start none.
void CodePageCmp::slotTextEdited(QString newStr)
{
    m_hexEditedLast = false;
    m_ui->lineEditHex->setText(HexStrConverter::textToHex(newStr, encoding()));
}

// Drops what is not a hex digit and moves the cursor back by one for each character dropped before
// it. With "4g1" and the cursor at 2, the g at index 1 goes, leaving "41" with the cursor at 1.
// The test uses the field's own position, not the reduced one, since i counts in the unfiltered
// text.
void CodePageCmp::slotHexEdited(QString newStr)
{
    QLineEdit *field = m_ui->lineEditHex;
    int cursor = field->cursorPosition();
    QString cleaned;
    cleaned.reserve(newStr.size());
    for (int i = 0; i < newStr.size(); ++i) {
        if (HexStrConverter::hexDigitValue(newStr[i]) >= 0)
            cleaned += newStr[i];
        else if (i < field->cursorPosition())
            --cursor;
    }
    m_hexEditedLast = true;
    if (cleaned != newStr) {
        field->setText(cleaned);
        field->setCursorPosition(qMax(0, cursor));
    }
    field->setFocus();
}

void CodePageCmp::slotHexChanged(QString newStr)
{
    if (m_hexActive) {
        const QString text = decodeHex(newStr, encoding());
        // Setting an equal text would still move that field's cursor to its end.
        if (text != m_ui->lineEditText->text())
            m_ui->lineEditText->setText(text);
    } else {
        QString digits = newStr;
        digits.remove(QLatin1Char(' '));
        // Grouping changes the field from within its own textChanged; with signals on, this slot
        // would be entered again.
        SignalBlocker blocker(m_ui->lineEditHex);
        m_ui->lineEditHex->setText(CodePageComparison::pairs(digits));
    }
    startComparison();
}

void CodePageCmp::slotEncodingChanged(QString newEncoding)
{
    // The bytes stay the same here, so the hex field sends no textChanged and the slot is called
    // directly. In the other branch the text stays and its bytes are written anew; if they come
    // out equal, the table still holds, because a comparison does not depend on the chosen code
    // page.
    if (m_hexEditedLast) {
        m_ui->lineEditText->setText(decodeHex(m_ui->lineEditHex->text(), newEncoding));
        slotHexChanged(m_ui->lineEditHex->text());
    } else {
        m_ui->lineEditHex->setText(HexStrConverter::textToHex(m_ui->lineEditText->text(), newEncoding));
    }
}

void CodePageCmp::startComparison()
{
    // Only one comparison runs at a time. Several changes during a run leave a single restart,
    // which reads the fields as they are by then.
    if (m_running) {
        m_restart = true;
        m_stop = true;
        return;
    }
    m_running = true;
    m_ui->tableWidgetResults->hide();
    // Read here and captured by value, so the pool thread touches no widget.
    const QString text = m_ui->lineEditText->text();
    const QString hex = hexDigits();
    m_watcher.setFuture(
        QtConcurrent::run(QThreadPool::globalInstance(), [this, text, hex] { return setCodepageCompare(text, hex); }));
}

QVector<CodePageRow> CodePageCmp::setCodepageCompare(QString text, QString hexStr)
{
    // The code-page list does not change after construction; the detector
    // is this comparison's alone while it holds the lock.
    std::lock_guard<std::mutex> guard(m_detectorLock);
    return CodePageComparison::run(m_codePages, text, hexStr, m_detector, m_stop);
}

void CodePageCmp::slotThreadFinished()
{
    m_running = false;
    // Cleared before the restart, or the new run would stop at its first code page. m_stop is set
    // by startComparison only together with m_restart, so a run cut short is never shown.
    m_stop = false;
    if (m_restart) {
        m_restart = false;
        startComparison();
        return;
    }
    showRows(m_watcher.result());
    m_ui->tableWidgetResults->show();
}

void CodePageCmp::showRows(const QVector<CodePageRow> &rows)
{
    QTableWidget *table = m_ui->tableWidgetResults;
    // Rows keep their place while they are filled; sorting resumes after.
    table->setSortingEnabled(false);
    for (const CodePageRow &result : rows) {
        QTableWidgetItem *nameCell = m_rowOf.value(result.codePage);
        if (!nameCell)
            continue;
        const int row = nameCell->row();
        if (result.confidenceKnown) {
            auto *confidence = new QTableWidgetItem;
            // A number, so that the column sorts by value; shown with up to
            // six significant digits.
            confidence->setData(Qt::DisplayRole, result.confidence);
            // setItem deletes the cell it replaces. Column 0 is never replaced here, which keeps
            // the pointers in m_rowOf valid.
            table->setItem(row, 1, confidence);
        }
        table->setItem(row, 2, new QTableWidgetItem(result.text));
        table->setItem(row, 3, new QTableWidgetItem(result.hex));
    }
    table->setSortingEnabled(true);
    m_columnFit->refit();
}

void CodePageCmp::fitWidthToTitles()
{
    // The form's width leaves the last title (Hex representation) cut
    // beside the longest code page names.  Long representations still
    // scroll sideways; the screen fit makes a window wider than its screen
    // smaller again.
    QTableWidget *table = m_ui->tableWidgetResults;
    // QTableView makes sizeHintForColumn protected; through the base class it is public.
    const QAbstractItemView *view = table;
    QHeaderView *header = table->horizontalHeader();
    int wanted = table->verticalHeader()->sizeHint().width() + table->verticalScrollBar()->sizeHint().width() +
                 2 * table->frameWidth();
    if (const QLayout *layout = centralWidget() ? centralWidget()->layout() : nullptr)
        wanted += layout->contentsMargins().left() + layout->contentsMargins().right();
    // Column 0 gets the wider of its names and its title, the others just their titles.
    for (int column = 0; column < header->count(); ++column)
        wanted += std::max(column == 0 ? view->sizeHintForColumn(0) : 0, header->sectionSizeHint(column));
    if (wanted > width())
        resize(wanted, height());
}

// With the focus the hex field shows bare digits for editing, without it pairs: "4142" becomes "41
// 42" on leaving. The bytes are the same either way, so signals are blocked and no comparison
// starts. The event itself is passed on, as the field still needs it.
bool CodePageCmp::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->lineEditHex) {
        QLineEdit *field = m_ui->lineEditHex;
        if (event->type() == QEvent::FocusIn) {
            m_hexActive = true;
            SignalBlocker blocker(field);
            field->setText(hexDigits());
        } else if (event->type() == QEvent::FocusOut) {
            m_hexActive = false;
            SignalBlocker blocker(field);
            field->setText(CodePageComparison::pairs(hexDigits()));
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void CodePageCmp::closeEvent(QCloseEvent *event) { event->accept(); }

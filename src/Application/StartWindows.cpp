/*
 * Turns clicks, key presses, drops and closing in the two start windows into sigButtonClicked,
 * which TrellanApplication answers. The welcome window sends a delegate holding a button id, or
 * one holding the URLs of chosen or dropped files. Its table mirrors the document controller's
 * RecentFiles and is filled again when that list signals a change. The first-run window sends
 * plain numbers from its Button enum. Closing either window is an answer too, on which the
 * application quits if no document is open, so it hides the first-run window through hideQuietly.
 */
#include "Application/StartWindows.h"

#include "Application/ApplicationResources.h"
#include "Application/DocumentController.h"
#include "Application/RecentFiles.h"
#include "Application/TrellanApplication.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/WindowHelpers.h"
#include "Preferences/TrellanPreferences.h"
#include "ui_FirstRunWindow.h"
#include "ui_WelcomeWindow.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidgetSelectionRange>

#include <algorithm>

// ------------------------------------------------------------ welcome window

WelcomeWindow::WelcomeWindow(QWidget *parent) : QMainWindow(parent), m_ui(std::make_unique<Ui::WelcomeWindow>())
{
    m_ui->setupUi(this);
    // Closing must neither end the program nor delete the window: the application decides about
    // quitting and shows the same object again later.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAcceptDrops(true);
    // Without a TrellanApplication or its controller m_recentFiles stays null, so each use of it
    // checks first.
    if (TrellanApplication *application = TrellanApplication::instance())
        if (DocumentController *controller = application->documentController())
            m_recentFiles = controller->recentFiles();
    QTableWidget *table = m_ui->tableWidgetRecentFiles;
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setColumnWidth(0, fileColumnWidth);

    connect(m_ui->pushButtonOpen, &QPushButton::clicked, this, &WelcomeWindow::slotOpenClicked);
    connect(m_ui->pushButtonOpenOther, &QPushButton::clicked, this, &WelcomeWindow::slotOpenOtherClicked);
    connect(m_ui->pushButtonEmpty, &QPushButton::clicked, this, &WelcomeWindow::slotEmptyClicked);
    connect(m_ui->pushButtonNewFile, &QPushButton::clicked, this, &WelcomeWindow::slotNewFileClicked);
    connect(m_ui->pushButtonNewDiff, &QPushButton::clicked, this, &WelcomeWindow::slotNewDiffClicked);
    connect(m_ui->pushButtonNewGrammar, &QPushButton::clicked, this, &WelcomeWindow::slotNewGrammarClicked);
    connect(m_ui->pushButtonCancel, &QPushButton::clicked, this, &WelcomeWindow::slotCancelClicked);
    connect(m_ui->checkBoxShowPanel, &QCheckBox::toggled, this, &WelcomeWindow::slotShowDialogToggled);
    connect(table, &QTableWidget::itemSelectionChanged, this, &WelcomeWindow::slotEnableOpenButton);
    connect(table, &QTableWidget::cellDoubleClicked, this, &WelcomeWindow::slotCellDoubleClicked);
    if (m_recentFiles)
        connect(m_recentFiles, &RecentFiles::sigChanged, this, &WelcomeWindow::slotUpdateRecentFiles);
    // toggled is already connected, so a change of the box here runs slotShowDialogToggled, which
    // merely stores the value just read.
    m_ui->checkBoxShowPanel->setChecked(TrellanPreferences::instance()->showWelcomePanel());
    table->installEventFilter(this);
}

WelcomeWindow::~WelcomeWindow() = default;

void WelcomeWindow::showWindow()
{
    fillRecentFiles();
    activateAndShow(this);
}

// The id must be one that TrellanApplication::slotWelcomeScreenButtonClicked knows: 0 opens a
// file, 1 makes an empty document, 2 a grammar, 3 a comparison, 4 cancels. It throws on an unknown
// id. Id 5 is for file lists, which go out as a DlgtOpenFileInfo instead.
void WelcomeWindow::emitButton(int id) { emit sigButtonClicked(QSharedPointer<GUIInfoDelegate>::create(id)); }

void WelcomeWindow::slotOpenOtherClicked()
{
    // The connection is direct, so the application has acted on the command, successfully or not,
    // by the time the flags are cleared.
    emitButton(0);
    if (m_recentFiles)
        m_recentFiles->clearOpenFlags();
}

void WelcomeWindow::slotNewFileClicked()
{
    emitButton(1);
    if (m_recentFiles)
        m_recentFiles->clearOpenFlags();
}

void WelcomeWindow::slotNewGrammarClicked()
{
    emitButton(2);
    if (m_recentFiles)
        m_recentFiles->clearOpenFlags();
}

void WelcomeWindow::slotNewDiffClicked()
{
    emitButton(3);
    if (m_recentFiles)
        m_recentFiles->clearOpenFlags();
}

// The application hides the window if a document is open, and otherwise quits.
void WelcomeWindow::slotCancelClicked() { emitButton(4); }

void WelcomeWindow::slotEmptyClicked()
{
    if (m_recentFiles)
        m_recentFiles->clear();
    // Filled again here too, so that the table and its buttons are right even if clear() signals
    // no change.
    fillRecentFiles();
}

void WelcomeWindow::slotOpenClicked()
{
    // The paths are copied out before the flags are cleared: a change signalled by clearOpenFlags
    // would refill the table and replace its items and selection.
    QList<QUrl> urls;
    QTableWidget *table = m_ui->tableWidgetRecentFiles;
    for (const QModelIndex &row : table->selectionModel()->selectedRows())
        if (const QTableWidgetItem *path = table->item(row.row(), 1))
            urls.append(QUrl::fromLocalFile(path->text()));
    if (m_recentFiles)
        m_recentFiles->clearOpenFlags();
    // With nothing selected the list is empty, and the application then leaves this window
    // showing.
    emit sigButtonClicked(QSharedPointer<GUIInfoDelegate>(new DlgtOpenFileInfo(urls)));
}

void WelcomeWindow::slotCellDoubleClicked(int, int) { slotOpenClicked(); }

// Follows the table's selection, and is also called at the end of each refill, when the selection
// may not have signalled anything.
void WelcomeWindow::slotEnableOpenButton()
{
    const bool selected = !m_ui->tableWidgetRecentFiles->selectedItems().isEmpty();
    m_ui->pushButtonOpen->setEnabled(selected);
    m_ui->pushButtonOpen->setDefault(selected);
}

void WelcomeWindow::slotShowDialogToggled(bool enabled)
{
    TrellanPreferences::instance()->setShowWelcomePanel(enabled);
}

void WelcomeWindow::slotUpdateRecentFiles() { fillRecentFiles(); }

void WelcomeWindow::fillRecentFiles()
{
    // A refill asked for while one is running, through a signal raised on the way, is dropped
    // rather than nested.
    if (m_updating)
        return;
    m_updating = true;
    QTableWidget *table = m_ui->tableWidgetRecentFiles;
    const QList<RecentFileEntry> entries = m_recentFiles ? m_recentFiles->files() : QList<RecentFileEntry>();
    // setRangeSelected below adds to the selection, so rows chosen earlier would otherwise stay
    // selected.
    table->clearSelection();
    table->setRowCount(entries.size());
    if (entries.isEmpty()) {
        m_ui->pushButtonEmpty->setEnabled(false);
    } else {
        int first = -1, last = -1;
        for (int row = 0; row < entries.size(); ++row) {
            const QString &path = entries[row].path;
            // Column 0 shows the bare name, column 1 the full path that slotOpenClicked reads
            // back. The table owns its items and deletes the ones replaced here.
            table->setItem(row, 0, new QTableWidgetItem(QFileInfo(path).fileName()));
            table->setItem(row, 1, new QTableWidgetItem(path));
            if (entries[row].open) {
                if (first < 0)
                    first = row;
                last = row;
            }
        }
        // The documents open when the program last ended are chosen again,
        // so that Return opens them all; without any, the newest file.
        if (first < 0)
            table->selectRow(0);
        else
            table->setRangeSelected(QTableWidgetSelectionRange(first, 0, last, 1), true);
        m_ui->pushButtonEmpty->setEnabled(true);
    }
    slotEnableOpenButton();
    m_updating = false;
}

// Return in the table acts as the Open button. A QMainWindow does not press its default button on
// Return as a QDialog does, so the key is caught here.
bool WelcomeWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->tableWidgetRecentFiles && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Return && m_ui->pushButtonOpen->isEnabled())
        slotOpenClicked();
    // The event is never swallowed: the table still handles the key itself.
    return false;
}

// The window is hidden before id 4 goes out, since the application may quit while handling it.
void WelcomeWindow::closeEvent(QCloseEvent *event)
{
    hide();
    event->accept();
    emitButton(4);
}

// Qt sends no move or drop events to a widget that has not accepted the drag on entry.
void WelcomeWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void WelcomeWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void WelcomeWindow::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    // URLs go out unfiltered: the application opens local files and downloads the others.
    emit sigButtonClicked(QSharedPointer<GUIInfoDelegate>(new DlgtOpenFileInfo(event->mimeData()->urls())));
    event->acceptProposedAction();
}

// ------------------------------------------------------------ first-run window

namespace {
// Name of the dynamic property that tells the box's own buttons apart.
const char kActionRole[] = "ActionRole";
} // namespace

FirstRunWindow::FirstRunWindow(QWidget *parent) : QMainWindow(parent), m_ui(std::make_unique<Ui::FirstRunWindow>())
{
    // The logo below is loaded from these resources, so they must be registered first.
    initApplicationResources();
    m_ui->setupUi(this);
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    // CustomizeWindowHint drops the default title-bar controls, leaving the title and the close
    // button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto *newGrammar = new QPushButton(tr("New &Grammar"));
    // The numbers start at 1 because a button without the property reads as 0. They are not the
    // Button values: New Diff carries 2 but is sent as NewComparison, which is 1.
    newGrammar->setProperty(kActionRole, 1);
    auto *newDiff = new QPushButton(tr("New &Diff"));
    newDiff->setProperty(kActionRole, 2);
    auto *openFile = new QPushButton(tr("Open &File"));
    openFile->setProperty(kActionRole, 3);
    QDialogButtonBox *box = m_ui->buttonBox;
    // The box takes ownership of the buttons, which were made without a parent.
    box->addButton(newGrammar, QDialogButtonBox::ActionRole);
    box->addButton(QDialogButtonBox::Cancel);
    box->addButton(openFile, QDialogButtonBox::ActionRole);
    box->addButton(newDiff, QDialogButtonBox::ActionRole);
    connect(box, &QDialogButtonBox::clicked, this, &FirstRunWindow::dialogButtonClickedSlot);
    connect(box, &QDialogButtonBox::rejected, this, &FirstRunWindow::reject);

    m_ui->labelLogo->setPixmap(QPixmap(QStringLiteral(":/Images/Trellan_512x512.png"))
                                   .scaled(130, 130, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    QLabel *welcome = m_ui->labelWelcome1;
    welcome->setTextFormat(Qt::RichText);
    welcome->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                     Qt::LinksAccessibleByKeyboard);
    welcome->setOpenExternalLinks(true);
    welcome->setText(tr("<h3>Welcome to Trellan</h3>"
                        "<p>Trellan shows and edits the bytes of any file and, with a grammar that describes "
                        "its format, the structure inside them.</p>"
                        "<p>Open a file to look at it, compare two files side by side, or start a grammar "
                        "of your own for a format you know.</p>"));
}

FirstRunWindow::~FirstRunWindow() = default;

// Compares the whole text as shown, including the ampersand and any translation; null when no
// button matches.
QAbstractButton *FirstRunWindow::button(const QString &text) const
{
    for (QAbstractButton *candidate : m_ui->buttonBox->buttons())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

void FirstRunWindow::hideQuietly()
{
    // hide() calls hideEvent before it returns, so the Closed sent there falls within the
    // blocker's lifetime and reaches nobody.
    SignalBlocker blocker(this);
    hide();
}

void FirstRunWindow::dialogButtonClickedSlot(QAbstractButton *button)
{
    // Cancel reaches the application through rejected().
    if (m_ui->buttonBox->standardButton(button) != QDialogButtonBox::NoButton)
        return;
    switch (button->property(kActionRole).toInt()) {
    case 1:
        emit sigButtonClicked(NewGrammar);
        break;
    case 2:
        emit sigButtonClicked(NewComparison);
        break;
    case 3:
        emit sigButtonClicked(Open);
        break;
    default:
        break;
    }
}

// Reached from Cancel through the box's rejected signal. It leaves the hiding to the application,
// so Closed is sent even while the window still shows.
void FirstRunWindow::reject() { emit sigButtonClicked(Closed); }

void FirstRunWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    // Closed with the title bar's button, or hidden by anyone but the
    // application (which hides it quietly).  A window minimised by the
    // desktop is hidden spontaneously: that is no answer.
    if (!event->spontaneous())
        emit sigButtonClicked(Closed);
}

/*
 * Joins a loaded form to a message model it does not own. The constructor loads the form, finds
 * its controls by object name and connects them to the slots, which pass clearing and filtering on
 * to the model. A double click leaves as a byte position through sigItemDoubleClicked. The model
 * must outlive the view, because the slots use it unchecked.
 */
#include "LogModel/LogView.h"

#include "Application/TrellanUiLoader.h"
#include "LogModel/LogModel.h"
#include "LogModel/LogViewWindow.h"

#include "rc.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>

#include <stdexcept>

// Q_INIT_RESOURCE has to stand in a function outside any namespace; it makes the form available
// even when linked from a static library.
static void initLogModelResources() { Q_INIT_RESOURCE(LogModel); }

LogView::LogView(LogModel *model) : m_model(model)
{
    loadUi();
    auto *empty = m_widget->findChild<QPushButton *>(QStringLiteral("pushButtonEmpty"));
    auto *hide = m_widget->findChild<QCheckBox *>(QStringLiteral("checkBoxHideIfSuccessful"));
    auto *severity = m_widget->findChild<QComboBox *>(QStringLiteral("comboBoxSeverity"));
    if (!empty || !hide || !severity)
        throw std::runtime_error("UI load failed!");
    // Set before toggled is connected, so the slot does not run; m_hideIfSuccessful already starts
    // as true to match.
    hide->setChecked(true);
    connect(m_model, &LogModel::selectMessage, this, &LogView::slotSelectMessage);
    connect(empty, &QPushButton::clicked, this, &LogView::slotEmpty);
    connect(hide, &QCheckBox::toggled, this, &LogView::slotSetHideIfSuccessful);
    connect(severity, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &LogView::slotSetSeverity);
    connect(m_table, &QAbstractItemView::doubleClicked, this, &LogView::slotDoubleClicked);
}

LogView::~LogView()
{
    // The pane is ours unless a window laid it out; then the window owns it
    // and goes with this view.
    delete m_widget;
    // Deleting the pane first took it out of the window's children, so it is not deleted twice.
    delete m_window;
}

void LogView::loadUi()
{
    initLogModelResources();
    QFile form(QStringLiteral(":/LogView.ui"));
    if (!form.open(QIODevice::ReadOnly))
        throw std::runtime_error("Error opening resource file: " + form.errorString().toStdString());
    TrellanUiLoader loader;
    m_widget = loader.load(&form);
    if (!m_widget)
        throw std::runtime_error("UI load failed!");
    m_table = m_widget->findChild<QTableView *>(QStringLiteral("tableViewMessages"));
    if (!m_table) {
        // A throw from the constructor skips the destructor, so the form has to go here.
        delete m_widget;
        throw std::runtime_error("UI load failed!");
    }
    m_table->setModel(m_model);
}

void LogView::resizeColumnsToContents()
{
    // Columns 0 to 3 are fitted to their contents; the message text in column 4 takes the width
    // that is left.
    for (int column = 0; column < 4; ++column)
        m_table->resizeColumnToContents(column);
    m_table->horizontalHeader()->setStretchLastSection(true);
}

void LogView::showInWindow()
{
    if (!m_window) {
        m_window = new LogViewWindow;
        m_window->setLogWidget(m_widget);
    }
    m_window->show();
}

LogViewWindow *LogView::window() const { return m_window; }

void LogView::hideWindow()
{
    if (m_window)
        m_window->hide();
}

int LogView::severityMaskForIndex(int index)
{
    switch (index) {
    case 0:
        return LOG_MASK_UP_TO_VERBOSE;
    case 1:
        return LOG_MASK_ALL_SEVERITIES;
    case 2:
        return LOG_MASK_EVERYTHING;
    // Also reached with -1, which a combo box reports when it has no current item.
    default:
        TRACE_ERROR("Invalid value for debug message display pop-up menu: '%d'", index);
        return LOG_MASK_ALL_SEVERITIES;
    }
}

void LogView::slotEmpty() { m_model->clear(); }

// Only remembers the choice; hideIfSuccessful() hands it to whoever decides about hiding.
void LogView::slotSetHideIfSuccessful(bool hide) { m_hideIfSuccessful = hide; }

void LogView::slotSetSeverity(int index) { m_model->setSeverityMask(severityMaskForIndex(index)); }

void LogView::slotSelectMessage(int message) { m_table->selectRow(message); }

void LogView::slotDoubleClicked(const QModelIndex &modelIndex)
{
    // The table shows the model without a proxy, so the view's row is the model's row. Bit
    // positions are rounded down to their byte: bit 19 gives byte 2.
    const LogMessage message = m_model->message(modelIndex.row());
    emit sigItemDoubleClicked(message.positionKind == LENGTH_UNIT_BITS ? message.position / 8 : message.position);
}

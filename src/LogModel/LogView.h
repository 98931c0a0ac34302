// The message pane: loads the form ":/LogView.ui" over a LogModel and wires
// its controls (empty, hide if successful, severity filter, double-click).
#ifndef TRELLAN_LOGVIEW_H
#define TRELLAN_LOGVIEW_H

#include "Helpers/MetaTypes.h"

#include <QModelIndex>
#include <QObject>
#include <QPointer>

class LogModel;
class LogViewWindow;
class QTableView;
class QWidget;

class LogView : public QObject
{
    Q_OBJECT
public:
    // Throws std::runtime_error when the form cannot be opened or loaded.
    explicit LogView(LogModel *model);
    ~LogView() override;

    // The pane, laid out by the window.
    QWidget *widget() const { return m_widget; }
    QTableView *table() const { return m_table; }
    bool hideIfSuccessful() const { return m_hideIfSuccessful; }
    void resizeColumnsToContents();
    // Moves the pane into its own window (made on first use) and shows it.
    void showInWindow();
    void hideWindow();
    LogViewWindow *window() const;

    // The severity mask of a filter choice: 0 up to verbose, 1 with debug, 2 everything.
    static int severityMaskForIndex(int index);

public slots:
    void slotEmpty();
    void slotSetHideIfSuccessful(bool hide);
    void slotSetSeverity(int index);
    void slotSelectMessage(int message);
    void slotDoubleClicked(const QModelIndex &modelIndex);

signals:
    // The byte position of a double-clicked message.
    void sigItemDoubleClicked(FILEPOS logPos);

private:
    void loadUi();

    LogModel *m_model;
    QPointer<QWidget> m_widget; // owned until a window takes it into its layout
    QTableView *m_table = nullptr;
    bool m_hideIfSuccessful = true;
    QPointer<LogViewWindow> m_window;
};

#endif

// The two start windows of an application that has no main window: the
// first-run window while no recent-files list exists yet, the welcome window
// with the recent files otherwise.  Neither acts on a button itself: each
// says which button was pressed (sigButtonClicked) and the application
// carries the command out, hides the window or quits.
#ifndef TRELLAN_STARTWINDOWS_H
#define TRELLAN_STARTWINDOWS_H

#include "Application/DocumentDelegate.h"

#include <QMainWindow>

#include <memory>

namespace Ui {
class FirstRunWindow;
class WelcomeWindow;
} // namespace Ui
class QAbstractButton;
class RecentFiles;

class WelcomeWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit WelcomeWindow(QWidget *parent = nullptr);
    ~WelcomeWindow() override;

    // Refills the recent files, then shows, raises and activates the window.
    void showWindow();
    Ui::WelcomeWindow *form() const { return m_ui.get(); }
    static constexpr int fileColumnWidth = 200;

signals:
    void sigButtonClicked(QSharedPointer<GUIInfoDelegate> dlgt);

public slots:
    void slotOpenOtherClicked();
    void slotNewFileClicked();
    void slotNewGrammarClicked();
    void slotNewDiffClicked();
    void slotCancelClicked();
    void slotEmptyClicked();
    void slotOpenClicked();
    void slotEnableOpenButton();
    void slotCellDoubleClicked(int row, int column);
    void slotShowDialogToggled(bool enabled);
    void slotUpdateRecentFiles();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void fillRecentFiles();
    void emitButton(int id);

    std::unique_ptr<Ui::WelcomeWindow> m_ui;
    RecentFiles *m_recentFiles = nullptr; // the document controller's
    bool m_updating = false;
};

class FirstRunWindow : public QMainWindow {
    Q_OBJECT
public:
    enum Button { NewGrammar = 0, NewComparison = 1, Closed = 2, Open = 3 };

    explicit FirstRunWindow(QWidget *parent = nullptr);
    ~FirstRunWindow() override;

    Ui::FirstRunWindow *form() const { return m_ui.get(); }
    // The button of the box with the given text ("Open &File", "Cancel" ...).
    QAbstractButton *button(const QString &text) const;
    // Hides the window without saying Closed: the application hides it
    // after acting on a button, or when another start window takes its
    // place, and that must not end the program.
    void hideQuietly();

signals:
    void sigButtonClicked(int button_name);

public slots:
    void dialogButtonClickedSlot(QAbstractButton *button);
    void reject();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    std::unique_ptr<Ui::FirstRunWindow> m_ui;
};

#endif

// What the windows' forms, built in code, share: their actions made with the
// object names the windows and tests look for, and the hex view beside its
// scroll bar.
#ifndef TRELLAN_HELPERS_FORMHELPERS_H
#define TRELLAN_HELPERS_FORMHELPERS_H

#include <QString>

class ProgressScrollBar;
class QAction;
class QMainWindow;
class QWidget;
class QorHexEditor;

// Makes a window's actions, their texts translated in the form's context.
class FormActions {
public:
    FormActions(QMainWindow *window, const char *context) : m_window(window), m_context(context) {}
    // shortcut: a key sequence in portable text ("Ctrl+X"), or none.
    QAction *operator()(const char *objectName, const char *text, const char *shortcut = nullptr) const;

private:
    QMainWindow *m_window;
    const char *m_context;
};

// A hex view and its vertical scroll bar side by side in a widget of their
// own; the widget and the view take all the room they are given.
struct HexViewRow {
    QWidget *area = nullptr;
    QorHexEditor *view = nullptr;
    ProgressScrollBar *scrollBar = nullptr;
};
HexViewRow makeHexViewRow(QWidget *parent, const QString &areaName, const QString &viewName,
                          const QString &scrollBarName);

#endif

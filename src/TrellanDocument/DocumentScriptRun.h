// Runs one script of a document (File, Selection, Process Results, Grammar
// or Generic; every kind of document runs Generic scripts) on a worker thread,
// so that a script that loops or takes long never freezes the window: a
// window-modal dialog over the document offers "Stop" once the run lasts a
// moment, and the GUI thread keeps serving events meanwhile.
//
// File and Selection scripts work on their own array of the document's
// pieces (no byte copied); when the run ends and the script changed bytes,
// the changed stretch replaces the document's in one edit, so one undo step
// takes the script's work back.  A failing or stopped script changes nothing,
// nor does one still running when its window closes or the program quits:
// nothing waits for it, it is asked to stop, holds what it reads and ends on
// its own.  A
// Grammar script works on the grammar itself, its changes unannounced on its
// thread: the window tells of them once the run has ended.  A data-type
// script writes an edited value of a custom element's result through its
// fill function into its own array in the same way; the result takes the
// value when the changes go into the document's array, which must not have
// changed meanwhile.
#ifndef TRELLAN_DOCUMENTSCRIPTRUN_H
#define TRELLAN_DOCUMENTSCRIPTRUN_H

#include "bytearray.h"
#include "log.h"
#include "qogrammar.h"
#include "qoscript.h"
#include "results.h"
#include "stringfactory.h"
#include "value.h"

#include <QString>

class QThreadPool;
class QWidget;

class DocumentScriptRun {
public:
    // LeftRunning: the window closed or the program quits while the script
    // still ran; it ends on its own, its changes dropped.
    enum Outcome { Done, Failed, Stopped, LeftRunning };

    struct Request {
        Script *script = nullptr;
        LogSrc *logSource = nullptr;
        StringFactory *factory = nullptr;
        // File and Selection scripts: the document's array, and for a
        // Selection script the selected range.
        ByteArray *array = nullptr;
        BYTEARRAYRANGE range{0, 0};
        // Process Results scripts.
        HPARSINGRESULTS results = nullptr;
        // Grammar scripts.
        HGRAMMAR grammar = nullptr;
        // Data-type scripts: the document's array (above), the result the
        // value is written for (results: its owner, which the caller keeps
        // for the run), the value and the result's bits as range.
        HPARSINGRESULT result = nullptr;
        Value *value = nullptr;
    };

    // The outcome is also said in the message pane, with the script's name;
    // the engine's own message names the script and the line.
    static Outcome run(QWidget *parent, const Request &request);

    // The window closes: the runs it waits for are let go of at once (a
    // script stuck in one call of its interpreter could make it wait for
    // ever).
    static void windowClosing(QWidget *window);

    // Asks the window's runs to stop (the window is about to close).
    static void stop(QWidget *window);
    // Whether a run of the window has not ended yet.
    static bool running(QWidget *window);
    // Whether a Grammar script that works on the grammar has not ended yet.
    static bool grammarInUse(HGRAMMAR grammar);

    // How long a run goes on before the dialog with Stop shows.
    static int dialogDelayMs();
    static void setDialogDelayMs(int ms);
    // The dialog of the run going on now, or null (tests press its Stop).
    static QWidget *activeDialog();

    // The threads scripts run on: with a stack as deep as Python's recursion
    // limit can take.
    static QThreadPool *threadPool();
};

#endif

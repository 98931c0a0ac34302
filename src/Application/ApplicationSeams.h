// The calls of start-up, shut-down and routing whose subsystems come with
// later work: the script modules, the script editor, the grammar library and
// downloads and the shell's open requests.  Each
// records itself (Lifecycle) and does what this build can: Lua scripts run,
// the other script modules and script downloads say on the trace that they
// are not part of it.
#ifndef TRELLAN_APPLICATIONSEAMS_H
#define TRELLAN_APPLICATIONSEAMS_H

#include "log.h"
#include "qorstring.h"
#include "qoscript.h"
#include "stringfactory.h"

#include <QString>
#include <QUrl>

#include <functional>

class DocumentController;
class QObject;
class QWidget;

class ApplicationSeams {
public:
    // One language's process-wide module (1 Lua, 3 Python, 4 binary templates).
    static RC createScriptModule(int language, HSTRING programFolder);
    // The shell's open requests reach the controller (Linux: command line and socket).
    static void connectShellOpenRequests(DocumentController *controller);
    // The script editor window, or null while it is not part of the build.
    static QWidget *createScriptEditor(QObject *application);
    static void connectScriptEditor(DocumentController *controller, QWidget *scriptEditor);
    static void connectGrammarLibrary(QObject *application, DocumentController *controller);
    static void deleteGrammarLibrary();
    // A grammar into the library; finished(true, installed file) or
    // finished(false, reason) runs exactly once, at once for a refused URL.
    static void downloadGrammar(const QUrl &url, std::function<void(bool, const QString &)> finished);
    // Downloads; false when nothing was started (this build cannot download).
    static bool downloadScript(const QUrl &url);
    static bool downloadUrl(const QUrl &url, DocumentController *controller);
};

#endif

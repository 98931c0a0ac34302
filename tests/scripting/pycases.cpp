/*
 * Runs a Python script through an engine of the program and through a separate python3.11 process,
 * and reduces both to the same text so that they can be compared. On the engine's side the text is
 * rebuilt from logged messages; on the other side a small driver script prints it to standard
 * output. RunCases takes each case through both ways and holds each result against the expected
 * text.
 */
#include "pycases.h"

#include "testsupport.h"

#include "qorstring.h"
#include "qoscript.h"
#include "scriptmodule.h"

namespace pycases {

namespace {

// Drops the quotes of "<prefix>'<text>'"; false when the message has another form.
bool Quoted(const std::string &message, const std::string &prefix, std::string *text)
{
    // The two extra characters are the quotes. Without the size check a lone quote could count as
    // both, and the length below would wrap around. With the prefix "Python: ", the 12 characters
    // of "Python: 'hi'" give substr(9, 2), "hi".
    if (message.size() < prefix.size() + 2 || message.compare(0, prefix.size(), prefix) != 0 ||
        message[prefix.size()] != '\'' || message.back() != '\'')
        return false;
    *text = message.substr(prefix.size() + 1, message.size() - prefix.size() - 2);
    return true;
}

// Compiles and runs the script in a namespace like an engine's (the
// interface's names without an import) and prints its failure as the
// engines show it.
const char kDriver[] = R"py(import sys, traceback
import ostrix
source = open(sys.argv[1], encoding="utf-8").read()
def last_line(error):
    return traceback.format_exception_only(type(error), error)[-1].strip()
try:
    code = compile(source, "<string>", "exec")
except SyntaxError as error:
    print("load error: " + last_line(error))
    sys.exit(0)
namespace = {"__builtins__": __builtins__, "ostrix": ostrix, "__name__": "__local__"}
namespace.update({k: v for k, v in vars(ostrix).items() if not k.startswith("_")})
try:
    exec(code, namespace)
except BaseException as error:
    print("error: " + last_line(error))
)py";

} // namespace

std::string OutputOf(const std::vector<Message> &messages)
{
    std::string out, text;
    size_t lastError = std::string::npos;
    for (const Message &m : messages) {
        if (m.category == "PYT" && m.number == 4000 && Quoted(m.text, "Python: ", &text)) {
            out += text + "\n";
        } else if (m.category == "PYT" && m.number == 2000 && Quoted(m.text, "Python: ", &text)) {
            // A traceback: its heading and indented lines are left out, the
            // exception's own line stays.
            if (text.rfind("Traceback ", 0) == 0 || text.empty() || text[0] == ' ')
                continue;
            // The offset is taken before the line is appended, so it points at the "e" of "error:
            // " for the insertion below.
            lastError = out.size();
            out += "error: " + text + "\n";
        } else if (m.category == "SCR" && m.text == "Error compiling Python script '<string>'" &&
                   lastError != std::string::npos) {
            // The exception's line comes before the message that compiling failed, so only now is
            // it known to be a load error. After "a\n" the offset is 2, and "error: x" there
            // becomes "load error: x".
            out.insert(lastError, "load ");
        } else {
            // Any other message stays visible with its category and number, so an unexpected one
            // makes the comparison fail.
            out += m.category + " " + std::to_string(m.number) + ": " + m.text + "\n";
        }
    }
    return out;
}

std::string RunEmbedded(const std::string &script)
{
    Engine engine;
    // The return code is not needed, as the output is built from the messages alone.
    engine.run(script);
    return engine.output();
}

std::string PlainPython()
{
    // Variable assignments ahead of the program name hold for that one shell command only; callers
    // append the arguments.
    std::string command = "PYTHONPATH=" + testsupport::ShellQuote(TRELLAN_PYTHON_MODULE_DIR) +
                          " PYTHONDONTWRITEBYTECODE=1 PYTHONIOENCODING=utf-8";
    // A module built with a sanitizer needs its run time loaded first.
    if (TRELLAN_PYTHON_PRELOAD[0])
        command += " LD_PRELOAD=" + testsupport::ShellQuote(TRELLAN_PYTHON_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0";
    return command + " " + TRELLAN_PYTHON_PROGRAM;
}

std::string RunPlain(const std::string &script)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("driver.py"), std::string(kDriver));
    testsupport::WriteFile(dir.file("case.py"), script);
    int status = 0;
    std::string out = testsupport::RunCommand(PlainPython() + " " + testsupport::ShellQuote(dir.file("driver.py")) +
                                                  " " + testsupport::ShellQuote(dir.file("case.py")) + " 2>/dev/null",
                                              &status);
    // The driver catches even SystemExit and prints it, so a failing script still ends with status
    // 0.
    EXPECT_EQ(status, 0) << script;
    return out;
}

void RunCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string embedded = RunEmbedded(c.script);
        std::string plain = RunPlain(c.script);
        // Each way is checked against the expected text by itself, so a failure shows which one
        // differs.
        EXPECT_EQ(embedded, c.expected) << "embedded engine";
        EXPECT_EQ(plain, c.expected) << "python3.11";
    }
}

} // namespace pycases

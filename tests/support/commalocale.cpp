/*
 * Switches the whole process to a locale with a decimal comma and puts the earlier one back on
 * destruction. The constructor notes the current locale and LOCPATH, tries the system's own
 * locale, and turns to Compile and LOCPATH when that does not serve. What goes wrong on the way is
 * kept as a reason text, and an empty reason means the locale is set.
 */
#include "commalocale.h"

#include "testsupport.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

const char kName[] = "de_DE.UTF-8";

bool CommaDecimal() { return strcmp(localeconv()->decimal_point, ",") == 0; }

// The compiled locale in the build tree's folder, made when missing.  Test
// programs that run at once each compile into a folder of their own and
// move it in place; the first move wins.
std::string Compile(const std::string &folder)
{
    const std::string target = folder + "/" + kName;
    std::error_code ec;
    if (fs::exists(target + "/LC_NUMERIC", ec))
        return "";
    if (!fs::exists("/usr/share/i18n/locales/de_DE", ec))
        return "no locale sources (/usr/share/i18n/locales/de_DE; Debian package locales)";
    fs::create_directories(folder, ec);
    // The process id keeps the scratch folders of test programs running at once apart.
    const std::string scratch = folder + "/making-" + std::to_string(getpid());
    int status = -1;
    const std::string output = RunCommand("localedef -i de_DE -f UTF-8 " + ShellQuote(scratch) + " 2>&1", &status);
    if (status != 0 || !fs::exists(scratch + "/LC_NUMERIC", ec)) {
        fs::remove_all(scratch, ec);
        return "localedef failed: " + output;
    }
    // A folder cannot be renamed onto one that has files in it, so a program that comes second
    // gets an error here and drops its scratch copy. The return below looks at the target and not
    // at this error, so the loser succeeds too.
    fs::rename(scratch, target, ec);
    if (ec)
        fs::remove_all(scratch, ec);
    return fs::exists(target + "/LC_NUMERIC", ec) ? "" : "the compiled locale could not be moved to " + target;
}

} // namespace

CommaDecimalLocale::CommaDecimalLocale()
{
    // With a null locale setlocale only reports; the name is copied because later calls may
    // overwrite it.
    const char *current = setlocale(LC_ALL, nullptr);
    previous_ = current ? current : "C";
    const char *path = getenv("LOCPATH");
    hadPath_ = path != nullptr;
    previousPath_ = path ? path : "";
    if (setlocale(LC_ALL, kName) && CommaDecimal())
        return;
    const std::string folder = TRELLAN_TEST_LOCALE_DIR;
    why_ = Compile(folder);
    if (!why_.empty())
        return;
    setenv("LOCPATH", folder.c_str(), 1);
    if (!setlocale(LC_ALL, kName))
        why_ = std::string("setlocale refused ") + kName + " compiled in " + folder;
    else if (!CommaDecimal())
        why_ = std::string(kName) + " has no comma as its decimal point";
}

CommaDecimalLocale::~CommaDecimalLocale()
{
    setlocale(LC_ALL, previous_.c_str());
    if (hadPath_)
        setenv("LOCPATH", previousPath_.c_str(), 1);
    else
        unsetenv("LOCPATH");
}

} // namespace testsupport

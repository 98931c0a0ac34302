#include "cnumbers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Made once and kept for the process; null when it cannot be made (out of
// memory), and the thread's locale stays.
locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

} // namespace

CLocaleScope::CLocaleScope() : previous_(CLocale() ? uselocale(CLocale()) : static_cast<locale_t>(0)) {}

CLocaleScope::~CLocaleScope()
{
    if (previous_)
        uselocale(previous_);
}

double CNumberRead(const char *text, char **end)
{
    CLocaleScope scope;
    return strtod(text, end);
}

int CNumberFormat(char *buffer, size_t size, const char *format, ...)
{
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(buffer, size, format, args);
    va_end(args);
    return written;
}

// Numbers as text in the C locale, whatever locale the process or the
// calling thread has: grammar files, exports and the texts of values read the
// same everywhere (on Unix Qt makes the user's locale the process's, and a
// comma-decimal one turns 1.5 into "1,5" and reads "1.5" as 1).
#ifndef TRELLAN_CNUMBERS_H
#define TRELLAN_CNUMBERS_H

#include <clocale>
#include <cstddef>

// strtod in the C locale.
double CNumberRead(const char *text, char **end);

// snprintf in the C locale: for the floating-point conversions.
int CNumberFormat(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The calling thread in the C locale while the object lives; its own locale
// (or the process's) again afterwards.
class CLocaleScope {
public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t previous_;
};

#endif

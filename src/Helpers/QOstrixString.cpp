/*
 * Converts between core strings and QString as counted UTF-16 units, holding at most one core
 * string of its own making.
 */
#include "Helpers/QOstrixString.h"

QOstrixString::QOstrixString(HSTRING coreText)
{
    if (!coreText)
        return;
    const UCCHAR *units = nullptr;
    int count = 0;
    RC rc = StringQueryUTF16String(coreText, &units, &count);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Copies the units, so the text outlives the handle.
    m_text = QString(reinterpret_cast<const QChar *>(units), count);
}

QOstrixString::QOstrixString(const QString &text) : m_text(text) {}

QOstrixString::~QOstrixString() { releaseCoreText(); }

void QOstrixString::releaseCoreText()
{
    if (m_coreText && StringDestroy(m_coreText))
        REPORT_DESTROY("core string", "StringDestroy");
    // Cleared even after a failed destroy, so no handle is destroyed twice.
    m_coreText = nullptr;
}

HSTRING QOstrixString::coreString()
{
    // Even unchanged text gets a new string, and the earlier handle is gone even if creation then
    // fails.
    releaseCoreText();
    m_coreText = createCoreString(m_text);
    return m_coreText;
}

HSTRING QOstrixString::createCoreString(const QString &text)
{
    HSTRING string = nullptr;
    RC rc = StringCreateFromUtf16StringWithLength(&string, nullptr, reinterpret_cast<const UCCHAR *>(text.utf16()),
                                                  text.size());
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return string;
}

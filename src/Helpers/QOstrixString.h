// A QString that can hand out a matching core string.
#ifndef TRELLAN_QOSTRIXSTRING_H
#define TRELLAN_QOSTRIXSTRING_H

#include "qorstring.h"

#include <QString>

class QOstrixString
{
public:
    // The core string's text; a null handle gives an empty text.  The handle is not kept.
    explicit QOstrixString(HSTRING coreText);
    QOstrixString(const QString &text);
    ~QOstrixString();
    QOstrixString(const QOstrixString &) = delete;
    QOstrixString &operator=(const QOstrixString &) = delete;

    // A core string of the text, owned by this object: valid until the next
    // call or the object's end.  Null on failure (reported).
    HSTRING coreString();
    // A new core string of the text, released by the caller; null on failure.
    static HSTRING createCoreString(const QString &text);

    const QString &text() const { return m_text; }
    operator QString() const { return m_text; }

private:
    void releaseCoreText();

    QString m_text;
    HSTRING m_coreText = nullptr;
};

#endif

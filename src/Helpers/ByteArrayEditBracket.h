// One edit bracket on a byte array for a scope: the constructor opens it and
// the destructor closes it, so that an early return or a failing step never
// leaves a bracket open (the undo builders and views wait for its end).
// Free of Qt: the hex view engine uses it as well as the documents.
#ifndef TRELLAN_BYTEARRAYEDITBRACKET_H
#define TRELLAN_BYTEARRAYEDITBRACKET_H

#include "bytearray.h"

class ByteArrayEditBracket {
public:
    ByteArrayEditBracket(ByteArray *array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE &range) : m_array(array)
    {
        RC rc = ByteArrayStartEditing(array, change, &range);
        if (rc)
            REPORT_RC(rc);
        else
            m_open = true;
    }
    ~ByteArrayEditBracket()
    {
        if (!m_open)
            return;
        RC rc = ByteArrayEndEditing(m_array);
        if (rc)
            REPORT_RC(rc);
    }
    ByteArrayEditBracket(const ByteArrayEditBracket &) = delete;
    ByteArrayEditBracket &operator=(const ByteArrayEditBracket &) = delete;

    bool isOpen() const { return m_open; }

private:
    ByteArray *m_array;
    bool m_open = false;
};

#endif

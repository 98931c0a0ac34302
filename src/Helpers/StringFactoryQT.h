// The list of encodings and the printable bytes of a core string factory of
// the window's own.
#ifndef TRELLAN_STRINGFACTORYQT_H
#define TRELLAN_STRINGFACTORYQT_H

#include "stringfactory.h"

#include <QStringList>

class StringFactoryQT
{
public:
    StringFactoryQT();
    ~StringFactoryQT();
    StringFactoryQT(const StringFactoryQT &) = delete;
    StringFactoryQT &operator=(const StringFactoryQT &) = delete;

    // The names of every code page the factory knows, in its order.
    QStringList availableEncodings() const;
    // flags[b] is non-zero when byte b is a printable character in the encoding.
    void printableBytes(const QString &encoding, char flags[256]) const;

    StringFactory *factory() const { return m_factory; }

private:
    StringFactory *m_factory = nullptr;
};

#endif

/*
 * Owns one core string factory from construction to destruction and puts its answers into Qt
 * types. Failures are reported, not thrown.
 */
#include "Helpers/StringFactoryQT.h"

StringFactoryQT::StringFactoryQT()
{
    RC rc = StringFactoryCreate(&m_factory, nullptr, 0);
    if (rc) {
        REPORT_RC(rc);
        // Null marks a failed creation: the destructor then skips the destroy call and
        // availableEncodings returns an empty list.
        m_factory = nullptr;
    }
}

StringFactoryQT::~StringFactoryQT()
{
    if (m_factory && StringFactoryDestroy(m_factory))
        REPORT_DESTROY("string factory", "StringFactoryDestroy");
}

QStringList StringFactoryQT::availableEncodings() const
{
    QStringList names;
    if (!m_factory)
        return names;
    int count = 0;
    RC rc = StringFactoryQueryCodepageCount(m_factory, &count);
    if (rc) {
        REPORT_RC(rc);
        return names;
    }
    names.reserve(count);
    for (int i = 0; i < count; ++i) {
        const char *name = nullptr;
        rc = StringFactoryQueryCodepageByIndex(m_factory, &name, i);
        if (rc) {
            REPORT_RC(rc);
            // Names gathered before the failure are still returned, so the list can be shorter
            // than count.
            break;
        }
        names << QString::fromLatin1(name);
    }
    return names;
}

void StringFactoryQT::printableBytes(const QString &encoding, char flags[256]) const
{
    RC rc = StringFactoryQueryPrintableBytes(m_factory, encoding.toUtf8().constData(), flags);
    if (rc)
        REPORT_RC(rc);
}

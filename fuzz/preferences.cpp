// The preferences store on any INI content: every preference is read, written
// back as read, and read again from the saved store; it must read the same.
// Qt's own decoding of the file is part of what runs here.
#include "Preferences/TrellanPreferences.h"
#include "fuzzsupport.h"
#include "uisupport.h"

#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QSettings>

#include <memory>

namespace {

QVariantList ReadAll(const TrellanPreferences &preferences)
{
    QVariantList values;
    const QMetaObject *meta = preferences.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); i++)
        values.append(meta->property(i).read(&preferences));
    return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::UiScratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    const QString folder = fuzz::UiScratchFolder();
    const QString path = folder + QStringLiteral("/Trellan.ini");
    // The copies a damaged file leaves would pile up over the runs.
    for (const QString &copy : QDir(folder).entryList({QStringLiteral("Trellan.ini.unreadable*")}, QDir::Files))
        QFile::remove(folder + QLatin1Char('/') + copy);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    QVariantList first;
    {
        TrellanPreferences preferences(std::make_unique<QSettings>(path, QSettings::IniFormat));
        first = ReadAll(preferences);
        const QMetaObject *meta = preferences.metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); i++)
            if (meta->property(i).isWritable())
                meta->property(i).write(&preferences, first[i - meta->propertyOffset()]);
        preferences.sync();
    }
    TrellanPreferences again(std::make_unique<QSettings>(path, QSettings::IniFormat));
    const QVariantList second = ReadAll(again);
    FUZZ_CHECK(first.size() == second.size());
    for (int i = 0; i < first.size() && i < second.size(); i++)
        FUZZ_CHECK(first[i] == second[i]);
    return 0;
}

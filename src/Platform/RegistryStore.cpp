/*
 * Keeps registry-like keys and values in text files, without any cache. Each query reads the whole
 * hive file into a sorted map and looks there. Each change reads the current user's file, alters
 * the map and writes all of it back through writeHive, unless there is nothing to change. Lookups
 * use lower-case paths and names, while the spelling to be written is stored beside them. Key
 * paths go through normalisedKeyPath first, so that different ways of writing a path meet in one
 * map entry.
 */
#include "Platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include <map>

namespace {

// The name keeps its spelling for the file; an empty name is the key's default value.
struct Value {
    QString name;
    QString text;
};

// An empty path marks an entry that operator[] has just made; readHive, createKey and setValue
// test for it and fill it in.
struct Key {
    QString path;                     // as first written
    std::map<QString, Value> values;  // by lower-case name
};

using Hive = std::map<QString, Key>;  // by lower-case key path

const char kDefaultValueName[] = "@";

// Key parts are separated by single backslashes, without one at either end.
QString normalisedKeyPath(const QString &keyPath)
{
    // Forward slashes count as separators and empty parts vanish: "/Software//Ostrix\" becomes
    // "Software\Ostrix".
    QString path = keyPath;
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char('\\'));
}

// Characters that would break a line, a section header or a name=value pair
// are written as %XX; everything else stays readable.
QString escaped(const QString &text, const QString &special)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // The per cent sign is escaped whatever special holds, or unescaped() would take a literal
        // "%41" for an "A". A line feed becomes "%0A".
        if (c == QLatin1Char('%') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || special.contains(c))
            out += QStringLiteral("%%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        else
            out += c;
    }
    return out;
}

QString unescaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        bool ok = false;
        // Two characters must follow the sign. One that starts no hex pair, as in "5%" or "%zz",
        // is kept as it stands.
        if (text[i] == QLatin1Char('%') && i + 2 < text.size()) {
            const ushort code = text.mid(i + 1, 2).toUShort(&ok, 16);
            if (ok) {
                out += QChar(code);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

QString escapedName(const QString &name)
{
    if (name.isEmpty())
        return QString::fromLatin1(kDefaultValueName);
    // These characters would end the name early, make the line look like a comment or section,
    // stand for the default value, or be lost when the name is trimmed. "a=b" is written as
    // "a%3Db".
    return escaped(name, QStringLiteral("=;#[@ \t"));
}

Hive readHive(const QString &file)
{
    Hive hive;
    QFile in(file);
    // A file that cannot be opened, such as one not yet made, reads as an empty hive.
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return hive;
    QTextStream stream(&in);
    stream.setCodec("UTF-8");
    Key *current = nullptr;
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        const QString trimmed = line.trimmed();
        // Comments are not stored in the map, so the next write of the file leaves them out.
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#')))
            continue;
        if (trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'))) {
            const QString path = normalisedKeyPath(unescaped(trimmed.mid(1, trimmed.size() - 2)));
            // A section that occurs twice is merged into one key, and the first spelling of its
            // path is kept.
            Key &key = hive[path.toLower()];
            if (key.path.isEmpty())
                key.path = path;
            // Stays valid while further keys are added, since a std::map does not move its
            // elements.
            current = &key;
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // Lines before the first section and lines without an equals sign are ignored.
        if (!current || equals < 0)
            continue;
        const QString rawName = line.left(equals).trimmed();
        // Compared before unescaping: a bare "@" is the default value, while a value really named
        // "@" was written as "%40".
        const QString name = rawName == QLatin1String(kDefaultValueName) ? QString() : unescaped(rawName);
        Value &value = current->values[name.toLower()];
        value.name = name;
        // Taken from the untrimmed line, so spaces around the text survive. Only the first equals
        // sign divides, so the text may contain more of them.
        value.text = unescaped(line.mid(equals + 1));
    }
    return hive;
}

bool writeHive(const QString &file, const Hive &hive)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream stream(&out);
    stream.setCodec("UTF-8");
    for (const auto &entry : hive) {
        const Key &key = entry.second;
        stream << '[' << escaped(key.path, QStringLiteral("[]")) << "]\n";
        for (const auto &value : key.values)
            stream << escapedName(value.second.name) << '=' << escaped(value.second.text, QString()) << '\n';
        stream << '\n';
    }
    // The stream buffers its output, so it has to be flushed before commit() puts the file in
    // place. After a stream error commit() is not called and the old file remains.
    stream.flush();
    return stream.status() == QTextStream::Ok && out.commit();
}

QString userHiveFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Ostrix/registry.ini");
}

} // namespace

QString RegistryStore::hiveFile(Hive hive)
{
    if (hive == CurrentUser)
        return userHiveFile();
    // The first folder after the user's own is the machine's.
    const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    // With the folders ~/.config, /a and /b the machine's hive is in /a; /b is not consulted.
    const QString machine = folders.size() > 1 ? folders.at(1) : QStringLiteral("/etc/xdg");
    return machine + QStringLiteral("/Ostrix/registry.ini");
}

bool RegistryStore::keyExists(Hive hive, const QString &keyPath)
{
    const QString wanted = normalisedKeyPath(keyPath).toLower();
    if (wanted.isEmpty())
        return false;
    // Inside the class the plain name Hive means the enum; the leading :: selects the map type.
    const ::Hive keys = readHive(hiveFile(hive));
    if (keys.count(wanted))
        return true;
    // A sub-key implies its parents.
    const QString prefix = wanted + QLatin1Char('\\');
    // The map is sorted, so the first key not below the prefix is a sub-key if there is one. The
    // closing backslash in the prefix keeps "software\ostrix2" from counting as a sub-key of
    // "software\ostrix".
    auto it = keys.lower_bound(prefix);
    return it != keys.end() && it->first.startsWith(prefix);
}

QString RegistryStore::value(Hive hive, const QString &keyPath, const QString &name, bool *found)
{
    // Cleared first, so that each early return reports a missing value; found is what tells it
    // from one whose text is empty.
    if (found)
        *found = false;
    const ::Hive keys = readHive(hiveFile(hive));
    auto key = keys.find(normalisedKeyPath(keyPath).toLower());
    if (key == keys.end())
        return QString();
    auto value = key->second.values.find(name.toLower());
    if (value == key->second.values.end())
        return QString();
    if (found)
        *found = true;
    return value->second.text;
}

bool RegistryStore::createKey(const QString &keyPath)
{
    const QString path = normalisedKeyPath(keyPath);
    if (path.isEmpty())
        return false;
    const QString file = userHiveFile();
    ::Hive keys = readHive(file);
    Key &key = keys[path.toLower()];
    // The key was in the file already, so nothing is written and its spelling stays.
    if (!key.path.isEmpty())
        return true;
    key.path = path;
    return writeHive(file, keys);
}

bool RegistryStore::setValue(const QString &keyPath, const QString &name, const QString &text)
{
    const QString path = normalisedKeyPath(keyPath);
    if (path.isEmpty())
        return false;
    const QString file = userHiveFile();
    ::Hive keys = readHive(file);
    Key &key = keys[path.toLower()];
    if (key.path.isEmpty())
        key.path = path;
    Value &value = key.values[name.toLower()];
    // The value takes the newest spelling of its name, whereas an existing key keeps its first.
    value.name = name;
    value.text = text;
    return writeHive(file, keys);
}

bool RegistryStore::deleteValue(const QString &keyPath, const QString &name)
{
    const QString file = userHiveFile();
    ::Hive keys = readHive(file);
    auto key = keys.find(normalisedKeyPath(keyPath).toLower());
    // Deleting what is not there succeeds without a write. A key that loses its last value stays
    // in the file as an empty section and still exists.
    if (key == keys.end() || key->second.values.erase(name.toLower()) == 0)
        return true;
    return writeHive(file, keys);
}

bool RegistryStore::deleteKey(const QString &keyPath)
{
    const QString wanted = normalisedKeyPath(keyPath).toLower();
    if (wanted.isEmpty())
        return false;
    const QString file = userHiveFile();
    ::Hive keys = readHive(file);
    const QString prefix = wanted + QLatin1Char('\\');
    bool changed = keys.erase(wanted) > 0;
    // Sub-keys lie side by side in the sorted map, so the loop can stop at the first key without
    // the prefix. erase returns the next element, because the erased iterator can no longer be
    // advanced.
    for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.startsWith(prefix);) {
        it = keys.erase(it);
        changed = true;
    }
    // The file is written only if something was removed; deleting an absent key counts as success.
    return !changed || writeHive(file, keys);
}

// A small store with the shape of the Windows registry (hives, key paths
// compared without regard to case, named text values) over INI files: the
// current user's in $XDG_CONFIG_HOME/Ostrix/registry.ini (written), the
// machine's in the first $XDG_CONFIG_DIRS folder (default /etc/xdg) under
// Ostrix/registry.ini (read only).  Key paths use '\' between their parts.
#ifndef TRELLAN_REGISTRYSTORE_H
#define TRELLAN_REGISTRYSTORE_H

#include <QString>

class RegistryStore
{
public:
    enum Hive { CurrentUser, LocalMachine };

    static QString hiveFile(Hive hive);

    // A key exists when it was created or holds a value or a sub-key.
    static bool keyExists(Hive hive, const QString &keyPath);
    // The value named name under the key (an empty name is the key's
    // default value); found tells whether it was there.
    static QString value(Hive hive, const QString &keyPath, const QString &name, bool *found = nullptr);

    // The current user's hive only.  Each write replaces the file atomically;
    // false when it could not be written (the old file is kept).
    static bool createKey(const QString &keyPath);
    static bool setValue(const QString &keyPath, const QString &name, const QString &value);
    static bool deleteValue(const QString &keyPath, const QString &name);
    // Removes the key with its values and sub-keys.
    static bool deleteKey(const QString &keyPath);
};

#endif

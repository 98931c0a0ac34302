// Shared between qorstring.cpp and stringfactory.cpp only: the factory record
// and the conversion helpers both modules use.
#ifndef TRELLAN_STRINGPRIVATE_H
#define TRELLAN_STRINGPRIVATE_H

#include "sem.h"
#include "stringfactory.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct _Sortcol;
typedef struct _Sortcol Sortcol;

struct _StringFactory {
    std::atomic<int32_t> refCount{1};
    Mutex *lock = nullptr;
    bool catalogueComplete = false;
    // Key: the entry's name; value: the CONVERTER_ENTRY.  Entries are never
    // removed, so their name pointers stay valid for the factory's life.
    Sortcol *table = nullptr;
    bool locking = true;
    bool pooling = false;
    // The encoding asked for last and what it resolved to: the strings of a
    // mapping ask for the same one again and again, and the name look-up is
    // the dearest part of making one.  Guarded by the lock.
    std::string memoEncoding;
    const char *memoStandard = nullptr; // its standard name; null until asked
    int memoType = -1;                  // its code page type; -1 until asked
    // Released records, last in first out.  A pooled record holds no
    // reference to the factory, so the pool never keeps its factory alive.
    std::vector<HSTRING> pool;
};

// Holds a factory's lock for a scope (nothing for a factory without one).
class FactoryGuard {
public:
    explicit FactoryGuard(StringFactory *factory);
    ~FactoryGuard();
    FactoryGuard(const FactoryGuard &) = delete;
    FactoryGuard &operator=(const FactoryGuard &) = delete;
    RC rc() const { return rc_; }

private:
    StringFactory *factory_;
    RC rc_;
};

// The factory itself, or the default one for null (made on first use).
RC StringFactoryResolve(StringFactory *factory, StringFactory **resolved);

// ICU's IANA name for an encoding, or the name itself when ICU has none.
const char *StringFactoryIanaName(const char *encoding);

// Converts bytes with an open converter and appends the units to out.  The
// output grows as needed, so a byte that yields two units is never cut.
// ICU's substitution covers undecodable input; only a failure status gives RC_CONVERT_STRING.
RC ConvertBytesToUnits(UConverter *converter, const char *bytes, size_t length, std::u16string &out);
// The reverse direction; unencodable characters become substitution bytes.
RC ConvertUnitsToBytes(UConverter *converter, const UCCHAR *units, size_t count, std::string &out);

struct _CodepageList {
    std::atomic<int32_t> refCount{1};
    std::vector<HSTRING> names;
};

// The list the ICU set-up made process-wide (null before and after), and the
// guard of that pointer.  Never held while strings are created.
extern std::mutex g_processCodepagesGuard;
extern CodepageList *g_processCodepages;
// Enters the list's names into the default factory when it exists already.
RC StringFactoryAddToDefault(CodepageList *codepages);

// Frees a string record with everything it holds; leaves its factory alone.
void StringFree(HSTRING string);

#endif

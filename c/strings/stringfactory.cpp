// String factories: converter table and catalogue, pool, default factory,
// code-page classification and conversion of byte buffers, charset detection.
#include "stringfactory.h"

#include "array.h"
#include "mem.h"
#include "sortcol.h"
#include "stringprivate.h"
#include "strutil.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/uset.h>
#include <unicode/utf16.h>

#include <cstring>
#include <mutex>
#include <new>

namespace {

// Compared without regard to ASCII case with both ICU's own converter name and its IANA name, so
// either spelling keeps the converter out of the catalogue.
const char *const kSkippedCatalogueName = "x11-compound-text";

// Written once, inside the call_once of StringFactoryResolve, and read only after that call has
// returned, so these two results need no lock of their own.
StringFactory *g_defaultFactory = nullptr;
std::once_flag g_defaultOnce;
RC g_defaultRc = 0;

int CompareNameKeys(const void *a, const void *b)
{
    return StringFactoryCompareEncodingNames(static_cast<const char *>(a), static_cast<const char *>(b));
}

Sortcol *Table(StringFactory *factory) { return factory->table; }

} // namespace

// Maps an alias to its IANA name, such as "utf8" to "UTF-8". A name without an IANA form comes
// back as the caller's own pointer, so the result then lives no longer than the argument; callers
// that keep it go through FindOrEnter, which copies it into an entry.
const char *StringFactoryIanaName(const char *encoding)
{
    UErrorCode status = U_ZERO_ERROR;
    const char *standard = ucnv_getStandardName(encoding, "IANA", &status);
    if (U_FAILURE(status) || !standard || !*standard)
        return encoding;
    return standard;
}

namespace {

// A missing name is no error: *entry becomes null, and index then tells where the name belongs in
// the sorted table. That index holds only until the table changes, so look-up and insertion must
// happen under one hold of the factory's lock.
RC FindEntry(StringFactory *factory, const char *name, CONVERTER_ENTRY **entry, uint32_t *index)
{
    void *value = nullptr;
    bool found = false;
    RC rc = SortcolQueryByKey(Table(factory), name, &value, index, &found);
    if (rc)
        return rc;
    *entry = found ? static_cast<CONVERTER_ENTRY *>(value) : nullptr;
    return 0;
}

// Enters a new unopened entry at index (the caller found it free there).
RC EnterAt(StringFactory *factory, const char *name, uint32_t index, CONVERTER_ENTRY **entry)
{
    // The entry's name is a fixed array, so the longest name accepted has CONVERTER_NAME_SIZE - 1
    // bytes, leaving one for the terminating zero that strcpy writes.
    if (std::strlen(name) >= CONVERTER_NAME_SIZE)
        return FAIL(RC_INVALID_PARAMETER);
    auto *created = static_cast<CONVERTER_ENTRY *>(MemAllocZeroed(sizeof(CONVERTER_ENTRY)));
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    std::strcpy(created->name, name);
    // The key is the copy inside the record, not the caller's text: key and value share one block
    // and live equally long. Until the insertion succeeds the record belongs to this function,
    // which is why a failure frees it here.
    RC rc = SortcolInsertAtIndex(Table(factory), index, created->name, created);
    if (rc) {
        MemFree(created);
        return FAIL(rc);
    }
    if (entry)
        *entry = created;
    return 0;
}

// Looks the name up and enters it unopened when missing.
RC FindOrEnter(StringFactory *factory, const char *name, CONVERTER_ENTRY **entry)
{
    uint32_t index = 0;
    RC rc = FindEntry(factory, name, entry, &index);
    if (rc)
        return FAIL(rc);
    if (*entry)
        return 0;
    return EnterAt(factory, name, index, entry);
}

// The opened converter for an encoding; the caller holds the factory's lock.
RC OpenConverter(StringFactory *factory, const char *encoding, UConverter **converter)
{
    CONVERTER_ENTRY *entry = nullptr;
    // StringFactoryQueryConverter takes the factory's lock again on the thread that already holds
    // it, so the factory's mutex must allow nested locking by its owner.
    RC rc = StringFactoryQueryConverter(factory, encoding, true, &entry);
    if (rc)
        return FAIL(rc);
    *converter = entry->converter;
    return 0;
}

// The returned value is a CODEPAGE_TYPE code, not an error. It sorts converters by the unit their
// bytes come in, not by bytes per character: stateful encodings such as ISO-2022 and UTF-7 count
// as byte units although one character may take several bytes.
RC ClassifyConverter(UConverter *converter)
{
    switch (ucnv_getType(converter)) {
    case UCNV_SBCS:
    case UCNV_LATIN_1:
    case UCNV_EBCDIC_STATEFUL:
    case UCNV_ISO_2022:
    case UCNV_HZ:
    case UCNV_SCSU:
    case UCNV_ISCII:
    case UCNV_US_ASCII:
    case UCNV_UTF7:
    case UCNV_BOCU1:
    case UCNV_CESU8:
    case UCNV_IMAP_MAILBOX:
        return CODEPAGE_TYPE_BYTE_UNITS;
    case UCNV_UTF8:
        return CODEPAGE_TYPE_UTF8;
    case UCNV_MBCS:
        return CODEPAGE_TYPE_MULTI_BYTE;
    case UCNV_DBCS:
    case UCNV_UTF16_BigEndian:
    case UCNV_UTF16_LittleEndian:
    case UCNV_UTF16:
        return CODEPAGE_TYPE_TWO_BYTE_UNITS;
    case UCNV_UTF32_BigEndian:
    case UCNV_UTF32_LittleEndian:
    case UCNV_UTF32:
        return CODEPAGE_TYPE_FOUR_BYTE_UNITS;
    default: {
        int type = ucnv_getType(converter);
        // The LMBCS variants form a run of consecutive ICU type values, so a range test covers
        // them without a case for each.
        if (type >= UCNV_LMBCS_1 && type <= UCNV_LMBCS_LAST)
            return CODEPAGE_TYPE_MULTI_BYTE;
        return CODEPAGE_TYPE_UNCLASSIFIED;
    }
    }
}

// Declared ahead because StringFactoryResolve builds the default factory with it, while its body
// needs functions defined further down.
RC CreateFactory(StringFactory **out, CodepageList *codepages, unsigned flags, bool useProcessList);

} // namespace

// ---------------------------------------------------------------------------
// Conversion helpers shared with the strings.

namespace {

// Runs one ICU conversion to its end, growing the output whenever ICU reports
// it full, so nothing is cut; the converter is reset after a failure.
template <typename Source, typename Output, typename Convert>
RC ConvertGrowing(UConverter *converter, const Source *source, size_t count, Output &out, size_t slack, Convert convert,
                  void (*reset)(UConverter *))
{
    using Unit = typename Output::value_type;
    try {
        // A converter is shared by everything that uses the encoding and keeps state between
        // calls, so each run starts from a reset; half a character left by an earlier text would
        // otherwise flow into this one.
        reset(converter);
        // Output is appended after what out already holds. The target pointers are worked out
        // again on each turn, because a resize can move the buffer.
        size_t used = out.size();
        out.resize(used + count + slack);
        const Source *sourceLimit = source + count;
        for (;;) {
            Unit *target = &out[0] + used;
            Unit *targetLimit = &out[0] + out.size();
            UErrorCode status = U_ZERO_ERROR;
            convert(converter, &target, targetLimit, &source, sourceLimit, nullptr, true, &status);
            used = static_cast<size_t>(target - &out[0]);
            // ICU has advanced source and keeps any output that did not fit inside the converter,
            // so the next turn carries on without a reset. For 100 units that become 300 UTF-8
            // bytes in an empty string, the buffer starts at 116, grows to 190 and then to 301,
            // where the rest fits.
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                out.resize(out.size() + out.size() / 2 + 16);
                continue;
            }
            // Cuts the unused room off before the status is looked at, so even after a failure out
            // holds only units that were really produced.
            out.resize(used);
            if (U_FAILURE(status)) {
                reset(converter);
                return RC_CONVERT_STRING;
            }
            return 0;
        }
    } catch (const std::bad_alloc &) {
        return RC_OUT_OF_MEMORY;
    }
}

} // namespace

RC ConvertBytesToUnits(UConverter *converter, const char *bytes, size_t length, std::u16string &out)
{
    // A code page rarely gives more UTF-16 units than it has bytes, so one unit of slack is
    // usually enough; longer results go through the growth loop.
    return ConvertGrowing(converter, bytes, length, out, 1, ucnv_toUnicode, ucnv_resetToUnicode);
}

RC ConvertUnitsToBytes(UConverter *converter, const UCCHAR *units, size_t count, std::string &out)
{
    return ConvertGrowing(converter, reinterpret_cast<const UChar *>(units), count, out, 16, ucnv_fromUnicode,
                          ucnv_resetFromUnicode);
}

// ---------------------------------------------------------------------------
// Locking and the default factory.

FactoryGuard::FactoryGuard(StringFactory *factory) : factory_(factory), rc_(0)
{
    if (factory_ && factory_->lock) {
        rc_ = MutexLock(factory_->lock);
        // Clearing factory_ keeps the destructor from unlocking a mutex that was not obtained. The
        // constructor cannot return the error, so users must test rc() before they touch the
        // factory.
        if (rc_) {
            REPORT_RC(rc_);
            factory_ = nullptr;
        }
    }
}

FactoryGuard::~FactoryGuard()
{
    if (factory_ && factory_->lock) {
        RC rc = MutexUnlock(factory_->lock);
        if (rc)
            REPORT_RC(rc);
    }
}

// A null factory stands for the process-wide default, made on first use. A failed creation counts
// as done for call_once, so its error is kept and returned to later callers instead of being tried
// again. While the default is being built, names are entered with its own non-null pointer, which
// returns early here and does not enter call_once a second time.
RC StringFactoryResolve(StringFactory *factory, StringFactory **resolved)
{
    if (factory) {
        *resolved = factory;
        return 0;
    }
    std::call_once(g_defaultOnce, [] { g_defaultRc = CreateFactory(&g_defaultFactory, nullptr, 0, true); });
    if (g_defaultRc)
        return FAIL(g_defaultRc);
    *resolved = g_defaultFactory;
    return 0;
}

namespace {

// Makes the encoding the one the memo speaks of (the caller holds the lock);
// what was known of another one goes.
void Remember(StringFactory *factory, const char *encoding)
{
    // The memo compares the spelling exactly, unlike the table: "utf-8" and "UTF-8" share one
    // table entry but push each other out of the memo.
    if (factory->memoEncoding == encoding)
        return;
    try {
        // Type and standard name are forgotten together with the old encoding, since either would
        // be wrong for the new one. Callers therefore call Remember first and store their finding
        // afterwards.
        factory->memoEncoding = encoding;
        factory->memoStandard = nullptr;
        factory->memoType = -1;
    } catch (const std::bad_alloc &) {
        factory->memoEncoding.clear();
        factory->memoStandard = nullptr;
        factory->memoType = -1;
    }
}

// Runs use with the encoding's converter while the factory is locked.
template <typename Use> RC WithConverter(StringFactory *factory, const char *encoding, Use use)
{
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    // The guard lasts until use has returned. A UConverter carries conversion state, and
    // StringFactoryAddConverter may close it, so use must not keep the pointer beyond its own run.
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    UConverter *converter = nullptr;
    rc = OpenConverter(f, encoding, &converter);
    if (rc)
        return rc;
    return use(converter);
}

} // namespace

// Holds the lock across several calls, where a FactoryGuard would end with its scope. Each success
// must be matched by one StringFactoryUnlock for the same factory. A factory made with
// STRING_FACTORY_NO_LOCKING has no mutex, and both calls then succeed without doing anything.
RC StringFactoryLock(StringFactory *factory, StringFactory **resolved)
{
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    if (f->lock) {
        rc = MutexLock(f->lock);
        if (rc)
            return FAIL(rc);
    }
    if (resolved)
        *resolved = f;
    return 0;
}

RC StringFactoryUnlock(StringFactory *factory)
{
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    if (f->lock) {
        rc = MutexUnlock(f->lock);
        if (rc)
            return FAIL(rc);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Creation and release.

namespace {

// Stops at the first name that fails; the names entered before it stay in the table. Entries are
// made unopened, so a name ICU does not know goes unnoticed until a converter is asked for.
RC EnterNames(StringFactory *factory, CodepageList *codepages)
{
    RC rc = 0;
    for (size_t i = 0; rc == 0 && i < codepages->names.size(); ++i) {
        const char *text = StringGetUTF8String(codepages->names[i]);
        rc = text ? StringFactoryAddConverter(factory, text, nullptr) : RC_CONVERT_STRING;
    }
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC CreateFactory(StringFactory **out, CodepageList *codepages, unsigned flags, bool useProcessList)
{
    auto *factory = new (std::nothrow) StringFactory;
    if (!factory)
        return FAIL(RC_OUT_OF_MEMORY);
    // Pooling has to be asked for while locking has to be refused: flags of 0, as used for the
    // default factory, give a factory with a mutex and without a pool.
    factory->pooling = (flags & STRING_FACTORY_POOLING) != 0;
    factory->locking = (flags & STRING_FACTORY_NO_LOCKING) == 0;
    RC rc = factory->locking ? MutexCreate(&factory->lock) : 0;
    if (rc == 0)
        rc = SortcolCreate(&factory->table, CompareNameKeys, nullptr, StringFactoryDestroyConverter);
    if (rc) {
        REPORT_RC(rc);
        // The mutex is made before the table, so it may exist although the table does not; a null
        // lock means that either none was wanted or making it failed.
        if (factory->lock && MutexDestroy(factory->lock))
            REPORT_DESTROY("Mutex", "StringFactoryCreate");
        delete factory;
        return rc;
    }
    // A failure while entering names is reported; the factory still serves.
    if (codepages)
        EnterNames(factory, codepages);
    else if (useProcessList) {
        // Entering the names takes the new factory's lock while this guard is held, so the order
        // is guard first, factory second. Code that holds a factory's lock must not wait for this
        // guard.
        std::lock_guard<std::mutex> hold(g_processCodepagesGuard);
        if (g_processCodepages)
            EnterNames(factory, g_processCodepages);
    }
    *out = factory;
    return 0;
}

} // namespace

std::mutex g_processCodepagesGuard;
CodepageList *g_processCodepages = nullptr;

// The caller must not hold g_processCodepagesGuard: resolving the default factory may create it
// here, and CreateFactory takes that guard itself, which a std::mutex does not allow twice on one
// thread.
RC StringFactoryAddToDefault(CodepageList *codepages)
{
    // Only a default factory made before the set-up needs the names; one made
    // later enters them itself.
    StringFactory *factory = nullptr;
    RC rc = StringFactoryResolve(nullptr, &factory);
    if (rc)
        return rc;
    return EnterNames(factory, codepages);
}

RC StringFactoryCreate(StringFactory **factory, CodepageList *codepages, unsigned flags)
{
    if (!factory)
        return FAIL(RC_INVALID_PARAMETER);
    return CreateFactory(factory, codepages, flags, true);
}

RC StringFactoryCreateReference(StringFactory **factory, StringFactory *source)
{
    if (!factory || !source)
        return FAIL(RC_INVALID_PARAMETER);
    // Each reference is given back with its own StringFactoryDestroy; the factory goes with the
    // last of them.
    source->refCount.fetch_add(1);
    *factory = source;
    return 0;
}

RC StringFactoryDestroy(StringFactory *factory)
{
    if (!factory)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub returns the count before the subtraction, so exactly one caller sees 1 and goes on
    // to free the factory, even when several release at once.
    if (factory->refCount.fetch_sub(1) != 1)
        return 0;
    // Pooled records hold no reference, so they go with the factory.
    for (HSTRING pooled : factory->pool)
        StringFree(pooled);
    factory->pool.clear();
    // The table goes after the pooled strings, because a string's code page may point at the name
    // inside one of the entries.
    RC rc = SortcolDestroy(factory->table);
    if (rc)
        REPORT_DESTROY("converter table", "StringFactoryDestroy");
    if (factory->lock && MutexDestroy(factory->lock))
        REPORT_DESTROY("Mutex", "StringFactoryDestroy");
    delete factory;
    return 0;
}

// ---------------------------------------------------------------------------
// Converter table.

int StringFactoryCompareEncodingNames(const char *a, const char *b)
{
    if (!a || !b)
        return a ? 1 : (b ? -1 : 0);
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

// Handed to the table as its release function. It closes the converter before freeing the record
// that holds the only table reference to it.
RC StringFactoryDestroyConverter(void *entry)
{
    auto *e = static_cast<CONVERTER_ENTRY *>(entry);
    if (!e)
        return 0;
    if (e->converter)
        ucnv_close(e->converter);
    MemFree(e);
    return 0;
}

// With open false this is a plain look-up, and a missing encoding gives a null entry with success.
// With open true a converter is opened on first need and kept in the entry for later calls. The
// entry is filed under the name as given, so an alias gets an entry and a converter of its own.
RC StringFactoryQueryConverter(StringFactory *factory, const char *encoding, bool open, CONVERTER_ENTRY **entry)
{
    if (!encoding)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    CONVERTER_ENTRY *found = nullptr;
    uint32_t index = 0;
    rc = FindEntry(f, encoding, &found, &index);
    if (rc)
        return FAIL(rc);
    if (open && (!found || !found->converter)) {
        UErrorCode status = U_ZERO_ERROR;
        // Opened before anything is entered, so an encoding ICU refuses leaves no new entry
        // behind. The index found above is still right afterwards, because the lock has been held
        // throughout.
        UConverter *converter = ucnv_open(encoding, &status);
        if (U_FAILURE(status) || !converter) {
            TRACE_ERROR("Error creating code page converter for encoding '%s'", encoding);
            return FAIL(RC_OPEN_ICU_CONVERTER);
        }
        if (!found) {
            rc = EnterAt(f, encoding, index, &found);
            if (rc) {
                ucnv_close(converter);
                return rc;
            }
        }
        found->converter = converter;
    }
    if (entry)
        *entry = found;
    return 0;
}

// Leaves an unopened entry for the name, whether it was there before or not. ICU is not asked
// about the name here; StringFactoryQueryConverter opens the converter when it is first needed.
RC StringFactoryAddConverter(StringFactory *factory, const char *name, CONVERTER_ENTRY **entry)
{
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    // An entry of the same name is replaced in place: strings hold its name's
    // address as their code page, so the record and its name (as first
    // entered) stay, and what it holds starts afresh, its converter unopened.
    // Every use of a converter runs under the factory's lock, as this does.
    CONVERTER_ENTRY *found = nullptr;
    uint32_t index = 0;
    rc = FindEntry(f, name, &found, &index);
    if (rc)
        return FAIL(rc);
    if (found) {
        if (found->converter)
            ucnv_close(found->converter);
        found->converter = nullptr;
    } else if ((rc = EnterAt(f, name, index, &found)) != 0) {
        return rc;
    }
    if (entry)
        *entry = found;
    return 0;
}

// The index is a check rather than a choice. With "ISO-8859-1" and "UTF-8" in the table,
// "US-ASCII" belongs at 1: index 1 is accepted, 0 and 2 give RC_INVALID_PARAMETER, and 3 lies past
// the count and gives RC_OUT_OF_RANGE. A name already present is refused at every index.
RC StringFactoryInsertConverter(StringFactory *factory, const char *name, int index, CONVERTER_ENTRY **entry)
{
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    uint32_t count = 0;
    SortcolQueryCount(Table(f), &count);
    if (index < 0 || static_cast<uint32_t>(index) > count)
        return FAIL(RC_OUT_OF_RANGE);
    // The table must stay sorted for its look-ups: the name has to belong there.
    CONVERTER_ENTRY *found = nullptr;
    uint32_t place = 0;
    rc = FindEntry(f, name, &found, &place);
    if (rc)
        return FAIL(rc);
    if (found || place != static_cast<uint32_t>(index))
        return FAIL(RC_INVALID_PARAMETER);
    return EnterAt(f, name, place, entry);
}

// The name handed out is the one inside the table entry, which stays in place until the table is
// destroyed, so callers may keep the pointer while the factory lives. Its spelling is that of the
// first entry: if "utf-8" was entered before, asking for "UTF-8" gives "utf-8".
RC StringFactoryQueryStandardName(StringFactory *factory, const char **name, const char *encoding)
{
    if (!encoding || !name)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    if (f->memoStandard && f->memoEncoding == encoding) {
        *name = f->memoStandard;
        return 0;
    }
    CONVERTER_ENTRY *entry = nullptr;
    rc = FindOrEnter(f, StringFactoryIanaName(encoding), &entry);
    if (rc)
        return rc;
    *name = entry->name;
    Remember(f, encoding);
    f->memoStandard = entry->name;
    return 0;
}

// ---------------------------------------------------------------------------
// Catalogue and classification.

RC StringFactoryQueryCodepageCount(StringFactory *factory, int *count)
{
    if (!count)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    if (!f->catalogueComplete) {
        int32_t available = ucnv_countAvailable();
        for (int32_t i = 0; i < available; ++i) {
            const char *name = ucnv_getAvailableName(i);
            if (!name)
                continue;
            const char *standard = StringFactoryIanaName(name);
            if (StringFactoryCompareEncodingNames(standard, kSkippedCatalogueName) == 0 ||
                StringFactoryCompareEncodingNames(name, kSkippedCatalogueName) == 0)
                continue;
            CONVERTER_ENTRY *entry = nullptr;
            // Several ICU converters can share a standard name; FindOrEnter then finds the entry
            // made for the first of them, so no duplicate arises.
            rc = FindOrEnter(f, standard, &entry);
            if (rc)
                return rc;
        }
        // Set only after the whole loop, so a failure halfway is made good by the next call, which
        // finds the entries already made and adds the rest.
        f->catalogueComplete = true;
    }
    uint32_t n = 0;
    rc = SortcolQueryCount(Table(f), &n);
    if (rc)
        return FAIL(rc);
    *count = static_cast<int>(n);
    return 0;
}

RC StringFactoryQueryCodepageByIndex(StringFactory *factory, const char **name, int index)
{
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    void *value = nullptr;
    // Negative values are caught before the cast, which would turn -1 into 4294967295. An index is
    // a place in the sorted table, so it shifts when a name that sorts earlier is entered; hold
    // StringFactoryLock over a walk that must see one state.
    rc = index < 0 ? RC_OUT_OF_RANGE : SortcolQueryByIndex(Table(f), static_cast<uint32_t>(index), &value);
    if (rc) {
        TRACE_ERROR("Error querying code page '%d'", index);
        return rc;
    }
    *name = static_cast<CONVERTER_ENTRY *>(value)->name;
    return 0;
}

RC StringFactoryResolveCodepage(StringFactory *factory, const char *encoding, STRING_CODEPAGE *codepage)
{
    if (!encoding || !codepage)
        return FAIL(RC_INVALID_PARAMETER);
    int type = 0;
    const char *name = nullptr;
    // The type comes first because finding it opens the converter: an encoding ICU cannot open
    // fails before its standard name is entered. The result is filled in only when both queries
    // succeed.
    RC rc = StringFactoryQueryCodepageType(factory, encoding, &type);
    if (rc == 0)
        rc = StringFactoryQueryStandardName(factory, &name, encoding);
    if (rc)
        return rc;
    codepage->encoding = encoding;
    codepage->standardName = name;
    codepage->type = type;
    return 0;
}

RC StringFactoryQueryCodepageType(StringFactory *factory, const char *encoding, int *type)
{
    if (!encoding || !type)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    // A negative memoType means that the type of the remembered encoding is not known yet; its
    // standard name may be known all the same.
    if (f->memoType >= 0 && f->memoEncoding == encoding) {
        *type = f->memoType;
        return 0;
    }
    rc = WithConverter(f, encoding, [type](UConverter *converter) -> RC {
        *type = ClassifyConverter(converter);
        return 0;
    });
    if (rc)
        return rc;
    Remember(f, encoding);
    f->memoType = *type;
    return 0;
}

RC StringFactoryQueryCodepageUnitSize(StringFactory *factory, const char *encoding, int *size)
{
    if (!size)
        return FAIL(RC_INVALID_PARAMETER);
    int type = 0;
    RC rc = StringFactoryQueryCodepageType(factory, encoding, &type);
    if (rc)
        return FAIL(rc);
    *size = type == CODEPAGE_TYPE_TWO_BYTE_UNITS ? 2 : type == CODEPAGE_TYPE_FOUR_BYTE_UNITS ? 4 : 1;
    return 0;
}

// Converts all 256 byte values in one run and flags those that stand for a printable character: in
// US-ASCII 0x41 gets 1, 0x0A gets 0. The caller's table is written only on success.
RC StringFactoryQueryPrintableBytes(StringFactory *factory, const char *encoding, char printable[256])
{
    if (!encoding || !printable)
        return FAIL(RC_INVALID_PARAMETER);
    return WithConverter(factory, encoding, [printable](UConverter *converter) -> RC {
        char bytes[256];
        for (int i = 0; i < 256; ++i)
            bytes[i] = static_cast<char>(i);
        // Offsets tie each character to its byte, so a byte that maps to a
        // character outside the BMP (two units) still gets its own flag.
        UChar units[2 * 256 + 2];
        int32_t offsets[2 * 256 + 2];
        UChar *target = units;
        const char *source = bytes;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        ucnv_toUnicode(converter, &target, units + 2 * 256 + 2, &source, bytes + 256, offsets, true, &status);
        ucnv_resetToUnicode(converter);
        int32_t produced = static_cast<int32_t>(target - units);
        char flags[256] = {};
        int characters = 0;
        for (int32_t i = 0; U_SUCCESS(status) && i < produced;) {
            // Read before U16_NEXT, which moves i on by two units for a surrogate pair; the offset
            // must be that of the character's first unit.
            int32_t offset = offsets[i];
            UChar32 c;
            U16_NEXT(units, i, produced, c);
            // U+FFFD is what the converter puts for a byte the code page
            // does not map (0x80-0xFF in US-ASCII): no character of it.
            if (offset >= 0 && offset < 256)
                flags[offset] = u_isprint(c) && c != 0xFFFD ? 1 : 0;
            ++characters;
        }
        // Fewer than 256 characters means that some bytes were joined, so a flag per byte would
        // say nothing. Two-byte units, for example, give at most 128 characters and end here.
        if (U_FAILURE(status) || characters < 256)
            return FAIL(RC_CONVERT_STRING);
        std::memcpy(printable, flags, sizeof flags);
        return 0;
    });
}

RC StringFactoryQueryCodepageIncludesUtf16String(StringFactory *factory, const char *encoding, const UCCHAR *text,
                                                 int count, bool *included)
{
    if (!encoding || !text || !included)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    FactoryGuard guard(f);
    if (guard.rc())
        return guard.rc();
    UConverter *converter = nullptr;
    rc = OpenConverter(f, encoding, &converter);
    if (rc)
        return rc;
    UErrorCode status = U_ZERO_ERROR;
    USet *set = uset_openEmpty();
    if (!set)
        return FAIL(RC_OUT_OF_MEMORY);
    // The set takes in characters with one-way fallback mappings as well as those that survive the
    // round trip. It is built anew on each call, and each way out below closes it.
    ucnv_getUnicodeSet(converter, set, UCNV_ROUNDTRIP_AND_FALLBACK_SET, &status);
    if (U_FAILURE(status)) {
        uset_close(set);
        return FAIL(RC_CONVERT_STRING);
    }
    *included = uset_containsString(set, text, count < 0 ? -1 : count) != 0;
    uset_close(set);
    return 0;
}

RC StringFactoryQueryCodepageIncludesString(StringFactory *factory, const char *encoding, HSTRING string,
                                            bool *included)
{
    if (!string || !included)
        return FAIL(RC_INVALID_PARAMETER);
    const UCCHAR *units = nullptr;
    int count = 0;
    // The units belong to the string, so it must not be changed or released by another thread
    // until the query below is done.
    RC rc = StringQueryUTF16String(string, &units, &count);
    if (rc)
        return FAIL(rc);
    rc = StringFactoryQueryCodepageIncludesUtf16String(factory, encoding, units, count, included);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Byte buffers.

RC Utf16ReplaceNonPrintable(UCCHAR *units, int count, UCCHAR replacement)
{
    for (int i = 0; units && i < count; ++i) {
        UChar32 c = units[i];
        // Tested before the control characters, because tab and line feed are both: with '?' as
        // replacement, "A", tab, "B", U+0001 becomes "A B?".
        if (u_isWhitespace(c))
            units[i] = u' ';
        else if (u_isISOControl(c) || !u_isdefined(c) || c == 0xFFFD || c == 0x00AD)
            units[i] = replacement;
    }
    return 0;
}

RC StringFactoryConvertCodepageToUtf16(StringFactory *factory, const char *encoding, const GROW_ARRAY64 *source,
                                       UCCHAR replacement, bool replaceNonPrintable, GROW_ARRAY *destination)
{
    if (!encoding || !source || !destination || source->elementSize != 1 || destination->elementSize != sizeof(UCCHAR))
        return FAIL(RC_INVALID_PARAMETER);
    if (source->count == 0)
        return GrowArraySetCount(destination, 0);
    // Converting into a local buffer first leaves the destination as it was when the conversion
    // fails, and keeps the array work outside the factory's lock.
    std::u16string units;
    RC rc = WithConverter(factory, encoding, [source, &units](UConverter *converter) -> RC {
        return ConvertBytesToUnits(converter, static_cast<const char *>(source->items), source->count, units);
    });
    if (rc)
        return rc;
    // Array counts are 32 bits wide; the limit keeps count + 1 below from wrapping to 0.
    if (units.size() >= UINT32_MAX)
        return RC_CONVERT_STRING;
    uint32_t count = static_cast<uint32_t>(units.size());
    // One unit more than the count is reserved for a closing zero that the count leaves out: three
    // units reserve four, set the count to 3 and put the zero at items[3]. The items pointer is
    // fetched only afterwards, since reserving may move the block. An empty source returns earlier
    // and writes no zero.
    rc = GrowArrayReserve(destination, count + 1);
    if (rc == 0)
        rc = GrowArraySetCount(destination, count);
    if (rc)
        return FAIL(rc);
    UCCHAR *items = static_cast<UCCHAR *>(destination->items);
    std::memcpy(items, units.data(), count * sizeof(UCCHAR));
    items[count] = 0;
    if (replaceNonPrintable)
        Utf16ReplaceNonPrintable(items, static_cast<int>(count), replacement);
    return 0;
}

RC StringFactoryConvertUtf16ToCodepage(StringFactory *factory, const char *encoding, const GROW_ARRAY *source,
                                       GROW_ARRAY64 *destination)
{
    if (!encoding || !source || !destination || source->elementSize != sizeof(UCCHAR) || destination->elementSize != 1)
        return FAIL(RC_INVALID_PARAMETER);
    if (source->count == 0)
        return GrowArraySetCount(destination, 0);
    std::string bytes;
    RC rc = WithConverter(factory, encoding, [source, &bytes](UConverter *converter) -> RC {
        RC converted = ConvertUnitsToBytes(converter, static_cast<const UCCHAR *>(source->items), source->count, bytes);
        return converted ? FAIL(converted) : 0;
    });
    if (rc)
        return rc;
    // As in the other direction, the closing zero lies beyond the count. It is a single byte
    // whatever the unit size, so for UTF-16 or UTF-32 output the count, not the zero, marks the
    // end.
    rc = GrowArrayReserve(destination, bytes.size() + 1);
    if (rc == 0)
        rc = GrowArraySetCount(destination, bytes.size());
    if (rc)
        return FAIL(rc);
    char *items = static_cast<char *>(destination->items);
    std::memcpy(items, bytes.data(), bytes.size());
    items[bytes.size()] = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Charset detection.

struct _CodepageDetector {
    std::atomic<int32_t> refCount{1};
    // Points at one of the records in matches and owns nothing; it must be cleared or chosen again
    // whenever that record is freed.
    CODEPAGE_MATCH *detected = nullptr;
    StringFactory *factory = nullptr;
    Sortcol *matches = nullptr; // key: the match's name; value: the match
};

RC CodepageDetectorCreate(CodepageDetector **detector)
{
    if (!detector)
        return FAIL(RC_INVALID_PARAMETER);
    auto *d = new (std::nothrow) CodepageDetector;
    if (!d)
        return FAIL(RC_OUT_OF_MEMORY);
    // The default factory is kept without a reference of its own, and the release below gives none
    // back.
    RC rc = StringFactoryResolve(nullptr, &d->factory);
    if (rc == 0)
        rc = SortcolCreate(&d->matches, TextCompareCallback, nullptr, MemFreeCallback);
    if (rc) {
        REPORT_RC(rc);
        delete d;
        return rc;
    }
    *detector = d;
    return 0;
}

RC CodepageDetectorDestroy(CodepageDetector *detector)
{
    if (!detector)
        return FAIL(RC_INVALID_PARAMETER);
    if (detector->refCount.fetch_sub(1) != 1)
        return 0;
    if (SortcolDestroy(detector->matches))
        REPORT_DESTROY("matches", "CodepageDetectorDestroy");
    delete detector;
    return 0;
}

// Replaces the results of the previous text, so a match obtained from
// CodepageDetectorQueryDetected before this call must no longer be used. Empty text leaves no
// matches and succeeds. On a failure in the loop the matches entered so far stay.
RC CodepageDetectorSetText(CodepageDetector *detector, const void *bytes, size_t length)
{
    if (!detector || (!bytes && length))
        return FAIL(RC_INVALID_PARAMETER);
    // Cleared before the matches are emptied, since emptying frees the record it points at.
    detector->detected = nullptr;
    RC rc = SortcolEmpty(detector->matches);
    if (rc)
        return FAIL(rc);
    if (length == 0)
        return 0;
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector *icu = ucsdet_open(&status);
    if (U_FAILURE(status))
        return FAIL(RC_UNKNOWN_ERROR);
    // Detection needs a sample, not a whole huge buffer.
    int32_t sample = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    ucsdet_setText(icu, static_cast<const char *>(bytes), sample, &status);
    int32_t found = 0;
    const UCharsetMatch **all = U_SUCCESS(status) ? ucsdet_detectAll(icu, &found, &status) : nullptr;
    if (U_FAILURE(status))
        rc = RC_UNKNOWN_ERROR;
    float best = 0;
    for (int32_t i = 0; rc == 0 && i < found; ++i) {
        UErrorCode matchStatus = U_ZERO_ERROR;
        const char *icuName = ucsdet_getName(all[i], &matchStatus);
        if (U_FAILURE(matchStatus) || !icuName) {
            rc = RC_UNKNOWN_ERROR;
            break;
        }
        auto *match = static_cast<CODEPAGE_MATCH *>(MemAllocZeroed(sizeof(CODEPAGE_MATCH)));
        if (!match) {
            rc = RC_OUT_OF_MEMORY;
            break;
        }
        // ICU's name is mapped to the factory's standard name, whose storage outlives the ICU
        // detector closed below. Different ICU names may meet in one standard name, which is why
        // duplicates are handled further down.
        rc = StringFactoryQueryStandardName(detector->factory, &match->name, icuName);
        if (rc) {
            MemFree(match);
            break;
        }
        matchStatus = U_ZERO_ERROR;
        int32_t confidence = ucsdet_getConfidence(all[i], &matchStatus);
        if (U_SUCCESS(matchStatus))
            match->confidence = static_cast<float>(confidence);
        matchStatus = U_ZERO_ERROR;
        const char *language = ucsdet_getLanguage(all[i], &matchStatus);
        if (U_SUCCESS(matchStatus) && language) {
            std::strncpy(match->language, language, sizeof match->language - 1);
            match->language[sizeof match->language - 1] = 0;
        }
        // A later match of the same name replaces the earlier one.
        void *previous = nullptr;
        bool had = false;
        SortcolQueryByKey(detector->matches, match->name, &previous, nullptr, &had);
        // From here on the collection owns the match; only a failed insertion leaves it to be
        // freed here.
        rc = SortcolInsert(detector->matches, const_cast<char *>(match->name), match, nullptr);
        if (rc) {
            MemFree(match);
            break;
        }
        // Take A at 60, B at 40, then A again at 30: the record of 60 is gone, so the scan
        // compares 30 and 40 and picks B. The new match is already in the collection and takes
        // part.
        if (had && previous == detector->detected) {
            // The detected match was just freed: the best of those held takes its place.
            detector->detected = nullptr;
            best = 0;
            uint32_t held = 0;
            SortcolQueryCount(detector->matches, &held);
            for (uint32_t k = 0; k < held; ++k) {
                void *value = nullptr;
                SortcolQueryByIndex(detector->matches, k, &value);
                auto *candidate = static_cast<CODEPAGE_MATCH *>(value);
                if (candidate->confidence > best) {
                    best = candidate->confidence;
                    detector->detected = candidate;
                }
            }
        } else if (match->confidence > best) {
            best = match->confidence;
            detector->detected = match;
        }
    }
    ucsdet_close(icu);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Success with a null match means that nothing was detected. The record belongs to the detector
// and lasts until the next CodepageDetectorSetText or the detector's release.
RC CodepageDetectorQueryDetected(CodepageDetector *detector, const CODEPAGE_MATCH **match)
{
    if (!detector || !match)
        return FAIL(RC_INVALID_PARAMETER);
    *match = detector->detected;
    return 0;
}

RC CodepageDetectorQueryConfidence(CodepageDetector *detector, const char *encoding, float *confidence)
{
    if (!detector || !encoding || !confidence)
        return FAIL(RC_INVALID_PARAMETER);
    *confidence = 0;
    const char *name = nullptr;
    // Uses the same mapping as CodepageDetectorSetText, so an alias finds the match filed under
    // the standard name. An encoding that was not among the matches gives 0 and success.
    RC rc = StringFactoryQueryStandardName(detector->factory, &name, encoding);
    if (rc)
        return FAIL(rc);
    void *value = nullptr;
    bool found = false;
    rc = SortcolQueryByKey(detector->matches, name, &value, nullptr, &found);
    if (rc)
        return FAIL(rc);
    if (found)
        *confidence = static_cast<CODEPAGE_MATCH *>(value)->confidence;
    return 0;
}

// The process-wide ICU set-up: the data folder and the extra converters
// found in its ICU data sub-folder, which every later factory lists.
#include "fileutil.h"
#include "stringfactory.h"
#include "stringprivate.h"

#include <unicode/putil.h>
#include <unicode/uclean.h>
#include <unicode/utypes.h>

#include <cstring>
#include <new>

namespace {

// Set by the first set-up and cleared again when u_init fails, so that a later call can retry.
bool g_setUpDone = false; // guarded by g_processCodepagesGuard

RC CreateList(CodepageList **list)
{
    *list = new (std::nothrow) CodepageList;
    return *list ? 0 : FAIL(RC_OUT_OF_MEMORY);
}

void MakeProcessWide(CodepageList *list)
{
    {
        std::lock_guard<std::mutex> hold(g_processCodepagesGuard);
        g_processCodepages = list;
    }
    // A default factory made before the set-up learns the names now.
    if (!list->names.empty())
        StringFactoryAddToDefault(list);
}

bool EndsWithIgnoringCase(const char *text, const char *suffix)
{
    // The length test runs first, so that text + n - m cannot point before the text.
    size_t n = std::strlen(text);
    size_t m = std::strlen(suffix);
    return n >= m && StringFactoryCompareEncodingNames(text + n - m, suffix) == 0;
}

} // namespace

// Called for the entries of the ICU data sub-folder; codepages is the list being filled. Skipped
// files return 0 like added ones, and stop is left untouched.
RC StringFactoryAddCodepageFileCallback(void *codepages, HSTRING path, bool *stop)
{
    auto *list = static_cast<CodepageList *>(codepages);
    if (!list || !path)
        return FAIL(RC_INVALID_PARAMETER);
    const char *text = StringGetUTF8String(path);
    if (!text)
        return FAIL(RC_CONVERT_STRING);
    // Only compiled converter files name code pages; other files in the
    // folder would be catalogue entries that can never be opened.
    static const char kExtension[] = ".cnv";
    if (!EndsWithIgnoringCase(text, kExtension))
        return 0;
    const char *slash = std::strrchr(text, '/');
    const char *name = slash ? slash + 1 : text;
    // For "/data/foo.cnv" the name is "foo.cnv" and the length 7 - 4 = 3, which gives "foo". A
    // file called just ".cnv" leaves 0 and is skipped.
    size_t length = std::strlen(name) - (sizeof kExtension - 1);
    if (length == 0)
        return 0;
    HSTRING entry = nullptr;
    RC rc = StringCreateFromCodepageStringWithLength(&entry, nullptr, "UTF-8", name, length);
    if (rc)
        return FAIL(rc);
    try {
        list->names.push_back(entry);
    } catch (const std::bad_alloc &) {
        // The list owns an entry only once push_back succeeded; until then it must be destroyed
        // here.
        StringDestroy(entry);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// The first call does the set-up; later ones get an empty list of their own, which also has to go
// through StringFactoryTermICU.
RC StringFactoryInitICU(CodepageList **codepages, HSTRING dataFolder, bool createMissing)
{
    if (!codepages)
        return FAIL(RC_INVALID_PARAMETER);
    CodepageList *list = nullptr;
    RC rc = CreateList(&list);
    if (rc)
        return rc;
    {
        std::lock_guard<std::mutex> hold(g_processCodepagesGuard);
        if (g_setUpDone) {
            *codepages = list;
            return 0;
        }
        // Claimed before the work starts, so two threads cannot both run it; the second returns at
        // once without waiting for the first.
        g_setUpDone = true;
    }
    if (dataFolder) {
        const char *folder = StringGetUTF8String(dataFolder);
        if (!folder) {
            StringFactoryTermICU(list);
            return FAIL(RC_CONVERT_STRING);
        }
        // Has to come before u_init, which may already load data, and before dataFolder is
        // extended below.
        u_setDataDirectory(folder);
    }
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    if (U_FAILURE(status)) {
        {
            std::lock_guard<std::mutex> hold(g_processCodepagesGuard);
            g_setUpDone = false;
        }
        StringFactoryTermICU(list);
        return FAIL(RC_INIT_ICU);
    }
    if (dataFolder) {
        // Changes dataFolder itself, so the caller's string names the sub-folder from here on, as
        // do the steps below.
        rc = FilePathAppend(dataFolder, U_ICUDATA_NAME);
        bool exists = false;
        if (rc == 0)
            rc = FileExists(dataFolder, &exists);
        if (rc) {
            REPORT_RC(rc);
            StringFactoryTermICU(list);
            return rc;
        }
        // A missing sub-folder only costs the extra converters: the set-up goes on with an empty
        // list.
        if (!exists) {
            const char *path = StringGetUTF8String(dataFolder);
            if (!createMissing) {
                TRACE_ERROR("Missing ICU resource path '%s'", path ? path : "");
            } else if (FileCreateDirectory(dataFolder, true) != 0) {
                TRACE_ERROR("Error creating ICU resource path '%s'", path ? path : "");
            } else {
                exists = true;
            }
        }
        if (exists) {
            // A failure here is reported but not returned; the names collected so far stay in the
            // list.
            rc = FileListDirectory(dataFolder, StringFactoryAddCodepageFileCallback, list);
            if (rc)
                REPORT_RC(rc);
        }
    }
    // Published only when filled, so other threads do not see the list while names are being
    // added.
    MakeProcessWide(list);
    *codepages = list;
    return 0;
}

RC StringFactoryTermICU(CodepageList *codepages)
{
    if (!codepages)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder, who frees
    // the list.
    if (codepages->refCount.fetch_sub(1) != 1)
        return 0;
    {
        std::lock_guard<std::mutex> hold(g_processCodepagesGuard);
        // Cleared before the delete, or the global would point at freed memory. A list that was
        // never published leaves it alone.
        if (g_processCodepages == codepages)
            g_processCodepages = nullptr;
    }
    // One failure does not stop the loop: the remaining names are still destroyed, and the first
    // error is returned.
    RC first = 0;
    for (HSTRING name : codepages->names) {
        RC rc = StringDestroy(name);
        if (rc && !first)
            first = rc;
    }
    delete codepages;
    return first;
}

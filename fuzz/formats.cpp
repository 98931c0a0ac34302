// The formats catalogue reader on any bytes, and every look-up on what it read.
#include "formatsreader.h"
#include "fuzzsupport.h"
#include "log.h"

using namespace fuzz;

// Walks the catalogue by index, from formats down to names, types and grammars, and feeds each
// long name and extension it meets back into the list's own look-ups. The checks hold counts and
// indexes together: every index below a reported count must yield its item. Other queries run only
// for what they touch, their results unused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    Log *log = nullptr;
    LogCreate(&log);
    Gio *stream = ReadStream(std::string(reinterpret_cast<const char *>(data), size));
    FormatsList *list = nullptr;
    // The result code is not consulted: whether a list came back decides, so one left behind by a
    // failed reading would still be walked and destroyed.
    FormatsListReadFromGio(&list, stream, log);
    if (list) {
        int32_t count = 0;
        FUZZ_CHECK(FormatsListQueryFormatCount(list, &count) == RC_SUCCESS);
        for (int32_t i = 0; i < count; i++) {
            Format *format = nullptr;
            FUZZ_CHECK(FormatsListQueryFormatByIndex(list, i, &format) == RC_SUCCESS);
            // Starting from zero, a count whose query fails without writing it leaves its loop
            // unrun.
            int32_t names = 0, types = 0, grammars = 0, descriptions = 0;
            FormatQueryNameCount(format, &names);
            for (int32_t n = 0; n < names; n++) {
                FormatName *name = nullptr;
                HSTRING shortName = nullptr, longName = nullptr;
                FUZZ_CHECK(FormatQueryNameByIndex(format, n, &name) == RC_SUCCESS);
                FormatNameQueryShortName(name, &shortName);
                FormatNameQueryLongName(name, &longName);
                Format *found = nullptr;
                // A name may come without a long form, and then there is nothing to look up. What
                // is found is not compared with this format.
                if (longName)
                    FormatsListFindFormatByName(list, longName, &found);
            }
            FormatQueryTypeCount(format, &types);
            for (int32_t t = 0; t < types; t++) {
                FormatType *type = nullptr;
                FUZZ_CHECK(FormatQueryTypeByIndex(format, t, &type) == RC_SUCCESS);
                int32_t extensions = 0;
                FormatTypeQueryExtensionCount(type, &extensions);
                for (int32_t e = 0; e < extensions; e++) {
                    HSTRING extension = nullptr;
                    FUZZ_CHECK(FormatTypeQueryExtensionByIndex(type, e, &extension) == RC_SUCCESS);
                    Format *found = nullptr;
                    if (extension)
                        FormatsListFindFormatByExtension(list, extension, &found);
                }
            }
            FormatQueryGrammarCount(format, &grammars);
            for (int32_t g = 0; g < grammars; g++) {
                FormatGrammar *grammar = nullptr;
                HSTRING url = nullptr;
                FUZZ_CHECK(FormatQueryGrammarByIndex(format, g, &grammar) == RC_SUCCESS);
                FormatGrammarQueryUrl(grammar, &url);
            }
            FormatQueryDescriptionCount(format, &descriptions);
        }
        // The formats, names and types reached above were borrowed from the list; none is
        // destroyed on its own.
        FormatsListDestroy(list);
    }
    GioDestroy(stream);
    LogDestroy(log);
    return 0;
}

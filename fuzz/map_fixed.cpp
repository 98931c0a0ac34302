// The mapper with fixed grammars (the test data's and the mapping tests'
// file-format grammars, written out by make_seeds.py) over fuzzed data: the
// first byte picks the grammar.
#include "fuzzsupport.h"
#include "mapsupport.h"
#include "structurereader.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace fuzz;

namespace {

std::vector<HGRAMMAR> g_grammars;

void ReadFolder(const std::string &folder)
{
    std::vector<std::string> files;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".grammar") == 0)
                files.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
        HGRAMMAR grammar = nullptr;
        HSTRING path = Text(file);
        if (GrammarCreate(&grammar, nullptr) != RC_SUCCESS ||
            GrammarReadFromFile(grammar, nullptr, path, nullptr, nullptr, false) != RC_SUCCESS) {
            std::fprintf(stderr, "map_fixed: %s does not read\n", file.c_str());
            std::abort();
        }
        StringDestroy(path);
        g_grammars.push_back(grammar);
    }
}

// The grammars go before the leak check at the end (which runs after the
// handlers registered later than it): not every record that holds them is
// memory the leak check reads.
void ReleaseGrammars()
{
    for (HGRAMMAR grammar : g_grammars)
        GrammarDestroy(grammar);
    g_grammars.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietTrace();
    ReadFolder(TRELLAN_FUZZ_GRAMMARS);
    if (g_grammars.empty())
        std::abort();
    std::atexit(ReleaseGrammars);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    if (size == 0)
        return 0;
    MapAndExport(g_grammars[data[0] % g_grammars.size()], std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    return 0;
}

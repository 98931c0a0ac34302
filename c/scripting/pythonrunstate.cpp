// The interpreter's state as a run found it, put back at its end.
#include "pythonrunstate.h"

#include "pythonruntime.h"

#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

uint64_t VersionOf(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

// The names of every module as they were the last time an engine opened
// (or put them back), by module: a module changed only by runs, and put back
// at each run's end, is copied once.
struct ModuleCopy {
    PyObject *names = nullptr; // a copy of the module's dictionary
    uint64_t version = 0;      // the module dictionary's version the copy holds
};
std::unordered_map<PyObject *, ModuleCopy> &Copies()
{
    static auto *copies = new std::unordered_map<PyObject *, ModuleCopy>;
    return *copies;
}

// A module of the program's own, which stays loaded once loaded (the binary
// template package).
bool ProgramsOwn(PyObject *name)
{
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(text, "bintemp") == 0 || std::strncmp(text, "bintemp.", 8) == 0;
}

// The list a name of a module names now (a new reference), none without one.
PyObject *ListOf(const char *module, const char *name)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *owner = PyDict_GetItemString(modules, module);
    PyObject *list = owner ? PyObject_GetAttrString(owner, name) : nullptr;
    if (list && !PyList_Check(list))
        Py_CLEAR(list);
    PyErr_Clear();
    return list;
}

// A list and its items as a run found them.
struct ListCopy {
    PyObject *list = nullptr;
    PyObject *items = nullptr;
};

ListCopy CopyList(const char *module, const char *name)
{
    ListCopy copy;
    copy.list = ListOf(module, name);
    if (copy.list && !(copy.items = PyList_GetSlice(copy.list, 0, PyList_GET_SIZE(copy.list)))) {
        PyErr_Clear();
        Py_CLEAR(copy.list);
    }
    return copy;
}

bool SameItems(PyObject *list, PyObject *items)
{
    if (PyList_GET_SIZE(list) != PyList_GET_SIZE(items))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (PyList_GET_ITEM(list, i) != PyList_GET_ITEM(items, i))
            return false;
    return true;
}

// Whether the list was put back.
bool RestoreList(ListCopy &copy)
{
    if (!copy.list || SameItems(copy.list, copy.items))
        return false;
    if (PyList_SetSlice(copy.list, 0, PyList_GET_SIZE(copy.list), copy.items) != 0)
        PyErr_Clear();
    return true;
}

// Puts the names of the dictionary back as the copy has them, one by one,
// so that the module stays whole while what goes is let go of.
void RestoreNames(PyObject *dict, PyObject *names)
{
    PyObject *keys = PyDict_Keys(dict);
    for (Py_ssize_t i = 0; keys && i < PyList_GET_SIZE(keys); ++i) {
        PyObject *key = PyList_GET_ITEM(keys, i);
        if (!PyDict_Contains(names, key) && PyDict_DelItem(dict, key) != 0)
            PyErr_Clear();
    }
    Py_XDECREF(keys);
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(names, &position, &key, &value))
        if (PyDict_GetItemWithError(dict, key) != value && PyDict_SetItem(dict, key, value) != 0)
            PyErr_Clear();
    PyErr_Clear();
}

// The interpreter's state when the first of the engines open at once opened.
struct RunState {
    // sys.modules as the runs found it: each name with its module (references).
    std::vector<std::pair<PyObject *, PyObject *>> modules;
    ListCopy lists[5];
    int recursionLimit = 0;
    unsigned long switchInterval = 0; // microseconds
    Py_ssize_t frozen = 0;            // objects gc.freeze() moved out of the collector's sight
    bool collecting = true;
    PyObject *thresholds = nullptr; // gc.get_threshold()
};

int OpenEngines = 0; // under the interpreter lock
RunState *Noted = nullptr;

const char *const kLists[][2] = {
    {"sys", "path"}, {"sys", "meta_path"}, {"sys", "path_hooks"}, {"warnings", "filters"}, {"gc", "callbacks"}};
constexpr int kFilters = 3;
constexpr int kCallbacks = 4;

// Modules no longer loaded leave the copies now and then.
void PruneCopies(PyObject *modules)
{
    auto &copies = Copies();
    if (copies.size() < 64 || copies.size() < 2 * static_cast<size_t>(PyDict_GET_SIZE(modules)))
        return;
    std::unordered_map<PyObject *, bool> loaded;
    PyObject *name = nullptr, *module = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(modules, &position, &name, &module))
        loaded.emplace(module, true);
    for (auto i = copies.begin(); i != copies.end();) {
        if (loaded.count(i->first)) {
            ++i;
            continue;
        }
        PyObject *gone = i->first, *names = i->second.names;
        i = copies.erase(i);
        Py_DECREF(names);
        Py_DECREF(gone);
    }
}

void Release(RunState *state, void (*release)(PyObject *))
{
    for (auto &module : state->modules) {
        release(module.first);
        release(module.second);
    }
    for (ListCopy &copy : state->lists) {
        release(copy.list);
        release(copy.items);
    }
    release(state->thresholds);
    delete state;
}

void DropReference(PyObject *object) { Py_XDECREF(object); }

// Objects gc.freeze() keeps from the collector now (0 when it cannot be told).
Py_ssize_t FrozenCount()
{
    PyObject *gc = PyDict_GetItemString(PyImport_GetModuleDict(), "gc");
    PyObject *count = gc ? PyObject_CallMethod(gc, "get_freeze_count", nullptr) : nullptr;
    const Py_ssize_t frozen = count ? PyLong_AsSsize_t(count) : 0;
    Py_XDECREF(count);
    PyErr_Clear();
    return frozen < 0 ? 0 : frozen;
}

RunState *Take()
{
    auto *state = new (std::nothrow) RunState;
    if (!state)
        return nullptr;
    state->recursionLimit = Py_GetRecursionLimit();
    state->switchInterval = _PyEval_GetSwitchInterval();
    // Loaded with the first run, so that what runs change in them is theirs.
    for (const char *module : {"gc", "warnings"}) {
        PyObject *loaded = PyImport_ImportModule(module);
        if (!loaded)
            PyErr_Clear();
        Py_XDECREF(loaded);
    }
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *name = nullptr, *module = nullptr;
    Py_ssize_t position = 0;
    try {
        PruneCopies(modules);
        state->modules.reserve(static_cast<size_t>(PyDict_GET_SIZE(modules)));
        while (PyDict_Next(modules, &position, &name, &module)) {
            if (!PyModule_Check(module))
                continue;
            PyObject *dict = PyModule_GetDict(module);
            ModuleCopy &copy = Copies()[module];
            if (!copy.names || copy.version != VersionOf(dict)) {
                PyObject *names = PyDict_Copy(dict);
                if (!names) {
                    PyErr_Clear();
                    continue;
                }
                if (!copy.names)
                    Py_INCREF(module);
                Py_XSETREF(copy.names, names);
                copy.version = VersionOf(dict);
            }
            Py_INCREF(name);
            Py_INCREF(module);
            state->modules.emplace_back(name, module);
        }
    } catch (const std::bad_alloc &) {
        Release(state, DropReference);
        return nullptr;
    }
    for (int i = 0; i < 5; ++i)
        state->lists[i] = CopyList(kLists[i][0], kLists[i][1]);
    state->collecting = PyGC_IsEnabled();
    PyObject *gc = PyDict_GetItemString(modules, "gc");
    if (!gc || !(state->thresholds = PyObject_CallMethod(gc, "get_threshold", nullptr)))
        PyErr_Clear();
    state->frozen = FrozenCount();
    return state;
}

void RestoreCollector(RunState *state)
{
    // What the runs froze is collected as before, their garbage with it.
    if (FrozenCount() > state->frozen) {
        PyObject *gc = PyDict_GetItemString(PyImport_GetModuleDict(), "gc");
        PyObject *done = gc ? PyObject_CallMethod(gc, "unfreeze", nullptr) : nullptr;
        Py_XDECREF(done);
        PyErr_Clear();
    }
    RestoreList(state->lists[kCallbacks]);
    if (state->collecting)
        PyGC_Enable();
    else
        PyGC_Disable();
    PyObject *gc = PyDict_GetItemString(PyImport_GetModuleDict(), "gc");
    PyObject *set = gc && state->thresholds ? PyObject_GetAttrString(gc, "set_threshold") : nullptr;
    PyObject *done = set ? PyObject_Call(set, state->thresholds, nullptr) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(set);
    PyErr_Clear();
}

void Restore(RunState *state)
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *modules = PyImport_GetModuleDict();
    // What the runs imported goes: the next import runs the module anew.
    std::unordered_map<PyObject *, PyObject *> found;
    try {
        for (auto &module : state->modules)
            found.emplace(module.second, module.first);
    } catch (const std::bad_alloc &) {
    }
    PyObject *names = PyDict_Items(modules);
    for (Py_ssize_t i = 0; names && i < PyList_GET_SIZE(names); ++i) {
        PyObject *item = PyList_GET_ITEM(names, i);
        PyObject *name = PyTuple_GET_ITEM(item, 0), *module = PyTuple_GET_ITEM(item, 1);
        auto known = found.find(module);
        if ((known == found.end() || PyObject_RichCompareBool(known->second, name, Py_EQ) != 1) && !ProgramsOwn(name) &&
            PyDict_DelItem(modules, name) != 0)
            PyErr_Clear();
    }
    Py_XDECREF(names);
    PyErr_Clear();
    // And what they took out or replaced is there again: the program's own
    // module `ostrix` is imported by name.  The template package is the
    // engine's to load and replace, as above.
    for (auto &module : state->modules)
        if (!ProgramsOwn(module.first) && PyDict_GetItemWithError(modules, module.first) != module.second &&
            PyDict_SetItem(modules, module.first, module.second) != 0)
            PyErr_Clear();
    PyErr_Clear();
    // What they changed in the others is put back.
    for (auto &module : state->modules) {
        if (!PyModule_Check(module.second) || ProgramsOwn(module.first))
            continue;
        PyObject *dict = PyModule_GetDict(module.second);
        auto copy = Copies().find(module.second);
        if (copy == Copies().end() || copy->second.version == VersionOf(dict))
            continue;
        RestoreNames(dict, copy->second.names);
        copy->second.version = VersionOf(dict);
    }
    for (int i = 0; i < 5; ++i)
        if (RestoreList(state->lists[i]) && i == kFilters) {
            // the filters' caches follow their version
            PyObject *warnings = PyDict_GetItemString(modules, "warnings");
            PyObject *mutated = warnings ? PyObject_CallMethod(warnings, "_filters_mutated", nullptr) : nullptr;
            Py_XDECREF(mutated);
            PyErr_Clear();
        }
    if (Py_GetRecursionLimit() != state->recursionLimit)
        Py_SetRecursionLimit(state->recursionLimit);
    if (_PyEval_GetSwitchInterval() != state->switchInterval)
        _PyEval_SetSwitchInterval(state->switchInterval);
    Release(state, DropReference);
    PyErr_Restore(type, value, traceback);
}

} // namespace

void PythonRunStateOpened(void)
{
    if (OpenEngines++ == 0 && !Noted)
        Noted = Take();
}

bool PythonRunStateClosing(void)
{
    if (OpenEngines > 0)
        --OpenEngines;
    if (OpenEngines > 0)
        return false;
    if (Noted)
        RestoreCollector(Noted);
    return true;
}

void PythonRunStateRestore(void)
{
    if (OpenEngines > 0 || !Noted)
        return;
    RunState *state = Noted;
    Noted = nullptr;
    Restore(state);
}

void PythonRunStateClosedUnentered(void)
{
    if (OpenEngines > 0)
        --OpenEngines;
    if (OpenEngines > 0 || !Noted)
        return;
    Release(Noted, PythonRuntimeRelease);
    Noted = nullptr;
}

// The collector's generations while code runs apart: lists of the
// interpreter's own, as its collector keeps them (CPython 3.11).
#define Py_BUILD_CORE 1
#include "pythoncollector.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000

#include <internal/pycore_interp.h>

_Static_assert(sizeof(PyGC_Head) == sizeof(((PythonCollectorApart *)0)->lists[0]), "a list head is two words");

static PyGC_Head *ListOf(PythonCollectorApart *apart, int generation) { return (PyGC_Head *)apart->lists[generation]; }

static void ListInit(PyGC_Head *list)
{
    list->_gc_prev = (uintptr_t)list;
    list->_gc_next = (uintptr_t)list;
}

// Appends the objects of from to to and leaves from empty, as the
// collector's own merge does (the flags of each object's link kept).
static void ListMerge(PyGC_Head *from, PyGC_Head *to)
{
    if (from->_gc_next != (uintptr_t)from) {
        PyGC_Head *toTail = _PyGCHead_PREV(to);
        PyGC_Head *fromHead = _PyGCHead_NEXT(from);
        PyGC_Head *fromTail = _PyGCHead_PREV(from);
        _PyGCHead_SET_NEXT(toTail, fromHead);
        _PyGCHead_SET_PREV(fromHead, toTail);
        _PyGCHead_SET_NEXT(fromTail, to);
        _PyGCHead_SET_PREV(to, fromTail);
    }
    ListInit(from);
}

int PythonCollectorSetApart(PythonCollectorApart *apart)
{
    struct _gc_runtime_state *gc = &PyInterpreterState_Get()->gc;
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        ListInit(ListOf(apart, i));
        ListMerge(&gc->generations[i].head, ListOf(apart, i));
        // the run's own collections come as its own objects call for them
        apart->counts[i] = gc->generations[i].count;
        gc->generations[i].count = 0;
    }
    apart->longLivedTotal = gc->long_lived_total;
    apart->longLivedPending = gc->long_lived_pending;
    apart->apart = 1;
    return 1;
}

void PythonCollectorBringBack(PythonCollectorApart *apart)
{
    if (!apart->apart)
        return;
    struct _gc_runtime_state *gc = &PyInterpreterState_Get()->gc;
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        // in the order they came: what was there, then what the run made
        ListMerge(&gc->generations[i].head, ListOf(apart, i));
        ListMerge(ListOf(apart, i), &gc->generations[i].head);
    }
    // the objects the run made since its last collection count as made now
    gc->generations[0].count += apart->counts[0];
    gc->generations[1].count = apart->counts[1];
    gc->generations[2].count = apart->counts[2];
    gc->long_lived_total = apart->longLivedTotal;
    gc->long_lived_pending = apart->longLivedPending;
    apart->apart = 0;
}

#else

int PythonCollectorSetApart(PythonCollectorApart *apart)
{
    apart->apart = 0;
    return 0;
}

void PythonCollectorBringBack(PythonCollectorApart *apart) { (void)apart; }

#endif

// The collector's generations while code that stays alone runs apart: the
// objects there are when such a run begins are taken out of them, so that
// the collector, on as ever, takes the garbage the run makes and nothing of
// what the others share (whose finalizers and callbacks are other scripts'
// code); at the run's end they are put back where they were, the counts that
// say when the next collections come as if the run had made its objects
// with no collection meanwhile.  The run leaves the collector as a run with
// collection off would, so that what the others see of it (when their
// garbage is finalized, their callbacks called) is the same whether the
// run's outcome is recalled or the run runs again.  C, for the interpreter's
// own headers; the interpreter lock held.
#ifndef TRELLAN_PYTHONCOLLECTOR_H
#define TRELLAN_PYTHONCOLLECTOR_H

#include <Python.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PythonCollectorApart {
    uintptr_t lists[3][2]; // one list head per generation, of what was there
    int counts[3];
    Py_ssize_t longLivedTotal;
    Py_ssize_t longLivedPending;
    int apart;
} PythonCollectorApart;

// Nonzero when the objects were taken out (an interpreter whose generations
// this does not know keeps them in: the run then shares the collector).
int PythonCollectorSetApart(PythonCollectorApart *apart);
// Puts them back, the run's own after them; nothing when none were taken out.
void PythonCollectorBringBack(PythonCollectorApart *apart);

#ifdef __cplusplus
}
#endif

#endif

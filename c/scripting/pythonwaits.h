// The waits Python scripts make most, made in slices that hear an
// asynchronous exception (a stop) as it comes: time.sleep and the waits of
// threading's conditions.
#ifndef TRELLAN_PYTHONWAITS_H
#define TRELLAN_PYTHONWAITS_H

#include <Python.h>

// At the interpreter's start, the lock held, after threading is imported:
// time.sleep and the lock threading makes for each wait become the sliced
// ones.
bool PythonWaitsInstall(void);

#endif

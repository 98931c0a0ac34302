// What Python engines' scripts change in the one interpreter, put back once
// no engine is open, so that nothing of one run reaches the next: the
// standard library's modules and builtins (a module imported meanwhile goes
// from sys.modules, one taken out or replaced there is put back, one changed
// gets its names back), sys.path, sys.meta_path and sys.path_hooks, the
// warnings filters, the collector's callbacks, thresholds, frozen objects and
// whether it runs, the recursion limit and the switch interval.
// Engines open at the same time share what their scripts change.
#ifndef TRELLAN_PYTHONRUNSTATE_H
#define TRELLAN_PYTHONRUNSTATE_H

// An engine opens (the interpreter lock held): the first of those open at
// once notes the interpreter's state.
void PythonRunStateOpened(void);
// An engine closes (the lock held): true when it is the last one open; the
// collector is then as it was (before the run's garbage is collected), and
// PythonRunStateRestore puts back the rest.
bool PythonRunStateClosing(void);
void PythonRunStateRestore(void);
// An engine closes without the lock: nothing is put back, and what was noted
// goes at the next entry.
void PythonRunStateClosedUnentered(void);

#endif

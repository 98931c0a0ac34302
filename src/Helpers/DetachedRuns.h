// Runs that outlived the window which started them.  A script stuck inside
// one call of its interpreter's own C code (a pattern match that backtracks
// for ever, a loop over an endless iterator) hears no stop; its window closes
// at once all the same and leaves the run to end on its own: the run holds
// what it reads and drops its results when it ends.  The program's end does
// not wait for such runs either (endProcessIfAnyRun).
#ifndef TRELLAN_HELPERS_DETACHEDRUNS_H
#define TRELLAN_HELPERS_DETACHEDRUNS_H

namespace DetachedRuns {

// One more run left to end on its own, and one of them ended.
void add();
void remove();
int count();

// Ends the process with the code at once when a left run still goes on
// (the processes the runs started end first): no destructor of a static
// object, no pool that would wait for its threads, and no interpreter
// finalised under a thread still inside it.  Standard
// output and error are flushed first, waiting a moment at most (a left run
// may hold a stream's lock).  Returns when none goes on.
void endProcessIfAnyRun(int code);

} // namespace DetachedRuns

#endif

// A hook at each step of letting go of a grammar record, for tests that hold
// one thread at a step while another goes on: the last owner and the last
// structure can go on two threads at once, and whatever the order, the record
// is freed once, by a thread that touches it no more.  Unset, it costs a load.
#ifndef TRELLAN_GRAMMAR_GRAMMARRELEASESEAM_H
#define TRELLAN_GRAMMAR_GRAMMARRELEASESEAM_H

#include "qogrammar.h"

enum class GrammarReleaseStep {
    CountDropped,     // an owner or a structure let go of; the lock is free again
    ContentsReleased, // the contents gone, before the record's fate is decided
    RecordFreed,      // just before the record is freed
};

using FNGRAMMARRELEASESEAM = void (*)(HGRAMMAR grammar, GrammarReleaseStep step);

// Null unsets it.
void GrammarSetReleaseSeam(FNGRAMMARRELEASESEAM seam);

#endif

// Failure and backtracking: what a failed iteration or structure takes back,
// its results and the offset targets mapped in it.
#include "mapperloopparts.h"
#include "results.h"

namespace mapperloop {

namespace {

// The targets mapped since the mark go with the results taken back: an offset
// that reaches one of them again maps it anew.
void ForgetOffsetTargetsSince(MapperState *mapper, size_t mark)
{
    while (mapper->offsetsMappedOrder.size() > mark) {
        mapper->offsetsMapped.erase(mapper->offsetsMappedOrder.back());
        mapper->offsetsMappedOrder.pop_back();
    }
}

} // namespace

RC CutOpenStart(MapperState *mapper, StructureRun &c)
{
    if (!c.openStart)
        return RC_SUCCESS;
    RC rc = ResultsCut(mapper->results, c.openStart);
    c.openStart = nullptr;
    c.pendingOffsets.clear();
    ForgetOffsetTargetsSince(mapper, c.offsetsMappedAtOpen);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC TakeBackAfter(MapperState *mapper, StructureRun &c, Result *lastKept, size_t offsetsMark)
{
    if (!lastKept)
        return RC_SUCCESS;
    RC cut = ResultsCutAfter(mapper->results, lastKept);
    c.openStart = nullptr;
    c.pendingOffsets.clear();
    ForgetOffsetTargetsSince(mapper, offsetsMark);
    return cut;
}

} // namespace mapperloop

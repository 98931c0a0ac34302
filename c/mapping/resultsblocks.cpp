// Results store: the blocks of records, their slots and the order of addition.
#include "resultsstore.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace resultsstore {

// The result of the order before or after seq (kNoSeq for none): results
// retained by callers after a cut leave holes, so step over those.
uint32_t PrevInOrder(const Results *rs, uint32_t seq)
{
    while (seq-- > 0)
        if (InOrder(At(rs, seq)))
            return seq;
    return kNoSeq;
}

uint32_t NextInOrder(const Results *rs, uint32_t seq)
{
    for (uint32_t s = seq + 1; s < rs->nextSlot; s++)
        if (InOrder(At(rs, s)))
            return s;
    return kNoSeq;
}

Item LastItem(const Results *rs)
{
    Result *last = LastResult(rs);
    return last ? Item{last, CompactCount(last)} : Item();
}

Item PrevItem(const Results *rs, const Item &item)
{
    if (!InOrder(item.rec))
        return Item();
    if (item.sub)
        return Item{item.rec, item.sub - 1};
    uint32_t before = PrevInOrder(rs, SeqOf(item.rec));
    if (before == kNoSeq)
        return Item();
    Result *r = At(rs, before);
    return Item{r, CompactCount(r)};
}

Item NextItem(const Results *rs, const Item &item)
{
    if (!InOrder(item.rec))
        return Item();
    if (item.sub < CompactCount(item.rec))
        return Item{item.rec, item.sub + 1};
    uint32_t next = NextInOrder(rs, SeqOf(item.rec));
    return next == kNoSeq ? Item() : Stored(At(rs, next));
}

Item RetiredItem(const Result *handle)
{
    const Results *rs = OwnerOf(handle);
    auto found = rs->retired.find(handle);
    return found == rs->retired.end() ? Item() : Stored(found->second);
}

Result *TakeSlotElsewhere(Results *rs)
{
    uint32_t seq = rs->nextSlot;
    while (seq < rs->slotEnd && HasFlag(At(rs, seq), kRetained))
        seq++;
    if (seq >= kNoSeq - 1)
        throw std::bad_alloc();
    if (seq / kPerBlock >= rs->blocks.size()) {
        rs->blocks.reserve(rs->blocks.size() + 1);
        // most Results are small: the first block costs only the pages used
        void *block = rs->blocks.empty() ? blockmemory::TakeSmallPageBlock() : blockmemory::TakeHugePageBlock();
        if (!block)
            throw std::bad_alloc();
        auto *header = static_cast<BlockHeader *>(block);
        header->owner = rs;
        header->firstSeq = static_cast<uint32_t>(rs->blocks.size()) * kPerBlock;
        rs->blocks.push_back(static_cast<char *>(block));
    }
    rs->nextSlot = seq + 1;
    if (rs->slotEnd < rs->nextSlot)
        rs->slotEnd = rs->nextSlot;
    return At(rs, seq);
}

// Frees the slot of a result that left the order; slots at the end go.
void FreeSlot(Results *rs, Result *r)
{
    DropLongLength(r);
    r->type = 0;
    r->flags = 0;
    while (rs->slotEnd > rs->nextSlot) {
        Result *last = At(rs, rs->slotEnd - 1);
        if (HasFlag(last, kRetained))
            break;
        rs->slotEnd--;
    }
}

Result *TakeLoose(Results *rs)
{
    if (!rs->looseFree.empty()) {
        Result *r = rs->looseFree.back();
        rs->looseFree.pop_back();
        return r;
    }
    if (rs->looseBlocks.empty() || rs->looseUsed == kPerBlock) {
        rs->looseBlocks.reserve(rs->looseBlocks.size() + 1);
        rs->looseFree.reserve(size_t(kPerBlock) * (rs->looseBlocks.size() + 1));
        // a few results made on their own cost a few pages
        void *block = blockmemory::TakeSmallPageBlock();
        if (!block)
            throw std::bad_alloc();
        auto *header = static_cast<BlockHeader *>(block);
        header->owner = rs;
        header->firstSeq = kLooseBlock;
        rs->looseBlocks.push_back(static_cast<char *>(block));
        rs->looseUsed = 0;
    }
    return reinterpret_cast<Result *>(rs->looseBlocks.back() + kRecordsAt + size_t(rs->looseUsed++) * sizeof(Result));
}

// The free list has room for every record of the blocks, so giving back
// never fails.
void FreeLoose(Results *rs, Result *r)
{
    r->type = 0;
    r->flags = 0;
    rs->looseFree.push_back(r);
}

void ReleaseLoose(Results *rs)
{
    for (size_t b = 0; b < rs->looseBlocks.size(); b++) {
        uint32_t used = b + 1 == rs->looseBlocks.size() ? rs->looseUsed : kPerBlock;
        for (uint32_t i = 0; i < used; i++) {
            auto *r = reinterpret_cast<Result *>(rs->looseBlocks[b] + kRecordsAt + size_t(i) * sizeof(Result));
            if (HasFlag(r, kLoose) && ReleaseRecordContents(r) != RC_SUCCESS)
                REPORT_DESTROY("Result", "ResultsDestroy");
        }
        blockmemory::GiveSmallPageBlock(rs->looseBlocks[b]);
    }
    rs->looseBlocks.clear();
    rs->looseFree.clear();
}

} // namespace resultsstore

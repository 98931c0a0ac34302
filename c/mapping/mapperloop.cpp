// One structure over a range of bits: its set-up, the iterations with their
// stop rules, padding and alignment, and the verdict.  The parts it drives
// are named in mapperloopparts.h.
#include "expression.h"
#include "log.h"
#include "mapperloopparts.h"
#include "results.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <new>
#include <optional>

using namespace mapperloop;

namespace {

// Repeat counts as signed numbers: an expression is evaluated, -1 is unlimited.
RC EvaluateCount(MapperState *mapper, uint64_t number, Expression *expression, int64_t *count)
{
    if (expression)
        return MapperEvaluateSigned(mapper, expression, nullptr, nullptr, count);
    *count = number == UINT64_MAX ? -1 : static_cast<int64_t>(std::min<uint64_t>(number, INT64_MAX));
    return RC_SUCCESS;
}

} // namespace

// The settings of a structure as its mapping's set-up reads them, found
// again when the grammar changed since.
RC mapperloop::SettleStructurePlan(MapperState *mapper, HSTRUCTURE structure, StructurePlan &plan)
{
    uint64_t generation = GrammarModelGeneration();
    if (plan.settled && plan.generation == generation)
        return plan.settledRc;
    plan.settled = true;
    plan.generation = generation;
    plan.nameText = MapperStructureName(structure);
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC rc = StructureQueryDebug(structure, &plan.debug);
    if (rc == RC_SUCCESS)
        rc = StructureQueryDisabled(structure, &plan.disabled);
    if (rc == RC_SUCCESS)
        rc = StructureQueryName(structure, &plan.name);
    if (rc == RC_SUCCESS)
        rc = StructureQueryRepeatMin(structure, &plan.repeatMin, &text, &plan.repeatMinExpression);
    if (rc == RC_SUCCESS)
        rc = StructureQueryRepeatMax(structure, &plan.repeatMax, &text, &plan.repeatMaxExpression);
    if (rc == RC_SUCCESS)
        rc = StructureQueryRepeatCountElement(structure, &plan.countElement);
    if (rc == RC_SUCCESS)
        rc = StructureQueryOrder(structure, &plan.order);
    if (rc == RC_SUCCESS)
        rc = StructureQueryElementCount(structure, &plan.elementCount);
    if (rc == RC_SUCCESS)
        rc = StructureQueryLength(structure, &plan.lengthNumber, &plan.lengthText, &plan.lengthExpression, &unit);
    if (rc == RC_SUCCESS)
        rc = StructureQueryLengthOffset(structure, &plan.lengthOffset);
    if (rc == RC_SUCCESS)
        rc = PlanStructureLength(structure, plan);
    if (rc == RC_SUCCESS)
        rc = StructureQueryAlignment(structure, &plan.alignment);
    if (rc == RC_SUCCESS)
        rc = StructureQueryIsStartNode(structure, &plan.isStart);
    plan.settledRc = rc;
    return rc;
}

namespace {

// One structure mapped over a range of bits: the run's state and the steps of
// its loop.  The driver (Map) sets up, then repeats the stop decision, the
// close of the open iteration, the alignment and start of a new one and the
// mapping of its elements, and finishes.  While it maps, the mapper points at
// its state, so that element kinds and scripts see the current structure.
class StructureMapping {
public:
    StructureMapping(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome)
        : mapper_(mapper), request_(request), outcome_(outcome), saved_(mapper->run), c_(TakeRun(mapper, &own_))
    {
    }
    ~StructureMapping()
    {
        mapper_->run = saved_;
        if (!own_)
            mapper_->runsInUse--;
    }
    int32_t DeepestLevel() const { return c_.deepestLevel; }
    // What the mapping did to the messages waiting; false in *kept when that
    // is too much to keep.
    MappingMessages Messages(bool *kept) const { return MessagesSince(mapper_, c_.messagesMark, kept); }
    // What it read beyond its request; false when that cannot be told.
    bool Reads(const std::vector<MappingRead> **reads) const
    {
        *reads = &c_.reads;
        return !c_.readOutside;
    }
    // The offset targets mapped as it began: those mapped since stay mapped for what follows.
    size_t OffsetsAtMap() const { return offsetsAtMap_; }
    uint64_t FirstOwnOrder() const { return c_.firstOwnOrder; }
    StructureMapping(const StructureMapping &) = delete;
    StructureMapping &operator=(const StructureMapping &) = delete;

    // Maps, then remembers the outcome where it may be recalled, and passes on
    // what the mapping read.
    RC Map(bool recursive)
    {
        c_.Begin();
        c_.structure = request_.structure;
        c_.level = request_.level;
        c_.start = request_.startBits;
        c_.available = request_.availableBits;
        c_.iterationLength = ClampToI64(request_.availableBits);
        mapper_->run = &c_;
        // a structure that fails takes back every result it added
        ResultsQueryLastResult(mapper_->results, &lastBefore_);
        leftOutBefore_ = mapper_->resultsLeftOut.places.size();
        if (recursive) {
            uint64_t lastOrder = 0;
            c_.firstOwnOrder =
                lastBefore_ && ResultQueryAdditionOrder(lastBefore_, &lastOrder) == RC_SUCCESS ? lastOrder + 1 : 0;
            MarkMessages(mapper_, &c_.messagesMark);
        } else {
            // nothing is remembered, so what it reads need not be noted
            c_.readOutside = true;
        }
        c_.deepestLevel = c_.level;
        size_t offsetsBefore = offsetsAtMap_ = mapper_->offsetsMappedOrder.size();
        RC rc = SetUpAndIterate(placing_ && !recursive);
        if (rc == RC_SUCCESS && recursive) {
            Result *last = nullptr;
            ResultsQueryLastResult(mapper_->results, &last);
            RememberMapping(mapper_, request_, c_, *outcome_,
                            last != lastBefore_ || mapper_->offsetsMappedOrder.size() != offsetsBefore);
        }
        // the start of a nested mapper's run counts for the outer structure
        PassOnReads(c_, saved_ ? saved_ : mapper_->outerRun, !saved_);
        mapper_->run = saved_;
        return rc;
    }

    // The same structure for the same caller at another place, where
    // nothing is remembered: set up as the last time when its set-up read
    // nothing that the place or the results change.
    RC MapAgain(int64_t startBits, uint64_t availableBits, StructureOutcome *outcome)
    {
        request_.startBits = startBits;
        request_.availableBits = availableBits;
        outcome_ = outcome;
        iterationsSinceReport_ = 0;
        placing_ = true;
        FirstMapperOf(mapper_)->structureMappings++;
        if (!Replaceable())
            return Map(false);
        mapper_->run = &c_;
        RC rc;
        if (once_ && availableBits > 0) {
            Rebase();
            rc = MapOnce();
        } else {
            static_cast<StructureRunStart &>(c_) = *placed_;
            c_.pendingOffsets.clear();
            c_.start = startBits;
            c_.available = availableBits;
            c_.iterationLength = ClampToI64(availableBits);
            ResultsQueryLastResult(mapper_->results, &lastBefore_);
            leftOutBefore_ = mapper_->resultsLeftOut.places.size();
            rc = Iterate();
        }
        if (saved_)
            saved_->readOutside = true;
        mapper_->run = saved_;
        return rc;
    }

private:
    // Whether the set-up kept holds at the request's place.
    bool Replaceable() const
    {
        if (!placed_ || GrammarModelGeneration() != placed_->generation || request_.structure != placed_->structure ||
            request_.level != placed_->level)
            return false;
        // what the set-up decides by the room there
        return !(request_.availableBits < 1 && placed_->repeatMin == 0) &&
               placedDeclared_ <= static_cast<Wide>(request_.availableBits);
    }

    // Keeps the set-up when it read nothing but the structure's settings:
    // no counts or lengths from the results, no alignment, no messages.
    void KeepSetUp()
    {
        placed_.reset();
        once_ = false;
        const StructurePlan &plan = *c_.plan;
        bool noLength = plan.lengthNumber == 0 && !plan.lengthText && !plan.lengthExpression;
        if (c_.verbose || c_.failed || plan.repeatMinExpression || plan.repeatMaxExpression || plan.countElement ||
            c_.alignment != 0 || c_.lengthRefused || !(noLength || c_.perIterationLength))
            return;
        for (const LENGTH_VARIABLE &v : c_.lengthVariables)
            if (v.fixed)
                return;
        try {
            placed_.emplace(c_);
        } catch (const std::bad_alloc &) {
            placed_.reset();
        }
        placedDeclared_ = DeclaredBits(c_);
        once_ = c_.repeatMin == 1 && c_.repeatMax == 1 && c_.repeatCount == -1 && c_.order == ORDER_FIXED &&
                c_.elementCount > 0;
    }

    // Of the set-up kept, what the mapping of one iteration changes: the
    // place, the loop's state and the iteration's length.
    void Rebase()
    {
        const StructureRunStart &set = *placed_;
        c_.start = request_.startBits;
        c_.available = request_.availableBits;
        c_.iterationLength = ClampToI64(request_.availableBits);
        c_.consumed = 0;
        c_.iteration = 0;
        c_.failed = c_.stop = c_.abort = c_.canceled = false;
        c_.length = set.length;
        c_.lengthResolved = set.lengthResolved;
        c_.lengthSet = set.lengthSet;
        c_.generation = set.generation;
        c_.elementCount = set.elementCount;
        c_.openStart = nullptr;
        c_.elementsMapped = -1;
        c_.pendingOffsets.clear();
    }

    // The loop of a structure of one iteration in fixed order, set up as
    // kept, with room to map: the first pass begins and maps the iteration
    // (no stop rule holds before it), the second stops and closes it, and
    // an iteration closed so maps the structure (the close has padded it to
    // its declared length).  A failed iteration is cut with all it added:
    // nothing else is taken back.
    RC MapOnce()
    {
        lastBefore_ = nullptr;
        offsetsMappedBefore_ = mapper_->offsetsMappedOrder.size();
        uint64_t where = Position();
        bool stop = false;
        RC rc = BeginIteration(where, &stop);
        if (rc == RC_SUCCESS && !stop)
            rc = MapIteration(where, &stop);
        if (rc == RC_SUCCESS && !stop) {
            c_.failed = false;
            c_.stop = true;
            rc = CloseIteration();
            if (rc == RC_SUCCESS)
                return Deliver(rc, true);
        }
        if (c_.openStart && !c_.canceled) {
            RC cut = CutOpenStart(mapper_, c_);
            if (cut != RC_SUCCESS && rc == RC_SUCCESS)
                rc = cut;
        }
        return Finish(rc);
    }

    RC SetUpAndIterate(bool keep)
    {
        bool ready = false;
        RC rc = SetUp(&ready);
        if (rc != RC_SUCCESS || !ready)
            return rc;
        if (keep)
            KeepSetUp();
        return Iterate();
    }

    // The iterations and the verdict, once set up.
    RC Iterate()
    {
        offsetsMappedBefore_ = mapper_->offsetsMappedOrder.size();
        RC loopRc = Loop();
        // an iteration left open by an error goes, so results stay nested; a
        // cancelled run keeps what it made (its caller lets it go, and cutting
        // millions of results would only delay the cancel)
        if (c_.openStart && !c_.canceled) {
            RC rc = CutOpenStart(mapper_, c_);
            if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
                loopRc = rc;
        }
        return Finish(loopRc);
    }

    uint64_t Position() const { return ClampToU64(static_cast<Wide>(c_.start) + c_.consumed); }

    void Output(bool ok)
    {
        outcome_->bitsConsumed = Small(c_.skipped, c_.consumed, 0, 0)
                                     ? static_cast<int64_t>(c_.skipped + c_.consumed)
                                     : ClampToI64(static_cast<Wide>(c_.skipped) + c_.consumed);
        outcome_->success = ok;
        outcome_->canceled = c_.canceled;
    }

    // A success delivers the deferred messages; not while a spoiled probe
    // unwinds, whose top takes back what it wrote since they were last let go.
    void LetMessagesGo(bool ok)
    {
        if (!ok || !mapper_->logSrc || mapper_->probeSpoiled)
            return;
        RC replay = LogSrcReplayMessages(mapper_->logSrc, false);
        if (replay != RC_SUCCESS)
            REPORT_RC(replay);
    }

    // The end of a set-up that maps nothing: the deferred messages of a
    // successful one are delivered.
    RC EndSetUp(bool ok)
    {
        LetMessagesGo(ok);
        Output(ok);
        return RC_SUCCESS;
    }
    // An error ends the set-up; the replay and the outputs still follow.
    RC FailSetUp(RC rc, bool ok)
    {
        REPORT_RC(rc);
        EndSetUp(ok);
        return rc;
    }
    // A count or length that cannot be computed fails the structure, as a
    // structure that does not match fails; other errors end the run.
    RC Uncomputable(const char *what, RC rc)
    {
        if (EndsTheRun(rc))
            return FailSetUp(rc, false);
        FailUncomputableStructure(mapper_, c_, static_cast<uint64_t>(c_.start), what, rc);
        c_.consumed = c_.skipped = 0;
        return EndSetUp(false);
    }

    // ---- set-up: the structure's attributes, its counts and its length ----

    RC SetUp(bool *ready)
    {
        HSTRUCTURE structure = c_.structure;
        StructurePlan *plan = request_.plan;
        if (!plan) {
            try {
                plan = &mapper_->structurePlans[structure];
            } catch (const std::bad_alloc &) {
                plan = &ownPlan_.emplace(); // planned for this mapping alone
            }
        }
        c_.plan = plan;
        c_.nameText = &plan->nameText;
        RC rc = SettleStructurePlan(mapper_, structure, *plan);
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, false);
        c_.debug = plan->debug ? LOG_FLAG_FORCED : 0;
        c_.verbose = plan->debug || mapper_->debugMessages;
        if (plan->disabled)
            return EndSetUp(true);
        if (c_.level > MAPPER_MAX_LEVEL) {
            MapperMessage(mapper_, c_.debug, static_cast<uint64_t>(c_.start), SEVERITY_ERROR,
                          "Structure recursion level reached '%d' - stop here", static_cast<int>(c_.level));
            Output(false);
            return RC_SUCCESS;
        }
        c_.generation = plan->generation;
        c_.name = plan->name;

        bool counted = false;
        rc = ReadRepeatCounts(&counted);
        if (rc != RC_SUCCESS || !counted)
            return rc;
        c_.order = plan->order;
        c_.elementCount = plan->elementCount;
        bool nameNotFound = false;
        rc = PrepareStructureLength(mapper_, c_, &nameNotFound);
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, !c_.failed);
        if (c_.lengthRefused) {
            c_.consumed = c_.skipped = 0;
            return EndSetUp(false);
        }
        if (nameNotFound) {
            c_.consumed = c_.skipped = 0;
            c_.failed = true;
        }
        if (DeclaredBits(c_) > static_cast<Wide>(c_.available)) {
            MapperMessage(mapper_, c_.debug, static_cast<uint64_t>(c_.start), SEVERITY_INFO,
                          "Length field of size '%ld' exceeds remaining size '%ld'", static_cast<long>(c_.length),
                          static_cast<long>(c_.available / 8));
            return EndSetUp(true);
        }
        if (c_.elementCount == 0 && c_.length == 0 && !c_.lengthExpression && !c_.lengthText) {
            if (plan->isStart) {
                c_.length = static_cast<int64_t>(c_.available / 8);
            } else if (c_.lengthSet) {
                return EndSetUp(true);
            } else {
                MapperMessage(mapper_, c_.debug, static_cast<uint64_t>(c_.start), SEVERITY_WARNING,
                              "Structure '%s' is empty and size was not explicitely set", c_.nameText->c_str());
                return EndSetUp(!c_.failed);
            }
        }
        c_.alignment = plan->alignment > 0 ? static_cast<uint64_t>(plan->alignment) : 0;
        *ready = true;
        return RC_SUCCESS;
    }

    // The least and most iterations, and the count a count element gives.
    RC ReadRepeatCounts(bool *counted)
    {
        const StructurePlan &plan = *c_.plan;
        RC rc = EvaluateCount(mapper_, plan.repeatMin, plan.repeatMinExpression, &c_.repeatMin);
        if (rc != RC_SUCCESS)
            return Uncomputable("repeat count", rc);
        if (c_.available < 1 && c_.repeatMin == 0) {
            Output(false);
            return RC_SUCCESS;
        }
        if ((rc = EvaluateCount(mapper_, plan.repeatMax, plan.repeatMaxExpression, &c_.repeatMax)) != RC_SUCCESS)
            return Uncomputable("repeat count", rc);
        StructureElement *countElement = plan.countElement;
        if (countElement) {
            Result *last = nullptr;
            rc = ResultsQueryLastResultOfElement(mapper_->results, countElement, &last);
            MapperNoteElementRead(mapper_, countElement, last);
            if (rc == RC_SUCCESS && !last) {
                MapperMessage(mapper_, c_.debug | LOG_FLAG_HIGHLIGHT, static_cast<uint64_t>(c_.start), SEVERITY_ERROR,
                              "Repeat count element '%s' of structure '%s' not found",
                              MapperElementName(countElement).c_str(), c_.nameText->c_str());
                Output(false);
                return RC_SUCCESS;
            }
            Value *value = nullptr;
            if (rc == RC_SUCCESS)
                rc = ResultQueryValue(last, &value);
            VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
            if (rc == RC_SUCCESS && value && ValueQueryType(value, &type) == RC_SUCCESS &&
                (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED)) {
                int64_t count = 0;
                ValueQueryNumberSigned(value, &count);
                // Counts are 32 bits wide, as grammar files give them: a larger
                // one wraps, and a count of -1 reads as no count (the value
                // that means none), so such a structure repeats as if uncounted.
                c_.repeatCount = static_cast<int32_t>(count);
            }
        }
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, !c_.failed);
        *counted = true;
        return RC_SUCCESS;
    }

    // ---- the loop ----

    // Returns the error that ended the loop, if one did.
    RC Loop()
    {
        ProbedIterations rests(mapper_, c_, request_.fill);
        RC rc = Iterations(rests);
        if (rc == RC_SUCCESS)
            rests.Keep();
        return rc;
    }

    RC Iterations(ProbedIterations &rests)
    {
        for (;;) {
            c_.failed = false;
            uint64_t where = Position();
            DecideStop(where);
            RC rc = CloseIteration();
            if (rc != RC_SUCCESS)
                return rc;
            if (c_.stop || rests.Recall())
                return RC_SUCCESS;
            bool stop = false;
            rc = BeginIteration(where, &stop);
            if (rc != RC_SUCCESS || stop)
                return rc;
            rc = MapIteration(where, &stop);
            if (rc != RC_SUCCESS || stop)
                return rc;
            // A structure repeated millions of times reports its progress,
            // and hears a cancel, while it repeats, not only when it ends.
            if (++iterationsSinceReport_ == kIterationsPerReport) {
                iterationsSinceReport_ = 0;
                rc = ReportProgress();
                if (rc != RC_SUCCESS || c_.canceled)
                    return rc;
            }
        }
    }

    // The stop decision before each iteration: the first reason that holds
    // stops the structure, and says why when it is verbose.
    void DecideStop(uint64_t where)
    {
        const char *name = c_.nameText->c_str();
        if (c_.repeatMax == 0) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                              "Stop mapping '%s' - maximum repeat count '%d' reached", name, 0);
            c_.repeatMaxZero = c_.stop = true;
        } else if (c_.iteration > 0 && c_.iterationConsumed == 0 && !(c_.lengthSet && c_.iterationLength != 0)) {
            if (c_.verbose) {
                if (!c_.lengthSet)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - no more elements mapped in last iteration", name);
                else
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - maximum structure size is zero", name);
            }
            c_.stop = true;
        } else if (c_.repeatMax != -1 && c_.iteration >= c_.repeatMax) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                              "Stop mapping '%s' - maximum repeat count '%d' reached", name,
                              static_cast<int>(c_.repeatMax));
            c_.stop = true;
        } else if (c_.repeatCount != -1 && c_.iteration >= c_.repeatCount) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG, "Stop mapping '%s' - repeat count '%d' reached",
                              name, static_cast<int>(c_.repeatCount));
            c_.stop = true;
        } else if (c_.consumed >= c_.available) {
            if (c_.verbose) {
                bool isStart = c_.plan->isStart;
                MapperMessage(mapper_, c_.debug | (isStart ? LOG_FLAG_FORCED | LOG_FLAG_HIGHLIGHT : 0), where,
                              SEVERITY_DEBUG, "Stop mapping '%s' - remaining size '%lld' consumed", name,
                              static_cast<long long>(c_.available / 8));
            }
            c_.stop = true;
        } else if (c_.iterationLength == 0) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                              "Stop mapping '%s' - maximum structure size is zero", name);
            c_.stop = true;
        } else if (c_.order == ORDER_VARIABLE) {
            if (c_.elementsMapped == 0) {
                TRACE_INFO("Order: Variable");
                if (c_.verbose)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - no more element matched", name);
                c_.stop = true;
            } else if (static_cast<Wide>(c_.consumed) == c_.iterationLength) {
                TRACE_INFO("Order: Variable");
                if (c_.verbose)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - maximum length of structure '%lld' reached", name,
                                  static_cast<long long>(c_.iterationLength / 8));
                c_.stop = true;
            }
        }
    }

    // Padding: the open iteration is closed, extended to the declared length
    // when the structure stops short of it, to the end of the range when it
    // fills it, or to the iteration's length; an iteration that holds nothing
    // leaves no empty start behind.
    __attribute__((always_inline)) RC CloseIteration()
    {
        if (!c_.openStart)
            return RC_SUCCESS;
        Wide declared = DeclaredBits(c_);
        Wide u = 0;
        if (c_.stop && declared > static_cast<Wide>(c_.alignmentSkip) + c_.consumed) {
            u = declared - c_.consumed;
        } else if (request_.fill) {
            u = static_cast<Wide>(c_.available) - c_.consumed;
        } else if (c_.iterationLength > 0 && c_.lengthSet) {
            u = static_cast<Wide>(c_.iterationLength) - c_.iterationConsumed;
            if (u + c_.consumed + c_.alignmentSkip > static_cast<Wide>(c_.available)) {
                u = static_cast<Wide>(c_.available) - c_.consumed;
                c_.stop = true;
            }
        }
        if (u < 0)
            u = 0;
        // never past the range
        if (u > static_cast<Wide>(c_.available) - c_.consumed)
            u = std::max<Wide>(static_cast<Wide>(c_.available) - c_.consumed, 0);
        if (c_.order == ORDER_VARIABLE && !c_.stop)
            return RC_SUCCESS;
        RC rc;
        if (u == 0 && c_.consumed == consumedAtOpen_) {
            rc = CutOpenStart(mapper_, c_);
        } else {
            rc = ResultsAddStructureEnd(mapper_->results, mapper_->view,
                                        ClampToU64(static_cast<Wide>(c_.start) + c_.consumed + u), nullptr);
            c_.consumed += static_cast<uint64_t>(u);
            c_.openStart = nullptr;
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }

    // A new pass; unless an iteration is still open (variable order), a new
    // iteration starts: its length variables are found again, it is aligned,
    // and its structure start is added.
    __attribute__((always_inline)) RC BeginIteration(uint64_t where, bool *stop)
    {
        c_.alignmentSkip = 0;
        c_.elementsMapped = 0;
        c_.fedBy = nullptr;
        c_.iterationConsumed = 0;
        if (c_.openStart)
            return RC_SUCCESS;
        if (c_.perIterationLength) {
            for (LENGTH_VARIABLE &v : c_.lengthVariables)
                if (!v.fixed)
                    v.found = false;
            c_.lengthResolved = c_.lengthSet = false;
        }
        RC rc = Align(where, stop);
        if (rc != RC_SUCCESS || *stop)
            return rc;
        uint64_t at = Position();
        rc = ResultsAddStructureStart(mapper_->results, mapper_->view, c_.structure, at,
                                      static_cast<int32_t>(c_.iteration), request_.resultName,
                                      request_.addSizeToEnclosing, &c_.openStart);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        consumedAtOpen_ = c_.consumed;
        c_.offsetsMappedAtOpen = mapper_->offsetsMappedOrder.size();
        c_.leftOutAtOpen = mapper_->resultsLeftOut.places.size();
        if (c_.verbose)
            MapperMessage(mapper_, c_.debug, at, SEVERITY_DEBUG, "Try '%s' at pos '%ld' ...", c_.nameText->c_str(),
                          static_cast<long>(at / 8));
        return RC_SUCCESS;
    }

    // Alignment: the iteration starts at the next multiple of the alignment,
    // the skipped bits shown as the alignment element when there is one.  An
    // iteration that no longer fits ends the structure; iterations accepted
    // before keep their bits and results.
    RC Align(uint64_t where, bool *stop)
    {
        if (c_.alignment == 0)
            return RC_SUCCESS;
        Wide unit = static_cast<Wide>(c_.alignment) * 8;
        Wide r = (static_cast<Wide>(c_.start) + c_.consumed) % unit;
        if (r == 0)
            return RC_SUCCESS;
        Wide skip = unit - r;
        if (skip + static_cast<Wide>(c_.length) * 8 > static_cast<Wide>(c_.available) - c_.consumed) {
            MapperMessage(mapper_, c_.debug, where, SEVERITY_ERROR,
                          "Alignment '%ld' bits + structure size '%ld' exceeds remaining size '%ld'",
                          static_cast<long>(skip), static_cast<long>(c_.length), static_cast<long>(c_.available / 8));
            if (c_.iteration == 0)
                c_.consumed = c_.skipped = 0;
            c_.failed = c_.iteration == 0;
            *stop = true;
            return RC_SUCCESS;
        }
        if (c_.verbose)
            MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                          "Skip '%d' bits at pos '%ld' due to alignment of '%d' bytes", static_cast<int>(skip),
                          static_cast<long>(c_.start / 8 + static_cast<int64_t>(c_.consumed / 8)),
                          static_cast<int>(c_.alignment));
        StructureElement *alignmentElement = nullptr;
        StructureQueryAlignmentElement(c_.structure, &alignmentElement);
        if (alignmentElement) {
            RC rc = ResultsAddStructureElementAt(mapper_->results, mapper_->view, alignmentElement, Position(),
                                                 static_cast<int64_t>(skip), 0, nullptr, nullptr);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
        c_.skipped += static_cast<uint64_t>(skip);
        c_.start += static_cast<int64_t>(skip);
        c_.available -= static_cast<uint64_t>(skip);
        c_.iterationLength = ClampToI64(std::min<Wide>(c_.iterationLength, c_.available));
        c_.alignmentSkip = static_cast<uint64_t>(skip);
        return RC_SUCCESS;
    }

    // One iteration: the elements, then the structures its offsets refer to.
    // An iteration of fixed order that misses an element, or a first
    // iteration of variable order that matches none, is taken back and ends
    // the structure.
    __attribute__((always_inline)) RC MapIteration(uint64_t where, bool *stop)
    {
        if (c_.elementCount <= 0) {
            c_.iteration++;
            return RC_SUCCESS;
        }
        RC rc = MapStructureElements(mapper_, c_);
        if (rc != RC_SUCCESS)
            return rc;
        *stop = true;
        if (c_.canceled)
            return RC_SUCCESS;
        if (c_.order != ORDER_VARIABLE && c_.failed) {
            if (c_.elementsMapped < c_.elementCount)
                return CutOpenStart(mapper_, c_);
        } else if (c_.order == ORDER_VARIABLE && c_.iterationConsumed == 0 && c_.iteration == 0) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG, "No element of structure '%s' matched",
                              c_.nameText->c_str());
            return CutOpenStart(mapper_, c_);
        }
        c_.consumed += c_.iterationConsumed;
        if (!c_.pendingOffsets.empty()) {
            bool failedBefore = c_.failed;
            rc = ProcessOffsetStructures(mapper_, c_);
            c_.failed = failedBefore || c_.failed;
            if (rc != RC_SUCCESS)
                return rc;
            if (c_.canceled) {
                c_.iteration++;
                return RC_SUCCESS;
            }
        }
        c_.iteration++;
        *stop = false;
        return RC_SUCCESS;
    }

    // ---- finish: the verdict, padding to the declared length, progress ----

    RC TakeBack() { return TakeBackAfter(mapper_, c_, lastBefore_, offsetsMappedBefore_, leftOutBefore_); }

    __attribute__((always_inline)) RC Finish(RC loopRc)
    {
        // A cancelled run ends here and keeps what it made: taking a
        // structure back would cut its results one by one (millions under a
        // repeated structure), and its caller lets the whole run go anyway.
        if (c_.canceled) {
            Output(false);
            return loopRc;
        }
        uint64_t where = Position();
        RC rc;
        if (c_.iteration < c_.repeatMin && c_.iterationLength > 0) {
            c_.failed = true;
            rc = TakeBack();
            if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
                loopRc = rc;
            // a run of nothing but such failures hears a cancel too
            ReportProgressInto(&loopRc);
            Output(false);
            return loopRc;
        }
        bool ok;
        if (c_.abort && c_.iteration == 0)
            ok = false;
        else if (c_.iteration >= c_.repeatMin)
            ok = true;
        else if (!c_.abort)
            ok = true;
        else
            ok = !c_.failed;
        c_.failed = !ok;
        if (!ok) {
            rc = TakeBack();
            if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
                loopRc = rc;
        }
        if (c_.verbose && ok && !(c_.abort && c_.iteration == 0))
            MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG, "Processed '%s' ...", c_.nameText->c_str());
        if (!c_.repeatMaxZero) {
            Wide declared = std::min<Wide>(DeclaredBits(c_), c_.available);
            if (static_cast<Wide>(c_.consumed) < declared) {
                if (c_.verbose)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_INFO, "Skip '%d' bytes at pos '%ld' ...",
                                  static_cast<int>(declared / 8 - c_.consumed / 8),
                                  static_cast<long>(c_.start / 8 + static_cast<int64_t>(c_.consumed / 8)));
                c_.consumed = static_cast<uint64_t>(declared);
            }
        }
        return Deliver(loopRc, ok);
    }

    // The end of every structure mapped: the results walked, progress, the
    // messages of a success delivered, the outcome.
    __attribute__((always_inline)) RC Deliver(RC loopRc, bool ok)
    {
        RC rc;
        // a probe's results are taken back: they are not shown
        if (mapper_->walkCallback && !mapper_->probing) {
            rc = ResultsWalk(mapper_->results, mapper_->walkCallback, mapper_->walkContext, false);
            if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
                loopRc = rc;
        }
        ReportProgressInto(&loopRc);
        LetMessagesGo(ok);
        Output(ok);
        return loopRc;
    }

    // Progress at a structure's end, its error kept when it is the first.
    void ReportProgressInto(RC *loopRc)
    {
        RC rc = ReportProgress();
        if (rc != RC_SUCCESS && *loopRc == RC_SUCCESS) {
            REPORT_RC(rc);
            *loopRc = rc;
        }
    }

    // Progress after each structure; the callback may cancel the run.  Its
    // error is reported only when it is the first of the structure.
    RC ReportProgress()
    {
        // a nested mapper (of a grammar reference) reports through the mapper
        // whose run it maps in, over the same bytes, so that a cancel reaches it
        MapperState *reporter = mapper_;
        while (!reporter->progress && reporter->outer)
            reporter = reporter->outer;
        if (!reporter->progress)
            return RC_SUCCESS;
        double total = static_cast<double>(mapper_->fileLength) * 8.0;
        double done = static_cast<double>(static_cast<Wide>(c_.lengthOffset) * 8 + c_.consumed + c_.start);
        // an empty file is done as soon as it starts
        double percent = total > 0 ? done * 100.0 / total : 100.0;
        bool cancel = false;
        RC rc = reporter->progress(reporter->progressContext, reporter, "Mapping structures ...", percent, &cancel);
        if (cancel)
            c_.canceled = mapper_->progressCanceled = true;
        return rc;
    }

    // The mapper's state for this depth, or one of this mapping's own when
    // it has none to spare.
    static StructureRun &TakeRun(MapperState *mapper, std::optional<StructureRun> *own)
    {
        try {
            if (mapper->runsInUse == mapper->runs.size())
                mapper->runs.emplace_back(new StructureRun);
            return *mapper->runs[mapper->runsInUse++];
        } catch (const std::bad_alloc &) {
            return own->emplace();
        }
    }

    MapperState *mapper_;
    StructureRequest request_;
    StructureOutcome *outcome_;
    StructureRun *saved_;
    std::optional<StructureRun> own_;
    StructureRun &c_;
    std::optional<StructurePlan> ownPlan_;
    size_t offsetsAtMap_ = 0;                 // the run's offset targets as it began
    bool placing_ = false;                    // placed again and again by the same caller
    bool once_ = false;                       // the set-up kept maps one iteration
    Wide placedDeclared_ = 0;                 // its declared length
    std::optional<StructureRunStart> placed_; // the set-up kept for the next place
    Result *lastBefore_ = nullptr;
    size_t offsetsMappedBefore_ = 0; // the run's offset targets before this structure
    size_t leftOutBefore_ = 0;       // the places a probe left results out at, then
    uint64_t consumedAtOpen_ = 0;
    static constexpr int kIterationsPerReport = 64;
    int iterationsSinceReport_ = 0;
};

// What a probe found, kept where a recall can tell it: not when what it read
// cannot be told or is too much.
void RememberWhatAProbeFound(MapperState *mapper, const StructureRequest &request, const StructureOutcome &outcome,
                             const StructureMapping &mapping)
{
    const std::vector<MappingRead> *reads = nullptr;
    if (!mapping.Reads(&reads))
        return;
    bool kept = false;
    MappingMessages messages = mapping.Messages(&kept);
    if (kept)
        RememberProbed(mapper, request, outcome, mapping.DeepestLevel(), messages, *reads, mapping.OffsetsAtMap(),
                       mapping.FirstOwnOrder());
}

} // namespace

RC MapStructureBits(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome)
{
    FirstMapperOf(mapper)->structureMappings++;
    if (!MapsRecursively(mapper))
        return StructureMapping(mapper, request, outcome).Map(false);
    if (RecallMapping(mapper, request, outcome))
        return RC_SUCCESS;
    bool probe = ProbeFirst(mapper, request.structure), probed = false;
    if (probe && RecallProbed(mapper, request, outcome, &probed))
        return RC_SUCCESS;
    if (probe && !probed && !mapper->probing) {
        // Found for its outcome first.  What the probe made stays when it
        // made all a mapping would (it recalled no success), else it goes.
        Result *lastBefore = nullptr;
        RC rc = ResultsQueryLastResult(mapper->results, &lastBefore);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        uint64_t shortcuts = mapper->probeShortcuts;
        size_t offsetsBefore = mapper->offsetsMappedOrder.size();
        ProbeStart start;
        if ((rc = start.Mark(mapper)) != RC_SUCCESS)
            return FAIL(rc);
        mapper->probing = true;
        {
            StructureMapping probing(mapper, request, outcome);
            rc = probing.Map(true);
            if (rc == RC_SUCCESS)
                RememberWhatAProbeFound(mapper, request, *outcome, probing);
        }
        mapper->probing = false;
        // a probe that read where it left results out tells nothing: mapped for results
        bool spoiled = start.Spoiled(mapper, request.structure);
        if (rc != RC_SUCCESS || (outcome->canceled && !spoiled)) {
            mapper->resultsLeftOut.Clear();
            return rc;
        }
        if (mapper->probeShortcuts == shortcuts)
            return ResultsWalk(mapper->results, mapper->walkCallback, mapper->walkContext, false);
        rc = TakeBackProbe(mapper, lastBefore);
        ForgetOffsetTargetsSince(mapper, offsetsBefore);
        // a failure leaves nothing, but the first results' (they stay as it left them)
        if (rc != RC_SUCCESS || (!outcome->success && !spoiled && lastBefore))
            return rc;
        *outcome = StructureOutcome();
    }
    StructureMapping mapping(mapper, request, outcome);
    RC rc = mapping.Map(true);
    if (probe && mapper->probing && rc == RC_SUCCESS)
        RememberWhatAProbeFound(mapper, request, *outcome, mapping);
    return rc;
}

RC mapperloop::RepeatStructure(MapperState *mapper, StructureRun &c, ElementFollow &f, int64_t budget, bool *more)
{
    *more = true;
    ElementPlan &plan = *f.plan;
    // A single repetition maps as any structure does; outcomes remembered or
    // probed need a mapping of their own each.
    if (c.elementRepeatMax == 1 || !mapper->placeAgain || mapper->run != &c || plan.targetRc != RC_SUCCESS ||
        !plan.target || plan.placeholder ||
        (f.kind == ELEMENT_STRUCTURE_REF && (!mapper->kinds->structureRefStructure || plan.floatingBefore)) ||
        MapsRecursively(mapper))
        return RC_SUCCESS;
    *more = false;
    const uint64_t generation = GrammarModelGeneration();
    StructureOutcome outcome;
    StructureMapping mapping(mapper, RepetitionRequest(mapper, c, plan, 0, 0), &outcome);
    while (c.elementRepeatMax == -1 || c.elementRepetitions < c.elementRepeatMax) {
        uint64_t p = RepetitionPlace(c);
        outcome = StructureOutcome();
        RC rc = mapping.MapAgain(static_cast<int64_t>(p),
                                 static_cast<uint64_t>(std::max<int64_t>(RepetitionBudget(c, budget), 0)), &outcome);
        if (!outcome.success)
            c.failed = true;
        if (outcome.canceled)
            c.canceled = true;
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        bool next = false;
        if ((rc = AfterRepetition(mapper, c, f, p, outcome.bitsConsumed, &next)) != RC_SUCCESS || !next)
            return rc;
        // a script changed the grammar: the element loop maps the rest by it
        if (GrammarModelGeneration() != generation) {
            *more = true;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

// Grammar reader: the parent links that waited for the end of the file.  A
// link that would make a structure hold a copy of itself is refused, however
// the file orders its structures; the others are set, and each structure then
// derives from its parent once every structure it copies is complete.
#include "readerinternal.h"

#include "element.h"
#include "elementstructure.h"
#include "structure.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace readerimpl {

namespace {

const int kMaxDepth = 4096;

// The reading's structures as a graph: from each structure to the
// structures it copies: its parent, the one its waiting link names, and, for
// a nested structure without a parent, the first nested structure of its name
// in its enclosing structure's parent or in a parent of that one, which it
// takes once that parent is set; besides, as asked, to the structures nested
// in it or to its enclosing structure.  A structure reachable from its own
// parent along the first would hold a copy of itself; along the second it
// would take its inherited attributes from itself.
class Inheritance {
public:
    enum Also { kNested, kEnclosing };

    Inheritance(StructureReader *context, const std::map<HSTRUCTURE, HSTRUCTURE> &waiting)
        : context_(context), waiting_(waiting)
    {
    }

    // May throw std::bad_alloc.
    void Successors(HSTRUCTURE structure, Also also, std::vector<HSTRUCTURE> *out)
    {
        out->clear();
        HSTRUCTURE parent = nullptr;
        if (StructureQueryParent(structure, &parent) == 0 && parent)
            out->push_back(parent);
        auto link = waiting_.find(structure);
        if (link != waiting_.end())
            out->push_back(link->second);
        if (!parent)
            if (HSTRUCTURE implicit = Implicit(structure, 0))
                out->push_back(implicit);
        HSTRUCTURE enclosing = nullptr;
        if (also == kEnclosing && StructureQueryEnclosingStructure(structure, &enclosing) == 0 && enclosing)
            out->push_back(enclosing);
        if (also == kNested) {
            const std::vector<HSTRUCTURE> &nested = Nested(structure);
            out->insert(out->end(), nested.begin(), nested.end());
        }
    }

    // The structures reachable from one, itself included.  May throw
    // std::bad_alloc.
    std::set<HSTRUCTURE> Reachable(HSTRUCTURE from, Also also)
    {
        std::set<HSTRUCTURE> seen{from};
        std::vector<HSTRUCTURE> todo{from};
        std::vector<HSTRUCTURE> next;
        while (!todo.empty()) {
            HSTRUCTURE structure = todo.back();
            todo.pop_back();
            Successors(structure, also, &next);
            for (HSTRUCTURE successor : next)
                if (seen.insert(successor).second)
                    todo.push_back(successor);
        }
        return seen;
    }

    // The nested structure of its name that a nested structure would take
    // as its parent from its enclosing structure's parents, or null.
    HSTRUCTURE Implicit(HSTRUCTURE structure, int depth = 0)
    {
        auto known = implicit_.find(structure);
        if (known != implicit_.end())
            return known->second;
        // Asked again while it is looked for: a circle, which gives none.
        implicit_[structure] = nullptr;
        HSTRUCTURE enclosing = nullptr;
        OwnedString holder;
        HSTRING name = nullptr;
        HSTRUCTURE found = nullptr;
        if (depth < kMaxDepth && StructureQueryEnclosingStructure(structure, &enclosing) == 0 && enclosing &&
            (name = FileName(context_, structure, &holder)) != nullptr) {
            std::set<HSTRUCTURE> walked;
            for (HSTRUCTURE parent = Effective(enclosing, depth); parent && walked.insert(parent).second;
                 parent = Effective(parent, depth)) {
                StructureElement *element = nullptr;
                bool has = false;
                if (StructureQueryElementByName(parent, name, &element, &has) != 0 || !has)
                    continue;
                STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
                if (StructureElementQueryType(element, &kind) == 0 && kind == ELEMENT_STRUCTURE)
                    StructureElementStructureQueryStructure(element, &found);
                break;
            }
        }
        if (found == structure)
            found = nullptr;
        implicit_[structure] = found;
        return found;
    }

private:
    // The structures nested in one, found once: a structure that many derive
    // from is walked for each of them.
    const std::vector<HSTRUCTURE> &Nested(HSTRUCTURE structure)
    {
        auto known = nested_.find(structure);
        if (known != nested_.end())
            return known->second;
        std::vector<HSTRUCTURE> &nested = nested_[structure];
        int32_t count = 0;
        StructureQueryElementCount(structure, &count);
        for (int32_t i = 0; i < count; i++) {
            if (HSTRUCTURE inner = StructureQueryNestedStructureAt(structure, i))
                nested.push_back(inner);
        }
        return nested;
    }

    // The one structure a structure copies, as the derivation will find it.
    HSTRUCTURE Effective(HSTRUCTURE structure, int depth)
    {
        HSTRUCTURE parent = nullptr;
        if (StructureQueryParent(structure, &parent) == 0 && parent)
            return parent;
        auto link = waiting_.find(structure);
        if (link != waiting_.end())
            return link->second;
        return Implicit(structure, depth + 1);
    }

private:
    StructureReader *context_;
    const std::map<HSTRUCTURE, HSTRUCTURE> &waiting_;
    std::map<HSTRUCTURE, HSTRUCTURE> implicit_;
    std::unordered_map<HSTRUCTURE, std::vector<HSTRUCTURE>> nested_;
};

// Refuses the waiting links that would make a structure hold a copy of
// itself, or take its attributes from itself: each link whose structure its
// parent reaches.  Which links those are depends on the structures alone, not
// on their order in the file.
void RefuseCircles(StructureReader *context, std::map<HSTRUCTURE, HSTRUCTURE> *waiting, std::vector<bool> *refused)
{
    Inheritance graph(context, *waiting);
    const auto &links = context->pendingParents;
    std::vector<bool> circle(links.size(), false);
    for (size_t i = 0; i < links.size(); i++) {
        // Also where the structure takes its enclosing structure's parent's
        // nested structure in place of the one it names.
        circle[i] = graph.Reachable(links[i].second, Inheritance::kEnclosing).count(links[i].first) != 0;
        (*refused)[i] = circle[i] || graph.Reachable(links[i].second, Inheritance::kNested).count(links[i].first) != 0;
    }
    for (size_t i = 0; i < links.size(); i++) {
        if (!(*refused)[i])
            continue;
        // Named as in the file: a structure may have been named anew in one
        // order of it and not in another.
        OwnedString nameHolder;
        OwnedString parentHolder;
        HSTRING name = FileName(context, links[i].first, &nameHolder);
        HSTRING parentName = FileName(context, links[i].second, &parentHolder);
        if (circle[i])
            Message(context, SEVERITY_ERROR, 0, false,
                    "Structure '%s' cannot extend '%s': its parents would run in a circle", Utf8(name),
                    Utf8(parentName));
        else
            Message(context, SEVERITY_ERROR, 0, false, "Structure '%s' cannot extend '%s': it would contain itself",
                    Utf8(name), Utf8(parentName));
    }
    for (size_t i = 0; i < links.size(); i++)
        if ((*refused)[i])
            waiting->erase(links[i].first);
}

// The order in which the structures whose links were set derive: each after
// every one whose derivation changes it or a structure it copies.  A
// structure's derivation changes the structure and, at any depth, the
// nested structures that take the parent's nested structure of their name
// as their parent (which they may take in place of the one they name).
// Among those that do not depend on each other, the order of the file,
// which changes nothing.
std::vector<size_t> DerivationOrder(StructureReader *context,
                                    const std::vector<std::pair<HSTRUCTURE, HSTRUCTURE>> &units)
{
    std::map<HSTRUCTURE, size_t> unitOf;
    for (size_t i = 0; i < units.size(); i++)
        unitOf.emplace(units[i].first, i);
    const std::map<HSTRUCTURE, HSTRUCTURE> none;
    Inheritance graph(context, none);
    std::vector<std::set<size_t>> after(units.size()); // the units each waits for
    std::vector<std::vector<size_t>> waitedBy(units.size());
    for (size_t i = 0; i < units.size(); i++) {
        std::set<HSTRUCTURE> needed = graph.Reachable(units[i].second, Inheritance::kNested);
        needed.insert(units[i].first);
        for (HSTRUCTURE structure : needed) {
            // The units the structure is nested in whose derivation changes
            // it: up to the first structure on the way without a parent's
            // nested structure to take.
            HSTRUCTURE walk = structure;
            for (int depth = 0; walk && depth < kMaxDepth; depth++) {
                auto unit = unitOf.find(walk);
                if (unit != unitOf.end() && unit->second != i && after[i].insert(unit->second).second)
                    waitedBy[unit->second].push_back(i);
                if (!graph.Implicit(walk) || StructureQueryEnclosingStructure(walk, &walk) != 0)
                    break;
            }
        }
    }
    std::vector<size_t> order;
    std::vector<bool> done(units.size(), false);
    std::set<size_t> ready;
    for (size_t i = 0; i < units.size(); i++)
        if (after[i].empty())
            ready.insert(i);
    while (order.size() < units.size()) {
        size_t next = 0;
        if (!ready.empty()) {
            next = *ready.begin();
        } else {
            // Units that wait for each other without a circle of copies (a
            // structure that extends, by its identifier, a structure nested in
            // one whose parent holds the first): the first in the file goes
            // first.
            while (done[next])
                next++;
        }
        ready.erase(next);
        done[next] = true;
        order.push_back(next);
        for (size_t waiter : waitedBy[next])
            if (!done[waiter] && after[waiter].erase(next) && after[waiter].empty())
                ready.insert(waiter);
    }
    return order;
}

} // namespace

RC SetPendingParents(StructureReader *context)
{
    try {
        const auto &links = context->pendingParents;
        std::map<HSTRUCTURE, HSTRUCTURE> waiting;
        for (const auto &link : links)
            waiting.emplace(link.first, link.second);
        std::vector<bool> refused(links.size(), false);
        RefuseCircles(context, &waiting, &refused);
        // Every link first, so that a structure's derivation finds the
        // structures nested in it with the parents they name.
        std::vector<std::pair<HSTRUCTURE, HSTRUCTURE>> units;
        for (size_t i = 0; i < links.size(); i++) {
            // A nested structure that stands for its enclosing structure's
            // parent's nested structure of its name derives from that one,
            // whatever it names.
            StructureElement *own = nullptr;
            StructureElement *stands = nullptr;
            if (refused[i] || (StructureQueryStructureElement(links[i].first, &own) == 0 && own &&
                               StructureElementQueryParent(own, &stands) == 0 && stands))
                continue;
            RC rc = SetParentChecked(context, links[i].first, links[i].second, false);
            HSTRUCTURE set = nullptr;
            if (rc != 0)
                return rc;
            if (StructureQueryParent(links[i].first, &set) == 0 && set == links[i].second)
                units.push_back(links[i]);
        }
        for (size_t i : DerivationOrder(context, units)) {
            // One that stands for its enclosing structure's parent's nested
            // structure of its name derived from that one already.
            HSTRUCTURE set = nullptr;
            if (StructureQueryParent(units[i].first, &set) != 0 || set != units[i].second)
                continue;
            RC rc = DeriveInFileOrder(context, units[i].first);
            if (rc != 0)
                return rc;
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

} // namespace readerimpl

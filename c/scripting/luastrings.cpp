// The string functions of a Lua engine whose one call can take long: string
// building (string.rep, upper, lower, reverse) and pattern matching
// (string.find, match, gmatch and gsub).  They do what Lua 5.2's do, with the
// same results and errors, but count their work and look whether the script
// is to stop as they go: one call of Lua's own can run for minutes (a
// repetition of an empty string a hundred million times, a replacement of
// megabytes made at each of thousands of places, a bracket class of a
// megabyte tried at each place) or practically for ever (a pattern that
// backtracks), and the hook that stops a script is called between
// instructions only.  The work is what is examined and written, not the
// steps: one step can examine a whole class or write a whole replacement.
//
// These are called by Lua and raise Lua errors (longjmp): they keep no object
// with a destructor alive.
#include "luastate.h"

#include <cctype>
#include <cstring>

namespace {

// Nested matches one pattern may need: more would exhaust the C stack.
constexpr int kMatchDepthLimit = 200;
constexpr int kCaptureLimit = 32; // Lua's LUA_MAXCAPTURES
// Both marks are negative, so a length of zero or more means a closed capture with text.
constexpr ptrdiff_t kCaptureUnfinished = -1;
constexpr ptrdiff_t kCapturePosition = -2;
constexpr char kEscape = '%';
constexpr char kSpecials[] = "^$*+?.([%-";
// As Lua's: a limit that keeps the length arithmetic from overflowing.
constexpr size_t kMaxSize = ~static_cast<size_t>(0) >> 1;

// The state of one call's matching, shared by the nested matches. A match that fails leaves level,
// depth and the open captures as it found them, and backtracking relies on this: the next
// alternative starts from the same state.
struct MatchState {
    const char *sourceStart;
    const char *sourceEnd;
    const char *patternEnd;
    lua_State *L;
    int level; // captures open or closed
    int depth; // nested matches left
    LuaWork work;
    struct {
        const char *start;
        ptrdiff_t length;
    } capture[kCaptureLimit];
};

// The character functions and the 256-entry table in NoSpecials need 0 to 255. A plain char may be
// negative.
unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

void Step(MatchState *ms) { LuaSpend(&ms->work, kLuaStepWork); }

const char *Match(MatchState *ms, const char *s, const char *p);

// l comes as the digit's character: '1' gives 0, while '0' gives -1 and the error. A capture still
// open is refused, as its length is not known yet. A position capture passes here and is dealt
// with in MatchCapture.
int CheckCapture(MatchState *ms, int l)
{
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].length == kCaptureUnfinished)
        return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
    return l;
}

// The search runs from the newest capture down, so brackets close innermost first: in "(a(b)c)"
// the first ')' closes capture 1, the second capture 0.
int CaptureToClose(MatchState *ms)
{
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].length == kCaptureUnfinished)
            return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the place after one single-character item, where a suffix such as '*' may stand. It also
// checks the item's form, so the functions that match it later need not look for the pattern's
// end. Reading at patternEnd is allowed, since a Lua string has a zero after its last byte.
const char *ClassEnd(MatchState *ms, const char *p)
{
    switch (*p++) {
    case kEscape:
        if (p == ms->patternEnd)
            luaL_error(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[':
        if (*p == '^')
            p++;
        // The first character is taken before any ']' is looked for, so in "[]a]" the first ']'
        // belongs to the set and the second ends it.
        do {
            LuaSpend(&ms->work, 1);
            if (p == ms->patternEnd)
                luaL_error(ms->L, "malformed pattern (missing ']')");
            // The character after '%' is passed over unseen, so "%]" does not end the set. The
            // test against patternEnd keeps a '%' at the very end from carrying p beyond it, and
            // the next round raises the error.
            if (*(p++) == kEscape && p < ms->patternEnd)
                p++;
        } while (*p != ']');
        return p + 1;
    default:
        return p;
    }
}

// c is a byte value or zero, cl the letter after '%'. A capital letter negates its class, so 'D'
// is true for what isdigit refuses. What names no class stands for itself, which is how "%."
// matches a dot.
bool MatchClass(int c, int cl)
{
    bool result;
    switch (tolower(cl)) {
    case 'a':
        result = isalpha(c);
        break;
    case 'c':
        result = iscntrl(c);
        break;
    case 'd':
        result = isdigit(c);
        break;
    case 'g':
        result = isgraph(c);
        break;
    case 'l':
        result = islower(c);
        break;
    case 'p':
        result = ispunct(c);
        break;
    case 's':
        result = isspace(c);
        break;
    case 'u':
        result = isupper(c);
        break;
    case 'w':
        result = isalnum(c);
        break;
    case 'x':
        result = isxdigit(c);
        break;
    case 'z':
        result = c == 0;
        break;
    default:
        return cl == c;
    }
    return isupper(cl) ? !result : result;
}

// p at the '[', end at its ']'.
bool MatchBracketClass(MatchState *ms, int c, const char *p, const char *end)
{
    // The answer for a c that is found in the set. With '^' it is turned round, and the end of the
    // loop gives its opposite.
    bool matches = true;
    if (*(p + 1) == '^') {
        matches = false;
        p++;
    }
    while (++p < end) {
        LuaSpend(&ms->work, 1);
        if (*p == kEscape) {
            // ClassEnd has made sure that a character follows the '%' before the closing bracket.
            p++;
            if (MatchClass(c, Byte(*p)))
                return matches;
        } else if (*(p + 1) == '-' && p + 2 < end) {
            // A range such as "a-z": p moves on to the 'z', and p - 2 is the 'a'. In "[a-]"
            // nothing follows the '-' before the end, so the 'a' and the '-' are then compared as
            // plain characters.
            p += 2;
            if (Byte(*(p - 2)) <= c && c <= Byte(*p))
                return matches;
        } else if (Byte(*p) == c) {
            return matches;
        }
    }
    return !matches;
}

bool SingleMatch(MatchState *ms, const char *s, const char *p, const char *ep)
{
    // The end of the source matches no item, not even '.'. This ends the loops of MaxExpand and
    // MinExpand and keeps *s inside the string.
    if (s >= ms->sourceEnd)
        return false;
    const int c = Byte(*s);
    switch (*p) {
    case '.':
        return true;
    case kEscape:
        return MatchClass(c, Byte(*(p + 1)));
    case '[':
        return MatchBracketClass(ms, c, p, ep - 1);
    default:
        return Byte(*p) == c;
    }
}

// p is at the two characters after "%b". With "()" and the source "(a(b)c)d" the count goes 1, 2,
// 1, 0 and the result points at the 'd'.
const char *MatchBalance(MatchState *ms, const char *s, const char *p)
{
    if (p >= ms->patternEnd - 1)
        luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms->sourceEnd || *s != *p)
        return nullptr;
    const char open = *p, close = *(p + 1);
    int count = 1;
    while (++s < ms->sourceEnd) {
        Step(ms);
        // The closing character is tested first, so that a pair of equal characters works: the
        // second one closes what the first opened.
        if (*s == close) {
            if (--count == 0)
                return s + 1;
        } else if (*s == open) {
            count++;
        }
    }
    return nullptr;
}

// Takes as many characters as the item allows, then tries the rest of the pattern from the longest
// run down. For "a*ab" on "aaab" i reaches 3, where "ab" fails at the 'b', and at 2 it matches.
// For '+' the caller has passed s beyond the one character required, so i may fall to 0 here too.
const char *MaxExpand(MatchState *ms, const char *s, const char *p, const char *ep)
{
    ptrdiff_t i = 0;
    while (SingleMatch(ms, s + i, p, ep)) {
        Step(ms);
        i++;
    }
    while (i >= 0) {
        if (const char *result = Match(ms, s + i, ep + 1))
            return result;
        i--;
    }
    return nullptr;
}

// The shortest run first: the rest of the pattern is tried before each further character is taken.
// Each round is counted as a step by the Match it calls.
const char *MinExpand(MatchState *ms, const char *s, const char *p, const char *ep)
{
    for (;;) {
        if (const char *result = Match(ms, s, ep + 1))
            return result;
        if (!SingleMatch(ms, s, p, ep))
            return nullptr;
        s++;
    }
}

const char *StartCapture(MatchState *ms, const char *s, const char *p, ptrdiff_t what)
{
    const int level = ms->level;
    if (level >= kCaptureLimit)
        luaL_error(ms->L, "too many captures");
    ms->capture[level].start = s;
    ms->capture[level].length = what;
    // The level is raised before the rest is matched, because the matching ')' and any back
    // reference are met inside that call. On failure it is lowered again, or a later attempt would
    // see a capture that never took part.
    ms->level = level + 1;
    const char *result = Match(ms, s, p);
    if (!result)
        ms->level--;
    return result;
}

const char *EndCapture(MatchState *ms, const char *s, const char *p)
{
    const int l = CaptureToClose(ms);
    ms->capture[l].length = s - ms->capture[l].start;
    const char *result = Match(ms, s, p);
    // The rest failed, so the capture is opened again: another path through the pattern may close
    // it at a different place.
    if (!result)
        ms->capture[l].length = kCaptureUnfinished;
    return result;
}

// The bytes compared in pieces of a look's worth.
bool SameBytes(LuaWork *work, const char *a, const char *b, size_t length)
{
    while (length > 0) {
        const size_t piece = length < size_t(kLuaWorkPerLook) ? length : size_t(kLuaWorkPerLook);
        LuaSpend(work, piece);
        if (memcmp(a, b, piece) != 0)
            return false;
        a += piece;
        b += piece;
        length -= piece;
    }
    return true;
}

const char *MatchCapture(MatchState *ms, const char *s, int l)
{
    l = CheckCapture(ms, l);
    // A position capture's length of -2 becomes a huge size here, more than the source can have
    // left, so a reference to it does not match.
    const size_t length = static_cast<size_t>(ms->capture[l].length);
    if (static_cast<size_t>(ms->sourceEnd - s) >= length && SameBytes(&ms->work, ms->capture[l].start, s, length))
        return s + length;
    return nullptr;
}

// Returns the end of the match or null. Items that leave no choice are handled by going round the
// loop, so a long plain pattern needs no nesting. Only captures and the suffixes, where a failure
// must come back to try something else, call Match again.
const char *MatchItems(MatchState *ms, const char *s, const char *p)
{
    for (;;) {
        Step(ms);
        if (p == ms->patternEnd)
            return s;
        switch (*p) {
        case '(':
            if (*(p + 1) == ')')
                return StartCapture(ms, s, p + 2, kCapturePosition);
            return StartCapture(ms, s, p + 1, kCaptureUnfinished);
        case ')':
            return EndCapture(ms, s, p + 1);
        // An anchor only as the pattern's last character. Elsewhere it goes on to the code below
        // the switch and matches a literal '$'.
        case '$':
            if (p + 1 == ms->patternEnd)
                return s == ms->sourceEnd ? s : nullptr;
            break;
        case kEscape:
            switch (*(p + 1)) {
            case 'b':
                s = MatchBalance(ms, s, p + 2);
                if (!s)
                    return nullptr;
                // Over the '%', the 'b' and the two characters of the pair.
                p += 4;
                continue;
            case 'f': {
                p += 2;
                if (*p != '[')
                    luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                const char *ep = ClassEnd(ms, p);
                // A frontier takes no characters: the byte before s must be outside the set and
                // the one at s inside it. Both edges of the source count as a zero byte, so
                // "%f[%a]" matches at the start of "THE". The edge is that of the whole string: a
                // search begun at a later position still sees the byte before it.
                const char previous = s == ms->sourceStart ? '\0' : *(s - 1);
                const char current = s < ms->sourceEnd ? *s : '\0';
                if (MatchBracketClass(ms, Byte(previous), p, ep - 1) ||
                    !MatchBracketClass(ms, Byte(current), p, ep - 1))
                    return nullptr;
                p = ep;
                continue;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                s = MatchCapture(ms, s, Byte(*(p + 1)));
                if (!s)
                    return nullptr;
                p += 2;
                continue;
            default:
                break;
            }
            // Other escapes, such as "%a" or "%.", are single-character items and are handled
            // below.
            break;
        default:
            break;
        }
        // A class and its optional suffix.
        const char *ep = ClassEnd(ms, p);
        if (!SingleMatch(ms, s, p, ep)) {
            // These suffixes accept no occurrence at all, so the item is skipped. With '+' or no
            // suffix the match fails.
            if (*ep == '*' || *ep == '?' || *ep == '-') {
                p = ep + 1;
                continue;
            }
            return nullptr;
        }
        switch (*ep) {
        case '?':
            // First with the character taken. If the rest then fails, the loop goes on at the same
            // s without it.
            if (const char *result = Match(ms, s + 1, ep + 1))
                return result;
            p = ep + 1;
            continue;
        case '+':
            return MaxExpand(ms, s + 1, p, ep);
        case '*':
            return MaxExpand(ms, s, p, ep);
        case '-':
            return MinExpand(ms, s, p, ep);
        default:
            s++;
            p = ep;
            continue;
        }
    }
}

const char *Match(MatchState *ms, const char *s, const char *p)
{
    // The depth counts nested calls, not calls in all, and is given back on return. So a long run
    // tried at many places by MaxExpand uses one level at a time; the 201st call inside another
    // raises the error.
    if (ms->depth-- == 0)
        luaL_error(ms->L, "pattern too complex");
    const char *result = MatchItems(ms, s, p);
    ms->depth++;
    return result;
}

// p must already be beyond a leading '^', which the callers handle themselves. MatchItems would
// take it for a literal character.
void Prepare(MatchState *ms, lua_State *L, const char *s, size_t ls, const char *p, size_t lp)
{
    ms->L = L;
    ms->sourceStart = s;
    ms->sourceEnd = s + ls;
    ms->patternEnd = p + lp;
    ms->level = 0;
    ms->depth = kMatchDepthLimit;
    ms->work = LuaWorkBegins(L);
}

void PushOneCapture(MatchState *ms, int i, const char *s, const char *e)
{
    // Without captures, index 0 stands for the whole match, from s to e. This lets "%1" in a
    // replacement work for a pattern that has none.
    if (i >= ms->level) {
        if (i != 0)
            luaL_error(ms->L, "invalid capture index");
        LuaSpend(&ms->work, static_cast<size_t>(e - s));
        lua_pushlstring(ms->L, s, static_cast<size_t>(e - s)); // the whole match
        return;
    }
    const ptrdiff_t length = ms->capture[i].length;
    if (length == kCaptureUnfinished)
        luaL_error(ms->L, "unfinished capture");
    if (length == kCapturePosition) {
        // Positions count from 1 in Lua: a capture at the first byte gives 1.
        lua_pushinteger(ms->L, ms->capture[i].start - ms->sourceStart + 1);
    } else {
        LuaSpend(&ms->work, static_cast<size_t>(length));
        lua_pushlstring(ms->L, ms->capture[i].start, static_cast<size_t>(length));
    }
}

int PushCaptures(MatchState *ms, const char *s, const char *e)
{
    const int levels = ms->level == 0 && s ? 1 : ms->level;
    luaL_checkstack(ms->L, levels, "too many captures");
    for (int i = 0; i < levels; i++)
        PushOneCapture(ms, i, s, e);
    return levels;
}

// Whether the pattern holds none of the special characters.
bool NoSpecials(LuaWork *work, const char *p, size_t lp)
{
    bool special[256] = {};
    for (const char *c = kSpecials; *c; c++)
        special[Byte(*c)] = true;
    // the terminating zero is looked at too, as strpbrk would
    for (size_t i = 0; i <= lp; i++) {
        LuaSpend(work, 1);
        if (special[Byte(p[i])])
            return false;
    }
    return true;
}

// memmem in windows of a look's worth (at least the needle's length), which
// overlap by the needle's length less one.
const char *FindPlain(LuaWork *work, const char *s, size_t ls, const char *p, size_t lp)
{
    if (lp == 0)
        return s;
    const size_t window = lp > size_t(kLuaWorkPerLook) ? lp : size_t(kLuaWorkPerLook);
    size_t from = 0;
    while (lp <= ls - from) {
        const size_t span = ls - from < window + lp - 1 ? ls - from : window + lp - 1;
        LuaSpend(work, span);
        if (const void *found = memmem(s + from, span, p, lp))
            return static_cast<const char *>(found);
        // The last lp - 1 bytes are looked at again, since a needle may begin there and end in the
        // next window. After the last window that many are left, fewer than the needle, and the
        // loop ends.
        from += span - (lp - 1);
    }
    return nullptr;
}

// A negative position counts from the end: with a length of 5, -1 gives 5, -5 gives 1 and -6 gives
// 0, which the caller raises to 1.
size_t RelativePosition(ptrdiff_t position, size_t length)
{
    if (position >= 0)
        return static_cast<size_t>(position);
    // The negation is done unsigned, because the smallest ptrdiff_t has no positive counterpart.
    if (0u - static_cast<size_t>(position) > length)
        return 0;
    return length - static_cast<size_t>(-position) + 1;
}

int FindOrMatch(lua_State *L, bool find)
{
    size_t ls = 0, lp = 0;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    size_t init = RelativePosition(luaL_optinteger(L, 3, 1), ls);
    // A start of ls + 1 is still accepted, just after the last byte, where an empty match is
    // possible.
    if (init < 1) {
        init = 1;
    } else if (init > ls + 1) {
        lua_pushnil(L);
        return 1;
    }
    LuaWork work = LuaWorkBegins(L);
    if (find && (lua_toboolean(L, 4) || NoSpecials(&work, p, lp))) {
        // A plain search, in time linear in the lengths.
        if (const char *at = FindPlain(&work, s + init - 1, ls - init + 1, p, lp)) {
            lua_pushinteger(L, at - s + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(at - s + lp));
            return 2;
        }
    } else {
        MatchState ms;
        const char *from = s + init - 1;
        const bool anchor = *p == '^';
        if (anchor) {
            p++;
            lp--;
        }
        Prepare(&ms, L, s, ls, p, lp);
        // Goes on with the work begun above, so that the look through the pattern by NoSpecials
        // stays counted.
        ms.work = work;
        // The source's end is tried too, since a pattern may match the empty string there. An
        // anchored pattern gets one attempt.
        do {
            ms.level = 0;
            if (const char *end = Match(&ms, from, p)) {
                if (!find)
                    return PushCaptures(&ms, from, end);
                // The end is exclusive in C and inclusive in Lua, so only the start has one added:
                // "l+" in "hello" is found from offset 2 to 4 and gives 3 and 4. An empty match
                // gives an end one less than its start.
                lua_pushinteger(L, from - s + 1);
                lua_pushinteger(L, end - s);
                return PushCaptures(&ms, nullptr, nullptr) + 2;
            }
        } while (from++ < ms.sourceEnd && !anchor);
    }
    lua_pushnil(L);
    return 1;
}

int Find(lua_State *L) { return FindOrMatch(L, true); }

int MatchFunction(lua_State *L) { return FindOrMatch(L, false); }

// One step of the iteration. The closure holds the source, the pattern and the offset at which to
// go on; the two strings stay alive as its upvalues. A '^' is not treated as an anchor here and
// matches itself.
int GmatchNext(lua_State *L)
{
    size_t ls = 0, lp = 0;
    const char *s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char *p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    MatchState ms;
    Prepare(&ms, L, s, ls, p, lp);
    for (const char *from = s + static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(3))); from <= ms.sourceEnd;
         from++) {
        ms.level = 0;
        if (const char *end = Match(&ms, from, p)) {
            // With "x*" on "abc" the empty matches are at 0, 1, 2 and 3. The last stores 4, which
            // is beyond the source's end, so the next call finds nothing.
            lua_Integer next = end - s;
            if (end == from)
                next++; // an empty match: on by one at least
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            return PushCaptures(&ms, from, end);
        }
    }
    return 0;
}

int Gmatch(lua_State *L)
{
    // The check also turns a number into a string in its place on the stack, so GmatchNext finds
    // strings in its upvalues.
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, GmatchNext, 3);
    return 1;
}

// The replacement text with its captures: runs of plain bytes at once.
void AddReplacementText(MatchState *ms, LuaBuild *b, const char *s, const char *e)
{
    size_t length = 0;
    const char *text = lua_tolstring(ms->L, 3, &length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] != kEscape) {
            const void *escape = memchr(text + i, kEscape, length - i);
            const size_t run =
                escape ? static_cast<size_t>(static_cast<const char *>(escape) - (text + i)) : length - i;
            LuaBuildAppend(b, text + i, run);
            // One less than the run, as the loop adds one itself.
            i += run - 1;
            continue;
        }
        i++;
        LuaSpend(&ms->work, 2);
        // A '%' at the very end of the text brings i to the terminating zero, which is neither a
        // digit nor a '%' and so raises the error.
        if (!isdigit(Byte(text[i]))) {
            if (text[i] != kEscape)
                luaL_error(ms->L, "invalid use of '%c' in replacement string", kEscape);
            LuaBuildAppend(b, text + i, 1);
        } else if (text[i] == '0') {
            LuaBuildAppend(b, s, static_cast<size_t>(e - s));
        } else {
            const int l = text[i] - '1';
            // Only captures with text are copied directly. PushOneCapture deals with the rest: a
            // position becomes a number, a missing or unfinished capture an error, and "%1"
            // without captures the whole match.
            if (l < ms->level && ms->capture[l].length >= 0) {
                LuaBuildAppend(b, ms->capture[l].start, static_cast<size_t>(ms->capture[l].length));
            } else {
                PushOneCapture(ms, l, s, e);
                LuaBuildAppendTop(b);
            }
        }
    }
}

void AddReplacement(MatchState *ms, LuaBuild *b, const char *s, const char *e, int type)
{
    lua_State *L = ms->L;
    switch (type) {
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        const int count = PushCaptures(ms, s, e);
        lua_call(L, count, 1);
        break;
    }
    case LUA_TTABLE:
        PushOneCapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    default:
        AddReplacementText(ms, b, s, e);
        return;
    }
    // False or nil from the function or the table keeps the matched text.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        LuaBuildAppend(b, s, static_cast<size_t>(e - s)); // the text as it was
        return;
    }
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    LuaBuildAppendTop(b);
}

int Gsub(lua_State *L)
{
    size_t ls = 0, lp = 0;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    const int type = lua_type(L, 3);
    // The default is the most matches there can be: one at each byte and an empty one at the end.
    const size_t most = static_cast<size_t>(luaL_optinteger(L, 4, static_cast<lua_Integer>(ls + 1)));
    const bool anchor = *p == '^';
    luaL_argcheck(L, type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TFUNCTION || type == LUA_TTABLE, 3,
                  "string/function/table expected");
    if (anchor) {
        p++;
        lp--;
    }
    MatchState ms;
    Prepare(&ms, L, s, ls, p, lp);
    LuaBuild b;
    // The build shares the matcher's work, so what is examined and what is written add up in one
    // count.
    LuaBuildBegins(&b, &ms.work, 0);
    size_t count = 0;
    while (count < most) {
        ms.level = 0;
        const char *end = Match(&ms, s, p);
        if (end) {
            count++;
            AddReplacement(&ms, &b, s, end, type);
        }
        // Only a match that took something moves s to its end. Otherwise one byte is copied, so
        // that each round advances: "x*" replaced by "-" in "abc" gives "-a-b-c-" and a count of
        // 4.
        if (end && end > s)
            s = end;
        else if (s < ms.sourceEnd)
            LuaBuildAppend(&b, s++, 1);
        else
            break;
        if (anchor)
            break;
    }
    LuaBuildAppend(&b, s, static_cast<size_t>(ms.sourceEnd - s));
    LuaBuildPush(&b);
    lua_pushinteger(L, static_cast<lua_Integer>(count));
    return 2;
}

// The copies are made by doubling what is written, a look's worth at most
// at a time.
int Rep(lua_State *L)
{
    size_t l = 0, lsep = 0;
    const char *s = luaL_checklstring(L, 1, &l);
    const int n = luaL_checkint(L, 2);
    const char *sep = luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // The first test catches a sum that wrapped round, the second keeps n times the sum below
    // kMaxSize, so the products that follow cannot overflow.
    if (l + lsep < l || l + lsep >= kMaxSize / static_cast<size_t>(n))
        return luaL_error(L, "resulting string too large");
    const size_t unit = l + lsep;
    const size_t total = static_cast<size_t>(n) * l + static_cast<size_t>(n - 1) * lsep;
    // An empty string without a separator ends here whatever n is, before any loop.
    if (total == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    LuaWork work = LuaWorkBegins(L);
    LuaBuild b;
    LuaBuildBegins(&b, &work, total);
    // The build was given its full size, so it never grows and this pointer stays good.
    char *p = b.data;
    // n - 1 copies of the string and its separator, then the string.
    const size_t repeated = static_cast<size_t>(n - 1) * unit;
    // For "ab" three times with ",", unit is 3, repeated is 6 and total is 8: "ab," is written
    // here, doubled below, and the last "ab" follows.
    if (repeated > 0) {
        LuaCopyLooking(&work, p, s, l);
        LuaCopyLooking(&work, p + l, sep, lsep);
    }
    // What is written repeats with the period unit: the next bytes are a
    // copy of as many whole periods before them.
    size_t written = repeated > 0 ? unit : 0;
    while (written < repeated) {
        // Rounded down to whole periods, because a copy cut to a look's worth may have stopped
        // inside one. The copy is never longer than this distance back, so source and target do
        // not overlap, as memcpy requires.
        const size_t periods = written / unit * unit;
        size_t copy = periods < repeated - written ? periods : repeated - written;
        if (copy > size_t(kLuaWorkPerLook))
            copy = size_t(kLuaWorkPerLook);
        LuaSpend(&work, copy);
        memcpy(p + written, p + written - periods, copy);
        written += copy;
    }
    LuaCopyLooking(&work, p + repeated, s, l);
    // The bytes were written straight into data, so the build has to be told how many there are.
    b.used = total;
    LuaBuildPush(&b);
    return 1;
}

// string.upper, lower and reverse: each byte mapped once.
template <typename Map> int MapBytes(lua_State *L, Map map)
{
    size_t l = 0;
    const char *s = luaL_checklstring(L, 1, &l);
    LuaWork work = LuaWorkBegins(L);
    LuaBuild b;
    LuaBuildBegins(&b, &work, l);
    for (size_t done = 0; done < l;) {
        const size_t piece = l - done < size_t(kLuaWorkPerLook) ? l - done : size_t(kLuaWorkPerLook);
        LuaSpend(&work, piece);
        // The map is given the whole string and the index, not just a byte, because Reverse reads
        // from the other end.
        for (size_t i = done; i < done + piece; i++)
            b.data[i] = map(s, l, i);
        done += piece;
    }
    b.used = l;
    LuaBuildPush(&b);
    return 1;
}

int Upper(lua_State *L)
{
    return MapBytes(L, [](const char *s, size_t, size_t i) { return static_cast<char>(toupper(Byte(s[i]))); });
}

int Lower(lua_State *L)
{
    return MapBytes(L, [](const char *s, size_t, size_t i) { return static_cast<char>(tolower(Byte(s[i]))); });
}

int Reverse(lua_State *L)
{
    return MapBytes(L, [](const char *s, size_t l, size_t i) { return s[l - i - 1]; });
}

// The box of a build: a userdata without metatable, which the collector frees.
char *NewBox(LuaBuild *b, size_t size) { return static_cast<char *>(lua_newuserdata(b->work->L, size > 0 ? size : 1)); }

} // namespace

void LuaCopyLooking(LuaWork *work, char *to, const char *from, size_t bytes)
{
    while (bytes > 0) {
        const size_t piece = bytes < size_t(kLuaWorkPerLook) ? bytes : size_t(kLuaWorkPerLook);
        LuaSpend(work, piece);
        memcpy(to, from, piece);
        to += piece;
        from += piece;
        bytes -= piece;
    }
}

// The build takes one stack slot until its function returns: the box, or nil while the bytes fit
// in initial. Whatever is pushed above it must be popped again before the build is used further.
// As data may point into the build itself, the build must not be copied or moved.
void LuaBuildBegins(LuaBuild *build, LuaWork *work, size_t size)
{
    build->work = work;
    build->used = 0;
    luaL_checkstack(work->L, 2, "string too large");
    if (size > sizeof build->initial) {
        build->size = size;
        build->data = NewBox(build, size);
    } else {
        build->size = sizeof build->initial;
        build->data = build->initial;
        lua_pushnil(work->L);
    }
    build->slot = lua_gettop(work->L);
}

void LuaBuildAppend(LuaBuild *build, const char *bytes, size_t length)
{
    // Written as a subtraction, which cannot wrap as used is at most size.
    if (length > build->size - build->used) {
        lua_State *L = build->work->L;
        if (length > kMaxSize - build->used)
            luaL_error(L, "buffer too large");
        // Doubling keeps the bytes copied while growing in proportion to the final length, however
        // small the pieces added.
        size_t size = build->size * 2;
        if (size < build->used + length)
            size = build->used + length;
        luaL_checkstack(L, 1, "string too large");
        char *grown = NewBox(build, size);
        // The old box stays in its slot until its bytes are copied. Only then does the new one
        // replace it, which also takes it off the top of the stack.
        LuaCopyLooking(build->work, grown, build->data, build->used);
        lua_replace(L, build->slot);
        build->data = grown;
        build->size = size;
    }
    LuaCopyLooking(build->work, build->data + build->used, bytes, length);
    build->used += length;
}

// The value stays on the stack while its bytes are copied, which keeps them alive. If the build
// grows, the new box has left the top again before the pop.
void LuaBuildAppendTop(LuaBuild *build)
{
    size_t length = 0;
    const char *text = lua_tolstring(build->work->L, -1, &length);
    LuaBuildAppend(build, text, length);
    lua_pop(build->work->L, 1);
}

void LuaBuildPush(LuaBuild *build)
{
    // A last look before the whole result is copied into a Lua string, a copy that is not counted.
    LuaEngineCheckStop(build->work->L);
    lua_pushlstring(build->work->L, build->data, build->used);
}

void LuaEngineInstallStringFunctions(lua_State *L)
{
    lua_getglobal(L, "string");
    if (lua_istable(L, -1)) {
        const luaL_Reg functions[] = {
            {"find", Find},   {"match", MatchFunction}, {"gmatch", Gmatch},   {"gsub", Gsub},    {"rep", Rep},
            {"upper", Upper}, {"lower", Lower},         {"reverse", Reverse}, {nullptr, nullptr}};
        // Set in the table that is already there, so its other functions remain. Without a table
        // named string nothing is installed.
        luaL_setfuncs(L, functions, 0);
    }
    lua_pop(L, 1);
}

// Private to the grammar model (qogrammar, structure*, element*): the records
// of grammars, structures and elements, shared by the files that implement
// them.  No other module includes this header.
#ifndef TRELLAN_GRAMMARMODEL_H
#define TRELLAN_GRAMMARMODEL_H

#include "element.h"
#include "sem.h"

#include <atomic>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// The number of a length record, its expression evaluated by the mapper when
// it has one (element.cpp); and a length in bits, saturating.
RC EvaluateLengthNumber(MAPPING_RUNTIME_DATA *mapper, const LENGTH_DATA *record, int64_t *number);
int64_t LengthInBits(int64_t number, int32_t unit);

// An owner reference to a grammar held by a grammar-reference element of
// another grammar.  Grammars that refer to each other hold each other this
// way; when every owner a grammar has left is such an element, the grammars
// it reaches are checked, and those that only the others of the group hold
// let go of each other, so that they are released (qogrammar.cpp).
RC GrammarCreateHeldReference(HGRAMMAR *reference, HGRAMMAR grammar);
RC GrammarDestroyHeldReference(HGRAMMAR grammar);

// Chains of parents and enclosing structures are walked at most this deep, so
// that a damaged chain cannot make a query recurse without end.
enum { GRAMMAR_MODEL_MAX_CHAIN = 4096 };

struct ElementRepeat {
    int64_t number;
    HSTRING text;
    Expression *expression;
    bool setLocally;
};

struct _StructureElement {
    char tag[4];
    std::atomic<int32_t> strong;
    std::atomic<int32_t> weak;
    std::atomic<int32_t> link;
    UNIQUE_ID id;
    Mutex *lock;
    StructureElement *parent;
    // The elements whose parent link names this one, and the links above
    // this one when its own was set: a link set on an element that none
    // derives from cannot close a circle, so its chain needs no walk.
    std::atomic<int32_t> derivedCount;
    int32_t ancestors;
    HSTRING comment;
    HSTRING description;
    HSTRUCTURE enclosing;
    HSTRING name;
    bool disabled;
    bool unused;
    bool unusedSet;
    ELEMENT_KIND_AREA area;
    ElementRepeat repeatMin;
    ElementRepeat repeatMax;
    bool mustMatch;
    bool mustMatchSet;
    Value *minValue;
    bool minValueSet;
    Value *maxValue;
    bool maxValueSet;
    RGBCOLOR stroke;
    bool strokeSet;
    RGBCOLOR fill;
    bool fillSet;
    HSCRIPT script;
    bool scriptSet;
    GROW_ARRAY fixedValues;
    bool fixedValuesSet;
    void *client;
    FNDESTROY clientRelease;
    FNSTRUCTUREELEMENTCHANGE callback;
    // Contents released, record kept for weak references.  Set under the
    // element's lock; a structure reads it under its own lock.
    std::atomic<bool> released;
};

struct StructureRepeat {
    uint64_t number;
    HSTRING text;
    Expression *expression;
    bool setLocally;
};

// Inherited names: the name supplier each structure keeps holds while no
// structure that others derive from changes its name or its parent link;
// such a change calls StructureNamesMoved, which makes every kept one stale.
// StructureNoteNameSupplier keeps the supplier of a structure whose parent
// link was just set.  Both run where the grammar is edited.
void StructureNamesMoved();
void StructureNoteNameSupplier(HSTRUCTURE structure);

// Orders names by content; keys hold a reference of the index's own so that a
// key never dangles while its element is renamed elsewhere.
struct NameLess {
    bool operator()(HSTRING a, HSTRING b) const;
};
typedef std::map<HSTRING, StructureElement *, NameLess> NameIndex;

struct _Structure {
    char tag[4];
    std::atomic<int32_t> strong;
    std::atomic<int32_t> weak;
    UNIQUE_ID id;
    Mutex *lock;
    HSTRUCTURE parent;
    // As an element's (derivedCount, ancestors): the structures whose parent
    // link names this one, and the links above this one when its own was set.
    std::atomic<int32_t> derivedCount;
    int32_t ancestors;
    // The structure that supplies the name of this one when it has none of
    // its own, as found at nameFromEpoch (structureattr.cpp).
    HSTRUCTURE nameFrom;
    uint64_t nameFromEpoch;
    HSTRUCTURE enclosing;
    StructureElement *ownElement;
    StructureElement *alignmentElement;
    HSTRING comment;
    HSTRING description;
    HSTRING name;
    HSTRING valueExpression;
    bool valueExpressionSet;
    bool disabled;
    LENGTH_DATA length;
    int64_t alignment;
    bool alignmentSet;
    int32_t lengthOffset;
    bool lengthOffsetSet;
    bool placeholder;
    bool dismantling;
    bool dismantled; // contents released, record kept for remaining links
    bool debug;
    bool debugSet;
    StructureElement *repeatCountElement;
    StructureRepeat repeatMin;
    StructureRepeat repeatMax;
    ORDER_TYPE order;
    bool orderSet;
    std::vector<StructureElement *> *elements;
    NameIndex *nameIndex;
    // Per base name, a number below which every "base-n" is known to be taken;
    // forgotten whenever a name leaves the index.
    std::unordered_map<std::string, int32_t> *uniqueHints;
    bool root;
    bool floating;
    GROW_ARRAY floatingStructures;
    HSTRUCTURE buildingBlock;
    RGBCOLOR stroke;
    bool strokeSet;
    RGBCOLOR fill;
    bool fillSet;
    ENDIAN_TYPE defaultEndian;
    bool defaultEndianSet;
    SIGNED_TYPE defaultSigned;
    bool defaultSignedSet;
    const char *defaultEncoding;
    bool defaultEncodingSet;
    HGRAMMAR grammar;
    void *client;
    FNDESTROY clientRelease;
    FNSTRUCTURECHANGE callback;
};

// Whether its contents are being or have been taken apart (another thread's
// last release may be at it); read under the structure's lock.
bool StructureContentsGoing(HSTRUCTURE structure);

// Cuts an element's link back to a structure it leaves (structure.cpp).
void LeaveStructure(StructureElement *element, HSTRUCTURE structure);

// Name index of a structure (structure.cpp).
bool StructureNameIndexHas(HSTRUCTURE structure, HSTRING name);
// Removes the entry of a name; gives the element it mapped to (or null).
StructureElement *StructureNameIndexRemove(HSTRUCTURE structure, HSTRING name);
RC StructureNameIndexInsert(HSTRUCTURE structure, HSTRING name, StructureElement *element);
// Removes the entry of a name only when it maps to the given element.
void StructureNameIndexRemoveElement(HSTRUCTURE structure, HSTRING name, StructureElement *element);

// The default colours of the conventions.
extern const RGBCOLOR GrammarModelWhite;
extern const RGBCOLOR GrammarModelBlack;
bool ColorEqual(const RGBCOLOR *a, const RGBCOLOR *b);
int RGBColorCompareValues(const RGBCOLOR *a, const RGBCOLOR *b);

// Releases a text field and clears it, reporting a failing release.
void ReleaseText(HSTRING *text);
// Releases an expression field and clears it, reporting a failing release.
void ReleaseExpression(Expression **expression);
// A copy of a text (null for null) through StringCreateCopy.
RC CopyText(HSTRING *copy, HSTRING source);
// The UTF-8 text of a string for messages; "" for none.
const char *TextForMessage(HSTRING text);

// Parses a text into *expression (created with logSrc when missing).  On
// success tells whether the expression is kept to be computed where it is
// used: when it refers to variables, or is a constant that cannot be
// computed; any other constant is evaluated as a signed number into
// *constant and the expression released.
RC ParseLengthText(Expression **expression, LogSrc *logSrc, HSTRING text, VALUE_TYPE type, bool *computedWhenUsed,
                   int64_t *constant);

// Whether the text is a length or count of plain decimal digits (at most 15,
// exact as the expression's double) and its value: what parsing and
// evaluating it as an expression gives, without making one.
bool LengthTextIsDigits(HSTRING text, int64_t *constant);

#endif

// Every operation of one element kind refuses an element of any other kind
// with RC_INVALID_CONTEXT and leaves it as it was: its kind area holds another
// kind's record, which the operation would read or overwrite.  And an element
// whose parent holds another kind's record inherits nothing from it.
#include "kindtest.h"

#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "mask.h"
#include "qoscript.h"
#include "stringfactory.h"

#include <cstring>
#include <functional>
#include <set>

using kindtest::MappingFixture;
using kindtest::Text;

namespace {

// The test crosses this list with the rows of Operations(), so a kind left out here is tried
// against no operation and nothing would report it. A new element kind belongs here as well as in
// the kind sets of the operations that accept it.
const STRUCTURE_ELEMENT_TYPE kAllKinds[] = {
    ELEMENT_BINARY, ELEMENT_CUSTOM, ELEMENT_GRAMMAR_REF, ELEMENT_NUMBER,        ELEMENT_OFFSET,
    ELEMENT_SCRIPT, ELEMENT_STRING, ELEMENT_STRUCTURE,   ELEMENT_STRUCTURE_REF,
};

// At namespace scope because the callback receives just an element, a flag and a code, which
// leaves no place for a counter of the test's own. The test sets it to zero before each call under
// test.
int g_notices = 0;
RC CountNotice(StructureElement *, bool, int32_t)
{
    // Counts for both values of the flag, so a notice given before a change and one given after it
    // each add one, and the 0 expected by the test rules out either.
    g_notices++;
    return RC_SUCCESS;
}

// What the operations take besides the element.
struct Arguments {
    // Filled once by the test and then handed to each call by const reference. These are plain
    // pointers that nothing here frees, so what they point to has to outlive the loop over the
    // operations.
    HSTRUCTURE target = nullptr;
    StructureElement *other = nullptr;
    Mask *mask = nullptr;
    Script *script = nullptr;
    HGRAMMAR grammar = nullptr;
    StringFactory *factory = nullptr;
    HSTRING text = nullptr;
};

// Ties a call to the kinds that may make it. The name is the source text of the call, made by the
// macro's # operator, so a failure message shows the whole expression with its arguments and
// cannot drift from what is run.
struct Operation {
    const char *name;
    std::set<STRUCTURE_ELEMENT_TYPE> kinds; // the kinds that take it
    // The macro's lambdas capture nothing, so they reach just the element, the Arguments and
    // objects with static storage. An argument that has to be built at run time therefore needs a
    // field in Arguments.
    std::function<RC(StructureElement *, const Arguments &)> call;
};

// One row: the call's text, the kinds that take it and the call.
// clang-format off
#define OP(kinds, expression)                                                                                          \
    Operation{#expression, kinds, [](StructureElement *e, const Arguments &a) -> RC { (void)a; return expression; }}
// clang-format on

std::vector<Operation> Operations()
{
    // The sets are named because the preprocessor splits macro arguments at commas even inside
    // braces: OP({ELEMENT_OFFSET, ELEMENT_STRUCTURE_REF}, call) would arrive as three arguments
    // instead of two. The two-kind sets are for operations that work on a record or part of a
    // record shared by two kinds, so their rows skip two kinds.
    const std::set<STRUCTURE_ELEMENT_TYPE> number = {ELEMENT_NUMBER}, string = {ELEMENT_STRING},
                                           offset = {ELEMENT_OFFSET},
                                           offsetRecord = {ELEMENT_OFFSET, ELEMENT_STRUCTURE_REF},
                                           grammarRef = {ELEMENT_GRAMMAR_REF}, structureRef = {ELEMENT_STRUCTURE_REF},
                                           custom = {ELEMENT_CUSTOM}, script = {ELEMENT_SCRIPT},
                                           binary = {ELEMENT_BINARY, ELEMENT_CUSTOM}, structure = {ELEMENT_STRUCTURE};
    // Out-parameters of the queries (the answers do not matter).
    static NUMBER_TYPE sNumberType;
    // Static storage is what lets lambdas without captures name these variables, and it keeps them
    // alive when the rows are run, after Operations() has returned. Ordinary locals would not
    // compile there.
    static SIGNED_TYPE sSigned;
    static ENDIAN_TYPE sEndian;
    static NUMBER_DISPLAY_TYPE sDisplay;
    static BYTE_ALIGNMENT sAlignment;
    static Expression *sExpression;
    static int32_t sCount;
    static Mask *sMask;
    static int64_t sNumber;
    static HSTRING sText;
    static LENGTH_UNIT sUnit;
    // Many rows share this output, as they do sNumber, sText and sExpression. That works because
    // the rows run one after another and nothing reads the values back.
    static bool sFlag;
    static STRING_LENGTH_TYPE sLengthType;
    static const char *sEncoding;
    static const GROW_ARRAY64 *sDelimiter;
    static LENGTH_DATA *sLengthData;
    static HSTRUCTURE sStructure;
    static StructureElement *sElement;
    static HGRAMMAR sGrammar;
    static Script *sScript;
    static SCRIPT_LANGUAGE sLanguage;
    // As a static it starts out all zero, without an initialising call. Offset elements, the one
    // kind that the two Collect rows accept, are skipped by the test's loop, so no permitted call
    // fills it.
    static GROW_ARRAY sCollected;
    // An array rather than a string literal, so that sizeof gives exactly the 2 bytes to pass as
    // the length. A literal would count its terminating zero too and give 3.
    static const uint8_t kDelimiter[] = {0x0D, 0x0A};
    return {
        // number elements
        OP(number, StructureElementNumberQueryType(e, &sNumberType)),
        OP(number, StructureElementNumberQueryTypeDerived(e, &sFlag)),
        OP(number, StructureElementNumberQuerySigned(e, &sSigned)),
        OP(number, StructureElementNumberQuerySignedDerived(e, &sFlag)),
        OP(number, StructureElementNumberQueryEndianess(e, &sEndian)),
        OP(number, StructureElementNumberQueryEndianessDerived(e, &sFlag)),
        OP(number, StructureElementNumberQueryDisplay(e, &sDisplay)),
        OP(number, StructureElementNumberQueryDisplayDerived(e, &sFlag)),
        OP(number, StructureElementNumberQueryByteAlignment(e, &sAlignment)),
        OP(number, StructureElementNumberQueryByteAlignmentDerived(e, &sFlag)),
        OP(number, StructureElementNumberQueryValueExpression(e, &sExpression)),
        OP(number, StructureElementNumberQueryValueExpressionDerived(e, &sFlag)),
        OP(number, StructureElementNumberQueryMaskCount(e, &sCount)),
        OP(number, StructureElementNumberQueryMaskByIndex(e, 0, &sMask)),
        OP(number, StructureElementNumberQueryLength(e, &sNumber, &sText, &sExpression, &sUnit)),
        OP(number, StructureElementNumberQueryLengthDerived(e, &sFlag)),
        OP(number, StructureElementNumberQueryLengthUnit(e, &sUnit)),
        OP(number, StructureElementNumberQueryInheritedType(e, &sNumberType)),
        OP(number, StructureElementNumberQueryInheritedSigned(e, &sSigned)),
        OP(number, StructureElementNumberQueryInheritedEndianess(e, &sEndian)),
        OP(number, StructureElementNumberQueryInheritedDisplay(e, &sDisplay)),
        OP(number, StructureElementNumberQueryInheritedByteAlignment(e, &sAlignment)),
        OP(number, StructureElementNumberSetType(e, NUMBER_FLOAT)),
        OP(number, StructureElementNumberSetTypeDerived(e, true)),
        OP(number, StructureElementNumberSetSigned(e, SIGNED_TYPE_SIGNED)),
        OP(number, StructureElementNumberSetSignedDerived(e, true)),
        OP(number, StructureElementNumberSetEndianess(e, ENDIAN_LITTLE)),
        OP(number, StructureElementNumberSetEndianessDerived(e, true)),
        OP(number, StructureElementNumberSetDisplay(e, NUMBER_DISPLAY_HEX)),
        OP(number, StructureElementNumberSetDisplayDerived(e, true)),
        OP(number, StructureElementNumberSetByteAlignment(e, BYTE_ALIGNMENT_LEFT)),
        OP(number, StructureElementNumberSetValueExpression(e, a.text)),
        OP(number, StructureElementNumberSetValueExpressionDerived(e, false)),
        OP(number, StructureElementNumberAddMask(e, a.mask)),
        OP(number, StructureElementNumberDeleteMaskAtIndex(e, 0)),
        OP(number, StructureElementNumberSetLength(e, 3, nullptr, LENGTH_UNIT_BYTES)),
        OP(number, StructureElementNumberSetLengthDerived(e, true)),
        OP(number, StructureElementNumberSetLengthUnit(e, LENGTH_UNIT_BITS)),
        // string elements
        OP(string, StructureElementStringQueryType(e, &sLengthType)),
        OP(string, StructureElementStringQueryTypeDerived(e, &sFlag)),
        OP(string, StructureElementStringQueryEncoding(e, &sEncoding)),
        OP(string, StructureElementStringQueryEncodingDerived(e, &sFlag)),
        OP(string, StructureElementStringQueryDelimiter(e, &sDelimiter)),
        OP(string, StructureElementStringQueryDelimiterDerived(e, &sFlag)),
        OP(string, StructureElementStringQueryBytesPerChar(e, &sNumber)),
        OP(string, StructureElementStringQueryLength(e, &sNumber, &sText, &sExpression)),
        OP(string, StructureElementStringQueryLengthDerived(e, &sFlag)),
        OP(string, StructureElementStringSetType(e, STRING_LENGTH_PASCAL)),
        OP(string, StructureElementStringSetTypeDerived(e, true)),
        OP(string, StructureElementStringSetEncoding(e, "UTF-8")),
        OP(string, StructureElementStringSetEncodingDerived(e, true)),
        OP(string, StructureElementStringSetDelimiter(e, kDelimiter, sizeof kDelimiter)),
        OP(string, StructureElementStringSetDelimiterDerived(e, true)),
        OP(string, StructureElementStringSetLength(e, 7, nullptr)),
        OP(string, StructureElementStringSetLengthDerived(e, true)),
        OP(string, StructureElementStringSetStringFactory(e, a.factory)),
        // offset elements, and what structure references share of their record
        OP(offset, StructureElementOffsetQueryLength(e, &sNumber, &sText, &sExpression, &sUnit)),
        OP(offset, StructureElementOffsetQueryLengthDerived(e, &sFlag)),
        OP(offset, StructureElementOffsetQueryAdditional(e, &sNumber, &sText, &sUnit)),
        OP(offset, StructureElementOffsetQueryAdditionalData(e, &sLengthData, true)),
        OP(offset, StructureElementOffsetQueryAdditionalValue(e, &sExpression, &sNumber)),
        OP(offset, StructureElementOffsetQueryAdditionalDerived(e, &sFlag)),
        OP(offset, StructureElementOffsetQueryDisplay(e, &sDisplay)),
        OP(offset, StructureElementOffsetQueryDisplayDerived(e, &sFlag)),
        OP(offset, StructureElementOffsetQueryEndianess(e, &sEndian)),
        OP(offset, StructureElementOffsetQueryEndianessDerived(e, &sFlag)),
        OP(offset, StructureElementOffsetQueryFollowNullReference(e, &sFlag)),
        OP(offset, StructureElementOffsetQueryFollowNullReferenceDerived(e, &sFlag)),
        OP(offsetRecord, StructureElementOffsetQueryReferencedStructure(e, &sStructure)),
        OP(offsetRecord, StructureElementOffsetQueryReferencedStructureName(e, &sText)),
        OP(offset, StructureElementOffsetQueryRelativeTo(e, &sElement)),
        OP(offset, StructureElementOffsetQueryReferencedSizeElement(e, &sElement)),
        OP(offset, StructureElementOffsetQueryValueExpression(e, &sExpression)),
        OP(offset, StructureElementOffsetQueryValueExpressionDerived(e, &sFlag)),
        OP(offset, StructureElementOffsetQueryInheritedDisplay(e, &sDisplay)),
        OP(offset, StructureElementOffsetQueryInheritedEndianess(e, &sEndian)),
        OP(offset, StructureElementOffsetCollectSizeElements(e, &sCollected)),
        OP(offset, StructureElementOffsetCollectRelativeToElements(e, &sCollected)),
        OP(offset, StructureElementOffsetSetLength(e, 2, nullptr, LENGTH_UNIT_BYTES)),
        OP(offset, StructureElementOffsetSetLengthDerived(e, true)),
        OP(offset, StructureElementOffsetSetAdditional(e, 5, nullptr, LENGTH_UNIT_BYTES)),
        OP(offset, StructureElementOffsetSetAdditionalDerived(e, false)),
        OP(offset, StructureElementOffsetSetDisplay(e, NUMBER_DISPLAY_OCTAL)),
        OP(offset, StructureElementOffsetSetDisplayDerived(e, true)),
        OP(offset, StructureElementOffsetSetEndianess(e, ENDIAN_LITTLE)),
        OP(offset, StructureElementOffsetSetEndianessDerived(e, true)),
        OP(offset, StructureElementOffsetSetFollowNullReference(e, false)),
        OP(offsetRecord, StructureElementOffsetSetReferencedStructure(e, a.target)),
        OP(offsetRecord, StructureElementOffsetSetReferencedStructureName(e, a.text)),
        OP(offsetRecord, StructureElementOffsetDropReferencedStructure(e)),
        OP(offsetRecord, StructureElementOffsetResolveReferencedStructure(e, a.text, &sFlag)),
        OP(offset, StructureElementOffsetSetReferencedSizeElement(e, a.other)),
        OP(offset, StructureElementOffsetSetRelativeTo(e, a.other)),
        OP(offset, StructureElementOffsetSetValueExpression(e, a.text)),
        OP(offset, StructureElementOffsetSetValueExpressionDerived(e, true)),
        // structure-reference elements
        OP(structureRef, StructureElementStructureRefQueryStructure(e, &sStructure)),
        OP(structureRef, StructureElementStructureRefQueryStructureName(e, &sText)),
        OP(structureRef, StructureElementStructureRefSetStructure(e, a.target)),
        OP(structureRef, StructureElementStructureRefSetStructureName(e, a.text)),
        // grammar-reference elements
        OP(grammarRef, StructureElementGrammarRefQueryFileName(e, &sText)),
        OP(grammarRef, StructureElementGrammarRefQueryUTI(e, &sText)),
        OP(grammarRef, StructureElementGrammarRefQueryFileExtension(e, &sText)),
        OP(grammarRef, StructureElementGrammarRefSetFileName(e, a.text)),
        OP(grammarRef, StructureElementGrammarRefSetUTI(e, a.text)),
        OP(grammarRef, StructureElementGrammarRefSetFileExtension(e, a.text)),
        OP(grammarRef, StructureElementGrammarRefQueryReferencedGrammar(e, &sGrammar)),
        OP(grammarRef, StructureElementGrammarRefHoldGrammar(e, a.grammar)),
        OP(grammarRef, StructureElementGrammarRefQueryHeldGrammar(e, &sGrammar)),
        // custom elements
        OP(custom, StructureElementCustomQueryScript(e, &sScript)),
        OP(custom, StructureElementCustomSetScript(e, a.script)),
        // script elements
        OP(script, StructureElementScriptQueryScript(e, &sScript)),
        OP(script, StructureElementScriptQueryScriptDerived(e, &sFlag)),
        OP(script, StructureElementScriptQueryLanguage(e, &sLanguage)),
        OP(script, StructureElementScriptQuerySource(e, &sText)),
        OP(script, StructureElementScriptSetScript(e, a.script)),
        OP(script, StructureElementScriptSetLanguage(e, SCRIPT_LANGUAGE_PYTHON)),
        // binary elements (custom elements share their length pages)
        OP(binary, StructureElementBinaryQueryLengthDerived(e, &sFlag)),
        OP(binary, StructureElementBinarySetLength(e, 9, nullptr, LENGTH_UNIT_BYTES)),
        OP(binary, StructureElementBinarySetLengthDerived(e, true)),
        // structure elements
        OP(structure, StructureElementStructureSetStructure(e, a.target)),
    };
}

} // namespace

// Runs each row on a new element of each kind outside the row's set and checks the return code,
// the bytes of the kind area and the number of notices. Out of the 9 kinds, a row for one kind
// gives 8 such pairs and a row for two kinds gives 7.
TEST(KindChecks, EveryKindOperationRefusesAnElementOfAnotherKindAndChangesNothing)
{
    MappingFixture f;
    // A real structure, named and placed in the fixture's grammar, so that the structure rows get
    // a usable target. With a null target a refusal could come from the argument and would say
    // nothing about the element's kind.
    HSTRUCTURE target = nullptr;
    ASSERT_EQ(StructureCreate(&target, f.grammar), RC_SUCCESS);
    Text targetName("Target");
    ASSERT_EQ(StructureSetName(target, targetName), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(f.grammar, target), RC_SUCCESS);
    HGRAMMAR otherGrammar = nullptr;
    ASSERT_EQ(GrammarCreate(&otherGrammar, nullptr), RC_SUCCESS);
    Arguments a;
    a.target = target;
    a.other = f.add(ELEMENT_NUMBER, "size");
    ASSERT_EQ(MaskCreate(&a.mask), RC_SUCCESS);
    ASSERT_EQ(ScriptCreate(&a.script), RC_SUCCESS);
    a.grammar = otherGrammar;
    ASSERT_EQ(GrammarQueryStringFactory(f.grammar, &a.factory), RC_SUCCESS);
    // The same name as the structure added above, so the rows that set or resolve a reference by
    // name are given one that exists in the grammar. It is a named variable and not a temporary
    // because a.text is used until the loop ends.
    Text text("Target");
    a.text = text;

    const std::vector<Operation> operations = Operations();
    int refusals = 0;
    for (const Operation &operation : operations) {
        for (STRUCTURE_ELEMENT_TYPE kind : kAllKinds) {
            // Calls on a kind that accepts the operation are left out: they may change the element
            // and announce it, which is the opposite of what the checks below expect.
            if (operation.kinds.count(kind))
                continue;
            // An element as the grammar editor has it: with its kind's
            // defaults, in a structure, with a change callback.
            StructureElement *element = f.add(kind, "e");
            // Stops the test here, because the calls below use the element without a check of
            // their own. One element per pair also keeps the results apart: a record damaged by
            // one operation is not what the next one starts from.
            ASSERT_NE(element, nullptr);
            ASSERT_EQ(StructureElementSetClient(element, nullptr, nullptr, CountNotice), RC_SUCCESS);
            // A byte copy of the whole area, whichever record it holds, so one comparison serves
            // all kinds. Pointers inside it are compared as addresses, not by what they point to.
            // Padding causes no false difference, because the copy is compared with the same
            // storage it was taken from.
            ELEMENT_KIND_AREA before;
            std::memcpy(&before, StructureElementQueryKindArea(element), sizeof before);
            // Reset as the last step before the call, so that notices from setting up the element,
            // if there are any, are not charged to the operation.
            g_notices = 0;
            // EXPECT instead of ASSERT lets the loop go on, so one run lists each operation and
            // kind that fails. The byte comparison is needed even when the code is right, as an
            // operation could write first and refuse afterwards.
            EXPECT_EQ(operation.call(element, a), RC_INVALID_CONTEXT)
                << operation.name << " on a kind " << kind << " element";
            EXPECT_EQ(std::memcmp(&before, StructureElementQueryKindArea(element), sizeof before), 0)
                << operation.name << " changed a kind " << kind << " element";
            EXPECT_EQ(g_notices, 0) << operation.name << " announced a change of a kind " << kind << " element";
            // Takes the callback off again, because the element is not destroyed here and nothing
            // that happens to it after this pass, its teardown included, is meant to be counted.
            StructureElementSetClient(element, nullptr, nullptr, nullptr);
            refusals++;
        }
    }
    // Guards against a loop that tests little, for instance after rows were lost or kind sets grew
    // too wide. At 8 pairs for a one-kind row, passing 800 takes a little over a hundred rows.
    EXPECT_GT(refusals, 800);
    // The rows use these objects to the end of the loop, so they are destroyed after it. The
    // string factory is not among them because it was queried from the grammar, not created here.
    MaskDestroy(a.mask);
    ScriptDestroy(a.script);
    GrammarDestroy(otherGrammar);
    StructureDestroy(target);
}

TEST(KindChecks, AParentOfAnotherKindHandsDownNothing)
{
    MappingFixture f;
    // A string parent with its own length type, a number whose kind came from
    // converting the string's derived element: the number's signedness is the
    // structure's default, not the string's length type read as a number
    // attribute.
    StructureElement *parent = f.add(ELEMENT_STRING, "p");
    // Stores a value in the parent's string record. Without one, a query that wrongly read this
    // record as number attributes might find nothing there and the mistake would pass unnoticed.
    ASSERT_EQ(StructureElementStringSetType(parent, STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);
    StructureElement *child = nullptr;
    ASSERT_EQ(StructureElementCreateDerivedSimple(&child, parent), RC_SUCCESS);
    // The child is derived from the parent first and changes its kind afterwards, while the parent
    // link stays. This order gives the mixed pair the test needs, a number below a string.
    ASSERT_EQ(StructureElementSetType(child, ELEMENT_NUMBER), RC_SUCCESS);
    SIGNED_TYPE signedType = static_cast<SIGNED_TYPE>(0);
    ASSERT_EQ(StructureElementNumberQuerySigned(child, &signedType), RC_SUCCESS);
    EXPECT_EQ(signedType, SIGNED_TYPE_UNSIGNED);
    // The query above could be answered by a value stored in the child itself, so the inherited
    // value is asked for separately.
    ASSERT_EQ(StructureElementNumberQueryInheritedSigned(child, &signedType), RC_SUCCESS);
    EXPECT_EQ(signedType, SIGNED_TYPE_UNSIGNED);

    // The other way round: a number parent with a byte alignment, a string
    // child: its encoding is the default one, not number fields read as a
    // pointer.
    StructureElement *number = f.add(ELEMENT_NUMBER, "n");
    ASSERT_EQ(StructureElementNumberSetByteAlignment(number, BYTE_ALIGNMENT_RIGHT), RC_SUCCESS);
    StructureElement *text = nullptr;
    ASSERT_EQ(StructureElementCreateDerivedSimple(&text, number), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetType(text, ELEMENT_STRING), RC_SUCCESS);
    const char *encoding = nullptr;
    ASSERT_EQ(StructureElementStringQueryEncoding(text, &encoding), RC_SUCCESS);
    ASSERT_NE(encoding, nullptr);
    const char *standard = nullptr;
    // The expected text comes from the library's own name lookup, called without a factory, so the
    // test does not depend on how the standard name is spelled. EXPECT_STREQ then compares
    // characters, so the two pointers may differ.
    ASSERT_EQ(StringFactoryQueryStandardName(nullptr, &standard, "ISO-8859-1"), RC_SUCCESS);
    EXPECT_STREQ(encoding, standard);
    // These two were not made by f.add, so the test destroys them itself, before f goes out of
    // scope at the closing brace.
    StructureElementDestroy(text);
    StructureElementDestroy(child);
}

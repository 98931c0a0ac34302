// Helpers shared by the files of the grammar model.
#include "grammarmodel.h"

#include "qorstring.h"

const RGBCOLOR GrammarModelWhite = {1.0f, 1.0f, 1.0f};
const RGBCOLOR GrammarModelBlack = {0.0f, 0.0f, 0.0f};

bool NameLess::operator()(HSTRING a, HSTRING b) const
{
    // StringCompare is positive when a sorts before b.
    return StringCompareLocking(a, b) > 0;
}

bool ColorEqual(const RGBCOLOR *a, const RGBCOLOR *b)
{
    return a->red == b->red && a->green == b->green && a->blue == b->blue;
}

int RGBColorCompareValues(const RGBCOLOR *a, const RGBCOLOR *b)
{
    // Red decides first, then green, then blue: {0.2, 0.9, 0} gives -1 against {0.5, 0, 0},
    // because red differs and the rest is not looked at.
    if (a->red != b->red)
        return a->red < b->red ? -1 : 1;
    if (a->green != b->green)
        return a->green < b->green ? -1 : 1;
    if (a->blue != b->blue)
        return a->blue < b->blue ? -1 : 1;
    return 0;
}

void ReleaseText(HSTRING *text)
{
    if (*text == nullptr)
        return;
    if (StringDestroy(*text) != RC_SUCCESS)
        REPORT_DESTROY("string", "StringDestroy");
    *text = nullptr;
}

void ReleaseExpression(Expression **expression)
{
    if (*expression == nullptr)
        return;
    if (ExpressionDestroy(*expression) != RC_SUCCESS)
        REPORT_DESTROY("expression", "ExpressionDestroy");
    *expression = nullptr;
}

RC CopyText(HSTRING *copy, HSTRING source)
{
    *copy = nullptr;
    if (source == nullptr)
        return RC_SUCCESS;
    RC rc = StringCreateCopy(copy, source);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        *copy = nullptr;
    }
    return rc;
}

const char *TextForMessage(HSTRING text)
{
    if (text == nullptr)
        return "";
    const char *utf8 = StringGetUTF8String(text);
    return utf8 ? utf8 : "";
}

bool LengthTextIsDigits(HSTRING text, int64_t *constant)
{
    const char *utf8 = text ? StringGetUTF8String(text) : nullptr;
    if (!utf8 || *utf8 == '\0')
        return false;
    int64_t value = 0;
    size_t count = 0;
    for (const char *p = utf8; *p; ++p, ++count) {
        // A sign, a space or a point refuses the text, and so does a sixteenth digit. Fifteen
        // digits stay below 2^53, so a double holds them exactly. For "120" the value goes 1, 12,
        // 120; on refusal *constant is left as it was.
        if (*p < '0' || *p > '9' || count == 15)
            return false;
        value = value * 10 + (*p - '0');
    }
    *constant = value;
    return true;
}

RC ParseLengthText(Expression **expression, LogSrc *logSrc, HSTRING text, VALUE_TYPE type, bool *computedWhenUsed,
                   int64_t *constant)
{
    RC rc;
    *computedWhenUsed = false;
    *constant = 0;
    // Plain digits need no expression, so one kept from an earlier text is released: otherwise the
    // field would still hold the old formula beside the new constant.
    if (LengthTextIsDigits(text, constant)) {
        ReleaseExpression(expression);
        return RC_SUCCESS;
    }
    if (*expression == nullptr) {
        rc = ExpressionCreate(expression, logSrc);
        if (rc != RC_SUCCESS) {
            *expression = nullptr;
            return FAIL(rc);
        }
    }
    rc = ExpressionParse(*expression, text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = ExpressionQueryHasVariables(*expression, computedWhenUsed);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (*computedWhenUsed)
        return RC_SUCCESS;
    Value *value = nullptr;
    rc = ValueCreate(&value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // No variables are left at this point, so the expression is evaluated without a context. The
    // value is destroyed before rc is judged, which covers success and failure alike.
    rc = ExpressionEvaluate(*expression, nullptr, nullptr, nullptr, value, type);
    if (rc == RC_SUCCESS)
        rc = ValueQueryNumberSigned(value, constant);
    if (ValueDestroy(value) != RC_SUCCESS)
        REPORT_DESTROY("value", "ValueDestroy");
    // Running out of memory says nothing about the text, so it is returned as a failure. Other
    // errors belong to the constant itself and are put off until it is used.
    if (rc == RC_OUT_OF_MEMORY || rc == RC_EXPR_MEMORY_ALLOCATION_FAILED)
        return FAIL(rc);
    if (rc != RC_SUCCESS) {
        // A constant that cannot be computed (a division by zero) is kept as
        // it is written: it fails where it is used, as any length that cannot
        // be computed does, and the grammar it stands in still reads.
        *constant = 0;
        *computedWhenUsed = true;
        return RC_SUCCESS;
    }
    // The number now stands for the text. A caller can tell the cases apart by *expression: null
    // for a constant, kept when *computedWhenUsed is true.
    ReleaseExpression(expression);
    return RC_SUCCESS;
}

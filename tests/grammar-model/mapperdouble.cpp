/*
 * Answers the mapper queries of element reads from a plain struct instead of a mapping engine.
 * MapperDouble fills that struct in Finish with a view over its bytes, a scratch value and the log
 * source of its LogCapture, and the weak functions hand these out. Expressions are evaluated for
 * real, but their variables share one number and the result lands in the scratch value. Messages
 * logged on the way end up as text in LogCapture.
 */
#include "mapperdouble.h"

#include "expression.h"
#include "gio.h"
#include "grammartest.h"
#include "qorstring.h"

#include <gtest/gtest.h>

namespace {

// The name is ignored and reported as found. The number is read through the pointer at evaluation
// time, so a test can change variableValue between two reads.
RC AnswerEveryVariable(Expression *, HSTRING, Value *value, void *context, bool *found)
{
    *found = true;
    return ValueSetNumberSigned(value, *static_cast<int64_t *>(context));
}

} // namespace

// The mapper queries the element kinds use, answered from the double.
__attribute__((weak)) RC StructureMapperQueryCurrentByteView(StructureMapper *mapper, ByteView **view)
{
    if (mapper == nullptr || view == nullptr)
        return RC_INVALID_PARAMETER;
    *view = mapper->view;
    return RC_SUCCESS;
}

__attribute__((weak)) RC StructureMapperQueryCurrentLogSrc(StructureMapper *mapper, LogSrc **logSrc)
{
    if (mapper == nullptr || logSrc == nullptr)
        return RC_INVALID_PARAMETER;
    *logSrc = mapper->logSrc;
    return RC_SUCCESS;
}

__attribute__((weak)) RC StructureMapperQueryScratchValue(StructureMapper *mapper, Value **value)
{
    if (mapper == nullptr || value == nullptr)
        return RC_INVALID_PARAMETER;
    *value = mapper->scratch;
    return RC_SUCCESS;
}

__attribute__((weak)) RC StructureMapperQueryEffectiveEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness)
{
    if (mapper == nullptr || endianness == nullptr)
        return RC_INVALID_PARAMETER;
    *endianness = ENDIAN_BIG;
    return RC_SUCCESS;
}

__attribute__((weak)) RC StructureMapperEvaluateExpression(Expression *expression, const char *const *, LENGTH_VARIABLE *,
                                                         StructureMapper *mapper, VALUE_TYPE type)
{
    if (expression == nullptr || mapper == nullptr)
        return RC_INVALID_PARAMETER;
    // The result is left in the scratch value, where StructureMapperQueryScratchValue finds it;
    // the next evaluation writes to the same value.
    return ExpressionEvaluate(expression, mapper->logSrc, AnswerEveryVariable, &mapper->variableValue,
                              mapper->scratch, type);
}

namespace grammartest {

namespace {

RC KeepMessage(void *context, const LOG_POS *, const char *module, const char *text, LOG_SEVERITY severity,
               int number, bool highlight)
{
    // Module BIN, number 1 and severity 6 with highlight give "BIN/1/6/h: " and the text. The log
    // position is dropped.
    static_cast<LogCapture *>(context)->messages.push_back(std::string(module) + "/" + std::to_string(number) + "/" +
                                                           std::to_string(severity) + (highlight ? "/h" : "") +
                                                           ": " + text);
    return RC_SUCCESS;
}

// The context is the LogCapture given to LogDestCreate, not a copy, so KeepMessage appends
// straight to its messages.
RC CreateContext(void **context, void *argument)
{
    *context = argument;
    return RC_SUCCESS;
}

// The table is positional: a function must stay in the slot the log library calls it from.
const LOGDEST_FUNCTIONS CaptureFunctions = {CreateContext, nullptr, KeepMessage, nullptr,
                                            nullptr,       nullptr, nullptr,     nullptr};

} // namespace

LogCapture::LogCapture()
{
    LogDest *destination = nullptr;
    EXPECT_EQ(LogCreate(&log), RC_SUCCESS);
    EXPECT_EQ(LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES), RC_SUCCESS);
    EXPECT_EQ(LogDestCreate(&destination, 0, &CaptureFunctions, this), RC_SUCCESS);
    EXPECT_EQ(LogAttachDest(log, destination), RC_SUCCESS);
    // The log holds the destination once it is attached, so only the constructor's own hold ends
    // here.
    LogDestDestroy(destination);
    EXPECT_EQ(LogSrcCreate(&source), RC_SUCCESS);
    EXPECT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
}

LogCapture::~LogCapture()
{
    LogSrcDestroy(source);
    LogDestroy(log);
}

MapperDouble::MapperDouble(const std::string &bytes)
{
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    Finish();
}

MapperDouble::MapperDouble(const char *path, bool)
{
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_READ, path), RC_SUCCESS);
    ByteStorage *storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    GioDestroy(stream);
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ByteStorageDestroy(storage);
    Finish();
}

void MapperDouble::Finish()
{
    EXPECT_EQ(ByteViewCreate(&mapper.view, array), RC_SUCCESS);
    EXPECT_EQ(ValueCreate(&mapper.scratch), RC_SUCCESS);
    // The source is borrowed. The log member is built before the constructor body runs and
    // destroyed after the destructor body, so the pointer stays valid for the life of the mapper
    // struct.
    mapper.logSrc = log.source;
}

MapperDouble::~MapperDouble()
{
    ValueDestroy(mapper.scratch);
    // The view reads from the array and therefore goes before it.
    ByteViewDestroy(mapper.view);
    ByteArrayDestroy(array);
}

} // namespace grammartest

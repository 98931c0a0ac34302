// The mapping dump: the results as indented UTF-8 text while a mapper maps.
#include "mappingdump.h"

#include "resultstext.h"
#include "trace.h"

#include <string>

RC MappingDumpResult(HPARSINGRESULT result, void *context)
{
    MAPPING_DUMP_CONTEXT *dump = static_cast<MAPPING_DUMP_CONTEXT *>(context);
    if (!dump || !dump->stream)
        return FAIL(RC_INVALID_PARAMETER);
    std::string text;
    RC rc = ResultsTextWriteResult(result, &ResultsTextDumpStyle, &text, &dump->level);
    // What was put together is written even after a failure, so the braces
    // stay balanced.
    RC written = ResultsTextFlush(dump->stream, &text);
    if (!rc)
        rc = written;
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

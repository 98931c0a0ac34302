// Tokenizer: splits a core string at delimiter bytes; never yields an empty
// token.
#ifndef TRELLAN_STRTOK_H
#define TRELLAN_STRTOK_H

#include "qorstring.h"
#include "qortypes.h"

struct _Tokenizer;
typedef struct _Tokenizer Tokenizer;

RC TokenizerCreate(Tokenizer **tokenizer, HSTRING text, const char *delimiters);
// The next token, or null when none is left.  The string belongs to the
// tokenizer and changes with the next query: copy it to keep it.
RC TokenizerQueryNextToken(Tokenizer *tokenizer, HSTRING *token);
RC TokenizerDestroy(Tokenizer *tokenizer);

#endif

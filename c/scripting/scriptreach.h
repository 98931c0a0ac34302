// Whether every run of a script reads and changes nothing beyond itself, as
// each language tells it from the script's text.
#ifndef TRELLAN_SCRIPTREACH_H
#define TRELLAN_SCRIPTREACH_H

#include <cstddef>
#include <cstdint>

// Lua: compiled in a state of its own and read from its bytecode
// (luachunkreach.cpp).
bool LuaTextStaysAlone(const char *text, size_t length);
// Python: what was learnt when an engine compiled the text (pythonreach.cpp);
// false until one has.
bool PythonTextStaysAlone(const char *text, size_t length);
// A binary template: what was learnt when an engine ran the text
// (templatereach.cpp); false until one has.
bool TemplateTextStaysAlone(const char *text, size_t length);
// Whether the text itself, before the C preprocessor, may stay alone: only
// then is its verdict worth learning.
bool TemplateTextMayStayAlone(const char *text, size_t length);
bool TemplateVerdictKnown(const char *text, size_t length);
// Learns the verdict of a text from what the preprocessor made of it (none:
// the preprocessor refused it).
void TemplateNoteVerdict(const char *text, size_t length, const char *preprocessed, size_t preprocessedLength);

// The verdicts learnt by text, a store for each language that learns them
// as an engine runs: kept for the mapper, which asks without entering the
// interpreter.  What the store cannot hold is not known, so not alone.
enum class LearntVerdicts { Python, Template };
bool ScriptVerdictKnown(LearntVerdicts store, const char *text, size_t length);
// Whether the text was learnt alone; false when it was not learnt.
bool ScriptVerdictAlone(LearntVerdicts store, const char *text, size_t length);
// Keeps a text's first verdict and counts it as learnt.
void ScriptNoteVerdict(LearntVerdicts store, const char *text, size_t length, bool alone);

// Counts the verdicts learnt since the start: what was taken as reaching out
// for want of one is asked again once this changes.
void ScriptNoteVerdictLearnt(void);
uint64_t ScriptVerdictsLearnt(void);

#endif

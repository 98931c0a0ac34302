# Writes the shadow module that SWIG generated (INPUT) as a C++ source
# (OUTPUT) defining OstrixPythonShadowSource, so that the program runs the
# module from its own text and never looks for it in a folder.
file(READ ${INPUT} source)
set(delimiter "ostrix_shadow")
string(FIND "${source}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "The shadow module contains the raw string's delimiter")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\nextern const char OstrixPythonShadowSource[];\nconst char OstrixPythonShadowSource[] = R\"${delimiter}(${source})${delimiter}\";\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})

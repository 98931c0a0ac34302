// The class names through which the script engines hand core objects to
// scripts, in table order.  "StructureElement" is another name of Element;
// Log, LogDest, StringFactory and QorString are never handed over this way.

%header %{
static const struct {
    const char *name;
    swig_type_info **type;
} OstrixScriptClasses[] = {
    {"ByteArray", &SWIGTYPE_p_ByteArray},
    {"ByteView", &SWIGTYPE_p_ByteView},
    {"GrammarManager", &SWIGTYPE_p_GrammarManager},
    {"Grammar", &SWIGTYPE_p_Grammar},
    {"LogSrc", &SWIGTYPE_p_LogSrc},
    {"Mask", &SWIGTYPE_p_Mask},
    {"Results", &SWIGTYPE_p_Results},
    {"Result", &SWIGTYPE_p_Result},
    {"Structure", &SWIGTYPE_p_Structure},
    {"Ostrix", &SWIGTYPE_p_Ostrix},
    {"Element", &SWIGTYPE_p_Element},
    {"StructureElement", &SWIGTYPE_p_Element},
    {"StructureMapper", &SWIGTYPE_p_StructureMapper},
    {"Value", &SWIGTYPE_p_Value},
};

// The type record of the first entry whose name equals the text byte for
// byte; none for any other text.
static swig_type_info *OstrixQueryScriptClass(const char *name)
{
    if (!name)
        return NULL;
    for (size_t i = 0; i < sizeof OstrixScriptClasses / sizeof OstrixScriptClasses[0]; i++)
        if (strcmp(OstrixScriptClasses[i].name, name) == 0)
            return *OstrixScriptClasses[i].type;
    return NULL;
}
%}

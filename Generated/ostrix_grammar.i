// The grammar model's classes: Value, Mask, GrammarManager and Grammar.
// A text argument becomes a temporary core string; a text result is the
// UTF-8 text of the core's own string, nil / None when there is none.

// --------------------------------------------------------------- Value
%extend Value {
    Value() {
        Value *value = NULL;
        OstrixCheck(ValueCreate(&value), "ValueCreate");
        return value;
    }
    ~Value() {
        ValueDestroy(self);
    }
    const char *getName() {
        HSTRING name = NULL;
        OstrixCheck(ValueQueryName(self, &name), "ValueQueryName");
        return OstrixText(name);
    }
    void setName(const char *name) {
        HSTRING string = name ? OstrixNewString(name) : NULL;
        OstrixCheck(ValueSetName(self, string), "ValueSetName");
        OstrixReleaseString(string);
    }
    int getType() {
        VALUE_TYPE type = (VALUE_TYPE)0;
        OstrixCheck(ValueQueryType(self, &type), "ValueQueryType");
        return (int)type;
    }
    unsigned long long getUnsigned() {
        uint64_t number = 0;
        OstrixCheck(ValueQueryNumberUnsigned(self, &number), "ValueQueryNumberUnsigned");
        return number;
    }
    unsigned long long getUnsignedNumber() {
        uint64_t number = 0;
        OstrixCheck(ValueQueryNumberUnsigned(self, &number), "ValueQueryNumberUnsigned");
        return number;
    }
    void setUnsigned(unsigned long long number) {
        OstrixCheck(ValueSetNumberUnsigned(self, number), "ValueSetNumberUnsigned");
    }
    long long getSigned() {
        int64_t number = 0;
        OstrixCheck(ValueQueryNumberSigned(self, &number), "ValueQueryNumberSigned");
        return number;
    }
    void setSigned(long long number) {
        OstrixCheck(ValueSetNumberSigned(self, number), "ValueSetNumberSigned");
    }
    double getFloat() {
        double number = 0;
        OstrixCheck(ValueQueryNumberFloat(self, &number), "ValueQueryNumberFloat");
        return number;
    }
    void setFloat(double number) {
        OstrixCheck(ValueSetNumberFloat(self, number), "ValueSetNumberFloat");
    }
    const char *getString() {
        HSTRING text = NULL;
        OstrixCheck(ValueQueryString(self, &text), "ValueQueryString");
        return OstrixText(text);
    }
    // The value keeps the new core string.
    void setString(const char *string) {
        OstrixCheck(ValueSetStringRef(self, OstrixNewString(string)), "ValueSetStringRef");
    }
}
OSTRIX_DUMMY(Value)

// ---------------------------------------------------------------- Mask
%extend Mask {
    Mask() {
        Mask *mask = NULL;
        OstrixCheck(MaskCreate(&mask), "MaskCreate");
        return mask;
    }
    ~Mask() {
        MaskDestroy(self);
    }
    const char *getName() {
        HSTRING name = NULL;
        OstrixCheck(MaskQueryName(self, &name), "MaskQueryName");
        return OstrixText(name);
    }
    const char *getDescription() {
        HSTRING description = NULL;
        OstrixCheck(MaskQueryDescription(self, &description), "MaskQueryDescription");
        return OstrixText(description);
    }
    unsigned long long getValue() {
        uint64_t bits = 0;
        OstrixCheck(MaskQueryValue(self, &bits), "MaskQueryValue");
        return bits;
    }
}
OSTRIX_DUMMY(Mask)

// ------------------------------------------------------ GrammarManager
// A registry and the grammars made with it hold each other.  A registry that a
// script made is reached only through the script's own object of it (the class
// has no methods), so when that object goes its grammars are unregistered
// first: each then lasts as long as a script object still holds it, and takes
// the registry with it.  Registries handed to a script (the program's own)
// keep their grammars.  (The helpers are in ostrix_common.i: the classes'
// wrappers come before this file.)
%extend GrammarManager {
    GrammarManager() {
        GrammarManager *manager = NULL;
        RC rc = GrammarMgrCreate(&manager);
        OstrixCheck(rc, "GrammarMgrCreate");
        if (rc == RC_SUCCESS)
            OstrixKeepScriptRegistry(manager);
        return manager;
    }
    ~GrammarManager() {
        if (OstrixForgetScriptRegistry(self)) {
            OstrixUnregisterGrammars(self);
            GrammarMgrDestroy(self);
        }
        GrammarMgrDestroy(self);
    }
}
OSTRIX_DUMMY(GrammarManager)

// ------------------------------------------------------------- Grammar
// A grammar text setter and getter pair over one core text field.
%define OSTRIX_GRAMMAR_TEXT(GETTER, SETTER, ARGUMENT, QUERY, SET)
    const char *GETTER() {
        HSTRING text = NULL;
        OstrixCheck(QUERY(self, &text), #QUERY);
        return OstrixText(text);
    }
    void SETTER(const char *ARGUMENT) {
        HSTRING string = ARGUMENT ? OstrixNewString(ARGUMENT) : NULL;
        OstrixCheck(SET(self, string), #SET);
        OstrixReleaseString(string);
    }
%enddef

%extend Grammar {
    Grammar(GrammarManager *pGrammarManager) {
        Grammar *grammar = NULL;
        OstrixCheck(GrammarCreate(&grammar, pGrammarManager), "GrammarCreate");
        return grammar;
    }
    ~Grammar() {
        GrammarDestroy(self);
    }
    OSTRIX_GRAMMAR_TEXT(getDescription, setDescription, pszDescription, GrammarQueryDescription,
                        GrammarSetDescription)
    void addStructure(Structure *structure) {
        OstrixCheck(GrammarAddNode(self, structure), "GrammarAddNode");
    }
    void insertStructureAtIndex(Structure *structure, int index) {
        OstrixCheck(GrammarInsertNodeAtIndex(self, structure, index), "GrammarInsertNodeAtIndex");
    }
    void deleteStructureAtIndex(int index) {
        OstrixCheck(GrammarDeleteNodeAtIndex(self, index), "GrammarDeleteNodeAtIndex");
    }
    Structure *getRootNode() {
        HSTRUCTURE root = NULL;
        OstrixCheck(GrammarQueryRootNode(self, &root), "GrammarQueryRootNode");
        return root;
    }
    void setStartStructure(Structure *startStructure) {
        OstrixCheck(GrammarSetStartNode(self, startStructure), "GrammarSetStartNode");
    }
    Structure *getStructureByName(const char *pszName) {
        HSTRUCTURE structure = NULL;
        HSTRING name = pszName ? OstrixNewString(pszName) : NULL;
        bool found = false;
        OstrixCheck(GrammarQueryNodeByName(self, name, &structure, &found), "GrammarQueryNodeByName");
        OstrixReleaseString(name);
        return found ? structure : NULL;
    }
    Structure *getStructureByIndex(int index) {
        HSTRUCTURE structure = NULL;
        OstrixCheck(GrammarQueryNodeByIndex(self, index, &structure), "GrammarQueryNodeByIndex");
        return structure;
    }
    int getStructureCount() {
        int32_t count = 0;
        OstrixCheck(GrammarQueryNodeCount(self, &count), "GrammarQueryNodeCount");
        return count;
    }
    OSTRIX_GRAMMAR_TEXT(getName, setName, pszName, GrammarQueryName, GrammarSetName)
    OSTRIX_GRAMMAR_TEXT(getUTI, setUTI, pszUTI, GrammarQueryUTI, GrammarSetUTI)
    OSTRIX_GRAMMAR_TEXT(getFileExtension, setFileExtension, pszFileExtension, GrammarQueryFileExtension,
                        GrammarSetFileExtension)
    void readFromFile(const char *pszFile) {
        HSTRING path = OstrixNewString(pszFile);
        char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
        OstrixCheck(GrammarReadFromFile(self, version, path, NULL, NULL, false), "GrammarReadFromFile");
        OstrixReleaseString(path);
    }
    // Saved as the program saves files (fileutil.h); a grammar not written
    // raises in every language.
    void writeToFile(const char *pszFile) {
        HSTRING path = OstrixNewString(pszFile);
        RC rc = GrammarWriteToFile(self, "1.12", path, true);
        OstrixReleaseString(path);
        if (rc != 0)
            OstrixFail(rc, "GrammarWriteToFile", pszFile ? pszFile : "no file");
    }
}
OSTRIX_DUMMY(Grammar)

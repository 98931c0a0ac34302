// The mapping classes: Structure, Element, Results, Result and
// StructureMapper.  Scripts meet them as borrowing objects (the engines'
// globals "currentStructure", "currentElement", "currentMapper"); owning ones
// are released with the core's Destroy operations.

%extend Structure {
    ~Structure() {
        StructureDestroy(self);
    }
}
OSTRIX_DUMMY(Structure)

// The number kind and string length kind constants of elements: fields of the
// class table, and of the module with the prefix "Element_".
%extend Element {
    static const int NUMBER_INTEGER = 1;
    static const int NUMBER_FLOAT = 2;
    static const int STRING_LENGTH_FIXED = 1;
    static const int STRING_LENGTH_ZERO_TERMINATED = 2;
    static const int STRING_LENGTH_PASCAL = 3;
    static const int STRING_LENGTH_DELIMITER_TERMINATED = 4;
    ~Element() {
        StructureElementDestroy(self);
    }
}
OSTRIX_DUMMY(Element)

%extend Results {
    ~Results() {
        ResultsDestroy(self);
    }
}
OSTRIX_DUMMY(Results)

%extend Result {
    ~Result() {
        ResultDestroy(self);
    }
}
OSTRIX_DUMMY(Result)

%extend StructureMapper {
    ~StructureMapper() {
        StructureMapperDestroy(self);
    }
}
OSTRIX_DUMMY(StructureMapper)

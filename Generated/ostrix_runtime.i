// The runtime classes: logging (Log, LogSrc, LogDest), core strings
// (StringFactory, QorString), bytes (ByteArray, ByteView) and the binding's
// own record Ostrix.  Positions and lengths count bytes, except in the
// methods whose names end in Bits.

// ---------------------------------------------------------------- Log
%extend Log {
    Log() {
        Log *log = NULL;
        RC rc = LogCreate(&log);
        OstrixCheck(rc, "LogCreate");
        if (rc == 0)
            OstrixCheck(LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES), "LogSetSeverityMask");
        return log;
    }
    ~Log() {
        LogDestroy(self);
    }
    void attachSource(LogSrc *source) {
        OstrixCheck(LogAttachSrc(self, source), "LogAttachSrc");
    }
    void attachDestination(LogDest *destination) {
        OstrixCheck(LogAttachDest(self, destination), "LogAttachDest");
    }
}
OSTRIX_DUMMY(Log)

// ------------------------------------------------------------- LogSrc
// The script's text is delivered as it stands: it is never a format.
%define OSTRIX_LOG_MESSAGE(METHOD, FLAGS)
    void METHOD(const char *category, int number, LOG_SEVERITY severity, const char *text) {
        OstrixCheck(LogSrcMessage(self, FLAGS, NULL, category ? category : "(null)", number, severity, "%s",
                                  text ? text : "(null)"),
                    "LogSrcMessage");
    }
%enddef

%extend LogSrc {
    LogSrc() {
        LogSrc *source = NULL;
        OstrixCheck(LogSrcCreate(&source), "LogSrcCreate");
        return source;
    }
    ~LogSrc() {
        LogSrcDestroy(self);
    }
    OSTRIX_LOG_MESSAGE(logMessage, 0)
    OSTRIX_LOG_MESSAGE(logMessageForced, LOG_FLAG_FORCED)
    OSTRIX_LOG_MESSAGE(logMessageHighlight, LOG_FLAG_FORCED | LOG_FLAG_HIGHLIGHT)
}
OSTRIX_DUMMY(LogSrc)

// ------------------------------------------------------------ LogDest
%extend LogDest {
    LogDest(const char *path) {
        LogDest *destination = NULL;
        RC rc = LogDestCreateFile(&destination, 1);
        OstrixCheck(rc, "LogDestCreateFile");
        if (rc == 0)
            OstrixCheck(path ? LogDestOpen(destination, path) : RC_INVALID_PARAMETER, "LogDestOpen");
        return destination;
    }
    ~LogDest() {
        LogDestDestroy(self);
    }
}
OSTRIX_DUMMY(LogDest)

// ------------------------------------------------------ StringFactory
%extend StringFactory {
    StringFactory() {
        StringFactory *factory = NULL;
        OstrixCheck(StringFactoryCreate(&factory, NULL, 0), "StringFactoryCreate");
        return factory;
    }
    ~StringFactory() {
        StringFactoryDestroy(self);
    }
}
OSTRIX_DUMMY(StringFactory)

// ----------------------------------------------------------- QorString
%extend QorString {
    QorString(StringFactory *factory) {
        HSTRING string = NULL;
        OstrixCheck(StringCreate(&string, factory), "StringCreate");
        return string;
    }
    ~QorString() {
        StringDestroy(self);
    }
    const char *getEncoding() {
        const char *encoding = NULL;
        OstrixCheck(StringQueryEncoding(self, &encoding), "StringQueryEncoding");
        return encoding;
    }
}
OSTRIX_DUMMY(QorString)

// ----------------------------------------------------------- ByteArray
// The edits open one bracket, so listeners see one change; an edit that a
// listener refuses at the start is not carried out.
%extend ByteArray {
    ByteArray() {
        ByteArray *array = NULL;
        OstrixCheck(ByteArrayCreate(&array), "ByteArrayCreate");
        return array;
    }
    ~ByteArray() {
        ByteArrayDestroy(self);
    }
    long long getLength() {
        BYTEARRAYLENGTH length = 0;
        OstrixCheck(ByteArrayQueryLength(self, &length), "ByteArrayQueryLength");
        return (long long)length;
    }
    void deleteRange(long long position, long long length) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        RC rc = ByteArrayStartEditing(self, BYTEARRAY_CHANGE_DELETE, &range);
        OstrixCheck(rc, "ByteArrayStartEditing");
        if (rc != 0)
            return;
        OstrixCheck(ByteArrayDeleteRange(self, &range), "ByteArrayDeleteRange");
        OstrixCheck(ByteArrayEndEditing(self), "ByteArrayEndEditing");
    }
    void fillRange(long long position, long long length, BYTE const *pattern, size_t patternLength) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        RC rc = ByteArrayStartEditing(self, BYTEARRAY_CHANGE_FILL_RANGE, &range);
        OstrixCheck(rc, "ByteArrayStartEditing");
        if (rc != 0)
            return;
        OstrixCheck(ByteArrayFillRange(self, &range, pattern, patternLength), "ByteArrayFillRange");
        OstrixCheck(ByteArrayEndEditing(self), "ByteArrayEndEditing");
    }
    void writeSignedInt(long long value, long long position, long long length, ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range;
        if (!OstrixBitRange(position, length, &range))
            OstrixCheck(RC_OUT_OF_RANGE, "ByteArrayWriteSignedInt");
        else
            OstrixCheck(ByteArrayWriteSignedInt(self, &range, value, byteOrder), "ByteArrayWriteSignedInt");
    }
    void writeSignedIntBits(long long value, long long bitPosition, long long bitLength, ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)bitPosition, (BYTEARRAYLENGTH)bitLength};
        OstrixCheck(ByteArrayWriteSignedInt(self, &range, value, byteOrder), "ByteArrayWriteSignedInt");
    }
    void writeUnsignedInt(unsigned long long value, long long position, long long length, ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range;
        if (!OstrixBitRange(position, length, &range))
            OstrixCheck(RC_OUT_OF_RANGE, "ByteArrayWriteUnsignedInt");
        else
            OstrixCheck(ByteArrayWriteUnsignedInt(self, &range, value, byteOrder), "ByteArrayWriteUnsignedInt");
    }
    void writeUnsignedIntBits(unsigned long long value, long long bitPosition, long long bitLength,
                              ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)bitPosition, (BYTEARRAYLENGTH)bitLength};
        OstrixCheck(ByteArrayWriteUnsignedInt(self, &range, value, byteOrder), "ByteArrayWriteUnsignedInt");
    }
    void insertByte(long long position, unsigned char byte) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, 1};
        RC rc = ByteArrayStartEditing(self, BYTEARRAY_CHANGE_INSERT_BYTE, &range);
        OstrixCheck(rc, "ByteArrayStartEditing");
        if (rc != 0)
            return;
        OstrixCheck(ByteArrayInsertBytes(self, (BYTEARRAYPOS)position, &byte, 1), "ByteArrayInsertBytes");
        OstrixCheck(ByteArrayEndEditing(self), "ByteArrayEndEditing");
    }
    // A byte that is not there is not replaced: nothing is inserted in its place.
    void replaceByte(long long position, unsigned char byte) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, 1};
        RC rc = ByteArrayStartEditing(self, BYTEARRAY_CHANGE_REPLACE_BYTE, &range);
        OstrixCheck(rc, "ByteArrayStartEditing");
        if (rc != 0)
            return;
        rc = ByteArrayDeleteRange(self, &range);
        OstrixCheck(rc, "ByteArrayDeleteRange");
        if (rc == 0)
            OstrixCheck(ByteArrayInsertBytes(self, (BYTEARRAYPOS)position, &byte, 1), "ByteArrayInsertBytes");
        OstrixCheck(ByteArrayEndEditing(self), "ByteArrayEndEditing");
    }
    void appendFile(const char *path) {
        if (!path)
            return;
        Gio *stream = NULL;
        ByteStorage *storage = NULL;
        RC rc = GioCreateFile(&stream);
        OstrixCheck(rc, "GioCreateFile");
        if (rc == 0) {
            rc = GioOpenFile(stream, GIO_MODE_READ, path);
            OstrixCheck(rc, "GioOpenFile");
        }
        if (rc == 0) {
            rc = ByteStorageCreateFromFile(&storage, stream);
            OstrixCheck(rc, "ByteStorageCreateFromFile");
        }
        if (rc == 0)
            OstrixCheck(ByteArrayAppend(self, storage), "ByteArrayAppend");
        if (storage && ByteStorageDestroy(storage) != 0)
            REPORT_DESTROY("ByteStorage", "ByteStorageDestroy");
        if (stream && GioDestroy(stream) != 0)
            REPORT_DESTROY("Gio", "GioDestroy");
    }
    // The file is replaced only by a complete copy: the array may be reading
    // from the very file it replaces.
    void writeToFile(const char *path) {
        if (!path)
            return;
        HSTRING target = OstrixNewString(path);
        if (target)
            OstrixCheck(FileWriteThroughTemporary(target, OstrixWriteArray, self), "ByteArrayWriteToGio");
        OstrixReleaseString(target);
    }
}
OSTRIX_DUMMY(ByteArray)

// ------------------------------------------------------------ ByteView
%contract ByteView::readByte(long long position) {
require:
    position>=0;
}
%contract ByteView::readUnsignedInt(long long position, long long length, ENDIAN_TYPE byteOrder) {
require:
    position>=0;
    length>0;
    length<=8;
    byteOrder==ENDIAN_TYPE_BIG||byteOrder==ENDIAN_TYPE_LITTLE;
}
%contract ByteView::readSignedIntBits(long long bitPosition, long long bitLength, ENDIAN_TYPE byteOrder) {
require:
    bitPosition>=0;
    bitLength>0;
    bitLength<=64;
    byteOrder==ENDIAN_TYPE_BIG||byteOrder==ENDIAN_TYPE_LITTLE;
}
%contract ByteView::readUnsignedIntBits(long long bitPosition, long long bitLength, ENDIAN_TYPE byteOrder) {
require:
    bitPosition>=0;
    bitLength>0;
    bitLength<=64;
    byteOrder==ENDIAN_TYPE_BIG||byteOrder==ENDIAN_TYPE_LITTLE;
}

%extend ByteView {
    ByteView(ByteArray *array) {
        ByteView *view = NULL;
        OstrixCheck(ByteViewCreate(&view, array), "ByteViewCreate");
        return view;
    }
    ~ByteView() {
        ByteViewDestroy(self);
    }
    ByteArray *getByteArray() {
        ByteArray *array = NULL;
        OstrixCheck(ByteViewQueryByteArray(self, &array), "ByteViewQueryByteArray");
        return array;
    }
    long long getLength() {
        BYTEARRAYLENGTH length = 0;
        OstrixCheck(ByteViewQueryLength(self, &length), "ByteViewQueryLength");
        return (long long)length;
    }
    // The position of the first occurrence, -1 when there is none.
    long long findByteSequence(long long position, long long length, BYTE const *pattern, size_t patternLength) {
        if (position < 0 || length < 0) {
            OstrixCheck(RC_OUT_OF_RANGE, "ByteViewFind");
            return -1;
        }
        FIND_PARAMS params;
        BYTEARRAYRANGE hit = {0, 0};
        bool found = false;
        RC rc = FindParamsInit(&params);
        OstrixCheck(rc, "FindParamsInit");
        if (rc == 0) {
            params.type = FIND_TYPE_TEXT;
            params.start = (BYTEARRAYPOS)position;
            params.length = (BYTEARRAYLENGTH)length;
            if (pattern && patternLength > 0) {
                rc = GrowArrayAppend(&params.pattern, pattern, patternLength);
                OstrixCheck(rc, "GrowArrayAppend");
            }
            if (rc == 0)
                OstrixCheck(ByteViewFind(self, &params, &hit, &found), "ByteViewFind");
            FindParamsRelease(&params);
        }
        return found ? (long long)hit.pos : -1;
    }
    int readByte(long long position) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, 1};
        const uint8_t *bytes = NULL;
        OstrixCheck(ByteViewAccess(self, &range, &bytes), "ByteViewAccess");
        return bytes ? bytes[0] : 0;
    }
    long long readSignedInt(long long position, long long length, ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8_t *bytes = NULL;
        int64_t value = 0;
        OstrixCheck(ByteViewAccess(self, &range, &bytes), "ByteViewAccess");
        OstrixCheck(QuerySignedIntFromData(&value, bytes, (uint64_t)length, byteOrder), "QuerySignedIntFromData");
        return value;
    }
    long long readSignedIntBits(long long bitPosition, long long bitLength, ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)bitPosition, (BYTEARRAYLENGTH)bitLength};
        const uint8_t *bytes = NULL;
        uint64_t count = 0;
        uint8_t shifted[8];
        int64_t value = 0;
        bool little = byteOrder == ENDIAN_TYPE_LITTLE;
        OstrixCheck(ByteViewAccessBits(self, &range, little ? BYTEVIEW_ALIGN_START : BYTEVIEW_ALIGN_END, &bytes,
                                       &count),
                    "ByteViewAccessBits");
        if (little)
            bytes = OstrixAlignLittleEndianBits(bytes, count, bitLength, shifted);
        OstrixCheck(QuerySignedIntFromDataBits(&value, bytes, (uint64_t)bitLength, byteOrder),
                    "QuerySignedIntFromDataBits");
        return value;
    }
    unsigned long long readUnsignedInt(long long position, long long length, ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8_t *bytes = NULL;
        uint64_t value = 0;
        OstrixCheck(ByteViewAccess(self, &range, &bytes), "ByteViewAccess");
        OstrixCheck(QueryUnsignedIntFromData(&value, bytes, (uint64_t)length, byteOrder), "QueryUnsignedIntFromData");
        return value;
    }
    unsigned long long readUnsignedIntBits(long long bitPosition, long long bitLength, ENDIAN_TYPE byteOrder) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)bitPosition, (BYTEARRAYLENGTH)bitLength};
        const uint8_t *bytes = NULL;
        uint64_t count = 0;
        uint8_t shifted[8];
        uint64_t value = 0;
        bool little = byteOrder == ENDIAN_TYPE_LITTLE;
        OstrixCheck(ByteViewAccessBits(self, &range, little ? BYTEVIEW_ALIGN_START : BYTEVIEW_ALIGN_END, &bytes,
                                       &count),
                    "ByteViewAccessBits");
        if (little)
            bytes = OstrixAlignLittleEndianBits(bytes, count, bitLength, shifted);
        OstrixCheck(QueryUnsignedIntFromData(&value, bytes, (uint64_t)(bitLength + 7) / 8, byteOrder),
                    "QueryUnsignedIntFromData");
        return value;
    }
    // The bytes decoded from the encoding, as UTF-8 text through the out
    // parameter (a copy the binding frees).
    void readString(char **ppszString, long long position, long long length, const char *encoding) {
        BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)length};
        const uint8_t *bytes = NULL;
        HSTRING string = NULL;
        const char *text = NULL;
        if (ppszString)
            *ppszString = NULL;
        RC rc = ByteViewAccess(self, &range, &bytes);
        OstrixCheck(rc, "ByteViewAccess");
        if (rc == 0) {
            rc = StringCreateFromCodepageStringWithLength(&string, NULL, encoding, bytes, (size_t)length);
            OstrixCheck(rc, "StringCreateFromCodepageStringWithLength");
        }
        if (rc == 0) {
            rc = StringQueryUTF8String(string, &text);
            OstrixCheck(rc, "StringQueryUTF8String");
        }
        if (rc == 0 && text && ppszString) {
            *ppszString = strdup(text);
            if (!*ppszString)
                OstrixCheck(RC_OUT_OF_MEMORY, "StringQueryUTF8String");
        }
        OstrixReleaseString(string);
    }
}
OSTRIX_DUMMY(ByteView)

// -------------------------------------------------------------- Ostrix
%extend Ostrix {
    Ostrix() {
        Ostrix *record = (Ostrix *)calloc(1, sizeof(Ostrix));
        if (!record)
            OstrixCheck(RC_OUT_OF_MEMORY, "TraceInit");
        return record;
    }
    // The record is the binding's own: freed with its last owner.
    ~Ostrix() {
        free(self);
    }
}

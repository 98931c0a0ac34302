// The module functions: the machine's byte order and the conversions between
// numbers and raw bytes.  Each gives back the core's result code.  The byte
// and result arguments are raw pointers (nil / None, or a pointer object).

ENDIAN_TYPE GetCurrentByteOrder(void);
RC QueryDataFromDouble(BYTE *data, size_t size, double value, ENDIAN_TYPE order);
RC QueryDataFromSignedInt(BYTE *data, size_t size, INT64 value, ENDIAN_TYPE order);
RC QueryDataFromUnsignedInt(BYTE *data, size_t size, UINT64 value, ENDIAN_TYPE order);
RC QueryDoubleFromData(double *result, BYTE const *data, size_t size, ENDIAN_TYPE order);
RC QuerySignedIntFromData(INT64 *result, BYTE const *data, size_t size, ENDIAN_TYPE order);
RC QuerySignedIntFromDataBits(INT64 *result, BYTE const *data, size_t size, ENDIAN_TYPE order);
RC QueryUnsignedIntFromData(UINT64 *result, BYTE const *data, size_t size, ENDIAN_TYPE order);

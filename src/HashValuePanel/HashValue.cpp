/*
 * Gives the checksum classes their common text forms and error record, and builds the full set of
 * algorithms. A class formats its result with one of the two hexadecimal helpers and stores it
 * through setValue; failures go through failed, whose message stays until clearError.
 */
#include "HashValuePanel/HashValue.h"

#include "HashValuePanel/HashValueAdler.h"
#include "HashValuePanel/HashValueCrc32.h"
#include "HashValuePanel/HashValueMd4.h"
#include "HashValuePanel/HashValueMd5.h"
#include "HashValuePanel/HashValueRipeMD160.h"
#include "HashValuePanel/HashValueSha.h"
#include "HashValuePanel/HashValueSha1.h"
#include "HashValuePanel/HashValueSha224.h"
#include "HashValuePanel/HashValueSha256.h"
#include "HashValuePanel/HashValueSha384.h"
#include "HashValuePanel/HashValueSha512.h"
#include "HashValuePanel/HashValueSum16Bit.h"
#include "HashValuePanel/HashValueTiger.h"
#include "HashValuePanel/HashValueWhirlpool.h"
#include "HashValuePanel/HashValueXor.h"

namespace {
const char kDigits[] = "0123456789abcdef";
}

// The high half of each byte comes first: 0x3A becomes "3a".
std::string HashValue::digestToHex(const uint8_t *digest, size_t length)
{
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0xF];
    }
    return text;
}

// Fills from the right, so short values keep leading zeros: 0x2f with 4 digits gives "002f".
// Digits beyond the width are dropped: 0x12345 gives "2345".
std::string HashValue::hexNumber(uint64_t value, int digits)
{
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    return text;
}

void HashValue::failed(Stage stage)
{
    // A class must call clearError in its init, or a failure of an earlier run would hide a new
    // one.
    if (!m_error.empty())
        return;
    const char *verb = stage == Stage::Initializing ? "initializing"
                       : stage == Stage::Updating   ? "updating"
                                                    : "finishing";
    m_error = std::string("Error ") + verb + " " + m_name + " hash";
}

// Every call makes new objects, owned by the caller; their order in the vector is the order of
// these lines.
std::vector<std::unique_ptr<HashValue>> createHashValues()
{
    std::vector<std::unique_ptr<HashValue>> values;
    values.push_back(std::make_unique<HashValueAdler>());
    values.push_back(std::make_unique<HashValueCrc32>());
    values.push_back(std::make_unique<HashValueMd4>());
    values.push_back(std::make_unique<HashValueMd5>());
    values.push_back(std::make_unique<HashValueRipeMD160>());
    values.push_back(std::make_unique<HashValueSha>());
    values.push_back(std::make_unique<HashValueSha1>());
    values.push_back(std::make_unique<HashValueSha224>());
    values.push_back(std::make_unique<HashValueSha256>());
    values.push_back(std::make_unique<HashValueSha384>());
    values.push_back(std::make_unique<HashValueSha512>());
    values.push_back(std::make_unique<HashValueTiger>());
    values.push_back(std::make_unique<HashValueWhirlpool>());
    values.push_back(std::make_unique<HashValueSum16Bit>());
    values.push_back(std::make_unique<HashValueXor>());
    return values;
}

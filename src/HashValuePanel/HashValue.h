// The base of one checksum or digest of the checksums panel: init, update
// with blocks of bytes, finish into a value text.  Free of Qt; the panel
// computes on worker threads.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUE_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUE_H

#include "HashValuePanel/ByteConsumer.h"

#include <memory>
#include <string>
#include <vector>

class HashValue : public ByteConsumer {
public:
    explicit HashValue(std::string name) : m_name(std::move(name)) {}

    const std::string &name() const { return m_name; }
    // Empty until the first finish.
    const std::string &value() const { return m_value; }
    // The first failure since the last init ("Error updating MD4 hash"), or empty.
    const std::string &error() const { return m_error; }

    // Two lower-case hexadecimal digits per byte, in byte order.
    static std::string digestToHex(const uint8_t *digest, size_t length);

protected:
    enum class Stage { Initializing, Updating, Finishing };
    void setValue(std::string value) { m_value = std::move(value); }
    // Keeps the first failure only: later ones follow from it.
    void failed(Stage stage);
    void clearError() { m_error.clear(); }
    // A number as zero-filled lower-case hexadecimal of the given width.
    static std::string hexNumber(uint64_t value, int digits);

private:
    std::string m_name;
    std::string m_value;
    std::string m_error;
};

// The fifteen algorithms in the panel's row order.
std::vector<std::unique_ptr<HashValue>> createHashValues();

#endif

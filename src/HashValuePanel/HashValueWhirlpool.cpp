/*
 * Runs Whirlpool over m_context and hands each nonzero return code to failed() with the stage it
 * came from.
 */
#include "HashValuePanel/HashValueWhirlpool.h"

void HashValueWhirlpool::init()
{
    // Cleared first, so that a failure of whirlpool_init is not wiped again.
    clearError();
    if (whirlpool_init(&m_context) != 0)
        failed(Stage::Initializing);
}

void HashValueWhirlpool::update(const uint8_t *bytes, size_t length)
{
    if (whirlpool_update(&m_context, bytes, length) != 0)
        failed(Stage::Updating);
}

void HashValueWhirlpool::finish()
{
    uint8_t digest[64];
    if (whirlpool_final_wrapper(&m_context, digest) != 0)
        failed(Stage::Finishing);
    setValue(digestToHex(digest, sizeof digest));
}

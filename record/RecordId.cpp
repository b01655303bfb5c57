/*
 * Builds record ids as text and checks text for their shape. NewRecordId joins the clock's
 * milliseconds with bits from one generator, which threads share under a lock; IsRecordId looks at
 * length, dashes and hex digits only, so it accepts a UUID of another version too.
 */
#include "record/RecordId.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace {

// One generator seeded once from the system's entropy; several transfer
// threads make records at once.
uint64_t RandomBits()
{
    static std::mutex lock;
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    // Drawing a number changes the generator's state, so each draw needs the lock; the static
    // initialisation above is already thread-safe by the language.
    std::lock_guard guard(lock);
    return generator();
}

} // namespace

std::string NewRecordId()
{
    const uint64_t ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::array<uint8_t, 16> b{};
    // Highest byte first, so that comparing the texts compares the times: 0x0123456789AB ms
    // becomes "01234567-89ab".
    for (int k = 0; k < 6; ++k)
        b[k] = static_cast<uint8_t>(ms >> (40 - 8 * k));
    const uint64_t r1 = RandomBits(), r2 = RandomBits();
    for (int k = 0; k < 8; ++k) {
        b[6 + k] = static_cast<uint8_t>(r1 >> (8 * k));
        if (k < 2)
            b[14 + k] = static_cast<uint8_t>(r2 >> (8 * k));
    }
    b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F)); // version 7
    b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F)); // the RFC's variant
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (size_t k = 0; k < b.size(); ++k) {
        // Dashes go before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23.
        if (k == 4 || k == 6 || k == 8 || k == 10)
            id += '-';
        id += kHex[b[k] >> 4];
        id += kHex[b[k] & 0x0F];
    }
    return id;
}

bool IsRecordId(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        if (dash != (c == '-'))
            return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

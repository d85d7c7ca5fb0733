#include "morva/proto/ids.hpp"

#include <array>
#include <cstring>

#include "base/time.hpp"

namespace morva::proto::ids {
namespace {

constexpr int counter_bits = 42;
constexpr std::uint64_t counter_max = (std::uint64_t{1} << counter_bits) - 1;

// The random half of the counter's range, so a fresh millisecond has room to count.
std::uint64_t fresh_counter(std::uint64_t random) { return random & (counter_max >> 1); }

std::uint64_t load_be64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

Id ClockSequence::next(std::int64_t unix_ms) {
    // Drawn before the lock: the kernel call is the slow part.
    std::array<std::uint8_t, 12> random;
    base::random_bytes(random);
    const std::uint64_t random_counter = load_be64(random.data());

    std::int64_t ms = 0;
    std::uint64_t counter = 0;
    {
        const std::lock_guard lock(mutex_);
        if (unix_ms > last_ms_) {
            last_ms_ = unix_ms;
            counter_ = fresh_counter(random_counter);
        } else if (counter_ < counter_max) {
            ++counter_;
        } else {
            ++last_ms_;
            counter_ = fresh_counter(random_counter);
        }
        ms = last_ms_;
        counter = counter_;
    }

    Id id;
    for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    id[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0f));
    id[7] = static_cast<std::uint8_t>(counter >> 30);
    id[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3f));
    id[9] = static_cast<std::uint8_t>(counter >> 16);
    id[10] = static_cast<std::uint8_t>(counter >> 8);
    id[11] = static_cast<std::uint8_t>(counter);
    std::memcpy(id.data() + 12, random.data() + 8, 4);
    return id;
}

Id new_id() {
    // Process-wide: ids of all threads share one order.
    static ClockSequence sequence;
    return sequence.next(base::unix_millis());
}

}  // namespace morva::proto::ids

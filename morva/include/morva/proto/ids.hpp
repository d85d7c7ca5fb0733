#pragma once
// The ids a sender makes for its requests (the client_msg_id of a message, an
// upload, a sign-in step, ...): RFC 9562 version 7 UUIDs. The first 48 bits are
// the Unix time in milliseconds, so ids sort by when they were made, and ids
// made by one process increase strictly in byte order (and so in text order),
// whatever the threads and even when the system clock steps back.
//
// Ids that must be random (an ask's id) or derived from a name (an activity's
// id) are base::uuid_v4 and base::uuid_v5; base::uuid_text writes the text form
// of all three.

#include <cstdint>
#include <mutex>

#include "base/uuid.hpp"

namespace morva::proto::ids {

using Id = base::Uuid;

// The clock sequence behind new_id. Layout after the version nibble: a 42-bit
// counter (12 bits, then 30 after the variant) and 32 random bits. A new
// millisecond starts the counter at a random value with its top bit clear, so
// ids are hard to guess yet leave room for 2^41 ids in that millisecond; a time
// below the last one used is taken as the last one, so the counter goes on.
// A counter that does run out moves the time on by one millisecond.
class ClockSequence {
public:
    // The next id for a clock reading of `unix_ms`. Safe to call from any thread.
    Id next(std::int64_t unix_ms);

private:
    std::mutex mutex_;
    std::int64_t last_ms_ = 0;
    std::uint64_t counter_ = 0;
};

// A new id from the process's one clock sequence and the system clock.
// Callers turn it into its text form (base::uuid_text) at once.
Id new_id();

}  // namespace morva::proto::ids

#pragma once
// How many reader processes a pool runs and the address-space limit of each,
// from the memory this machine, or the control group the application runs
// in, can give. Every reader's limit is a sixteenth of it (between 512 MiB
// and 2 GiB), and a pool's limits together stay within its share: half for
// the documents' readers, three sixteenths for recognition, whose readers
// each hold the models and a rendered page and run the helper beside them.
// However large the corpus, the readers cannot take the machine together.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvex::extractor::reader_memory {

struct MachineMemory {
    std::uint64_t total = 0;                   // MemTotal
    std::uint64_t available = 0;               // MemAvailable; 0 when not told
    std::optional<std::uint64_t> group_limit;  // the control group's own limit, when it sets one
    bool operator==(const MachineMemory&) const = default;
};

// /proc/meminfo's MemTotal and MemAvailable, in bytes.
MachineMemory from_meminfo(std::string_view meminfo);
// A control group's limit file (memory.max, or memory.limit_in_bytes of the
// first version): none for "max" or a figure past any machine's memory.
std::optional<std::uint64_t> group_limit_of(std::string_view text);
// This machine as the application finds it now.
MachineMemory this_machine();

// What the readers may count on: the memory available (the total when that
// is not told), within the group's limit.
std::uint64_t usable(const MachineMemory& memory);

enum class PoolKind { documents, recognition };

struct ReaderPlan {
    std::size_t readers = 1;
    std::size_t memory_limit_bytes = 0;
    bool operator==(const ReaderPlan&) const = default;
};

inline constexpr std::size_t least_reader_limit = std::size_t{512} << 20;
inline constexpr std::size_t most_reader_limit = std::size_t{2} << 30;

// At least one reader, at most `wanted` (what the pool's work could keep busy).
ReaderPlan plan_readers(PoolKind kind, const MachineMemory& memory, std::size_t wanted);

}  // namespace korvex::extractor::reader_memory

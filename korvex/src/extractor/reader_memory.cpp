/*
 * Works out how much memory this machine can give and splits it between document reader processes.
 * The figures come from /proc/meminfo and the process's own control group, as text turned into
 * bytes by small parsers that answer 0 or nothing for what they cannot read. usable() reduces them
 * to one number, and plan_readers() derives a reader count and a limit for each reader from it.
 * Nothing is kept between calls.
 */
#include "korvex/extractor/reader_memory.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

#include "base/fs.hpp"

namespace korvex::extractor::reader_memory {
namespace {

namespace fs = std::filesystem;

// A limit past this is no limit: the kernel writes "max", the first version a
// page-rounded largest number.
constexpr std::uint64_t no_machine_has = std::uint64_t{1} << 60;

// Takes the first run of digits and ignores what surrounds it. "max" has no digit and a number
// past 64 bits fails to parse; both give nothing.
std::optional<std::uint64_t> number_in(std::string_view text) {
    const auto begin = text.find_first_of("0123456789");
    if (begin == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + begin, text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    return value;
}

// "MemTotal:       24558612 kB"
std::uint64_t field_bytes(std::string_view meminfo, std::string_view name) {
    for (std::size_t at = 0; at < meminfo.size();) {
        const auto end = std::min(meminfo.find('\n', at), meminfo.size());
        const std::string_view line = meminfo.substr(at, end - at);
        at = end + 1;
        // The colon must follow the name at once, so a longer field that merely starts with the
        // name is passed over. The size test comes first, to keep the index inside the line.
        if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ':') continue;
        const auto kib = number_in(line.substr(name.size() + 1));
        // The bound keeps the product under 2^60, so it cannot overflow: 24558612 kB becomes
        // 25148018688 bytes. 0 stands for unknown.
        return kib && *kib < no_machine_has / 1024 ? *kib * 1024 : 0;
    }
    return 0;
}

std::string text_of(const fs::path& path) { return base::read_file(path, 1 << 16).value_or(std::string()); }

// The control group this process is in, by the line "0::/path" (the second
// version) or the memory controller's line of the first.
std::optional<std::uint64_t> own_group_limit() {
    const std::string groups = text_of("/proc/self/cgroup");
    std::optional<std::uint64_t> limit;
    for (std::size_t at = 0; at < groups.size();) {
        const auto end = std::min(groups.find('\n', at), groups.size());
        const std::string_view line = std::string_view(groups).substr(at, end - at);
        at = end + 1;
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        // "5:memory:/a/b" gives controllers "memory" and place "a/b". The leading slash must go,
        // because joining an absolute path would throw away the /sys/fs/cgroup part.
        const fs::path place = fs::path(line.substr(second + 1)).relative_path();
        std::optional<std::uint64_t> found;
        if (controllers.empty()) {
            found = group_limit_of(text_of(fs::path("/sys/fs/cgroup") / place / "memory.max"));
        } else if (controllers.find("memory") != std::string_view::npos) {
            found = group_limit_of(text_of(fs::path("/sys/fs/cgroup/memory") / place / "memory.limit_in_bytes"));
        }
        // Both versions may be mounted at once; the tightest limit found counts.
        if (found) limit = std::min(limit.value_or(*found), *found);
    }
    return limit;
}

}  // namespace

MachineMemory from_meminfo(std::string_view meminfo) {
    return {.total = field_bytes(meminfo, "MemTotal"), .available = field_bytes(meminfo, "MemAvailable")};
}

std::optional<std::uint64_t> group_limit_of(std::string_view text) {
    const auto value = number_in(text);
    if (!value || *value == 0 || *value >= no_machine_has) return std::nullopt;
    return value;
}

MachineMemory this_machine() {
    MachineMemory memory = from_meminfo(text_of("/proc/meminfo"));
    memory.group_limit = own_group_limit();
    return memory;
}

std::uint64_t usable(const MachineMemory& memory) {
    // A meminfo without MemAvailable leaves 0 there, and the total stands in.
    const std::uint64_t machine = memory.available != 0 ? memory.available : memory.total;
    return memory.group_limit ? std::min(machine, *memory.group_limit) : machine;
}

ReaderPlan plan_readers(PoolKind kind, const MachineMemory& memory, std::size_t wanted) {
    const std::uint64_t can_give = usable(memory);
    // Before the bounds apply, 16 GiB gives a limit of 1 GiB, and a share of 8 GiB for documents
    // or 3 GiB otherwise: 8 readers or 3.
    const std::uint64_t limit = std::clamp<std::uint64_t>(can_give / 16, least_reader_limit, most_reader_limit);
    const std::uint64_t share = kind == PoolKind::documents ? can_give / 2 : can_give / 16 * 3;
    const std::uint64_t fit = share / limit;
    // At least one reader is planned even when the share holds none. A wanted count of 0 is raised
    // to 1, since clamp needs its upper bound no lower than its lower one.
    return {.readers = static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, std::max<std::size_t>(wanted, 1))),
            .memory_limit_bytes = static_cast<std::size_t>(limit)};
}

}  // namespace korvex::extractor::reader_memory

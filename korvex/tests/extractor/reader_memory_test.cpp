/*
 * Checks the arithmetic that turns a machine's memory into a number of readers and a memory limit
 * for each, and the parsing of the kernel text which that memory is read from. The first test
 * feeds made-up machines to plan_readers, so its results depend on the table alone. The second
 * parses fixed strings, then asks the real machine once and checks only relations that hold
 * wherever it runs.
 */
#include "korvex/extractor/reader_memory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace memory = korvex::extractor::reader_memory;
using memory::MachineMemory;
using memory::PoolKind;
using memory::ReaderPlan;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(ReaderMemory, PoolsAreSizedFromWhatTheMachineCanGive) {
    struct Case {
        const char* name;
        MachineMemory machine;
        PoolKind kind;
        std::size_t wanted;  // what the cores would keep busy
        ReaderPlan plan;
    };
    // The expected limits fit a sixteenth of the usable memory, kept between 512 MiB and 2 GiB: 19
    // GiB / 16 is 1216 MiB, 64 GiB / 16 would be 4 GiB and is cut to 2, and 3 GiB / 16 is raised
    // to 512 MiB. The document pools then fill half the usable memory, 9.5 GiB / 1216 MiB = 8,
    // unless fewer are wanted. With nothing told and nothing wanted there is still one reader.
    const std::vector<Case> cases = {
        {"16 cores, 19 of 24 GiB free: documents",
         {24 * gib, 19 * gib, std::nullopt},
         PoolKind::documents,
         20,
         {8, 1216 * mib}},
        {"the same machine: recognition",
         {24 * gib, 19 * gib, std::nullopt},
         PoolKind::recognition,
         16,
         {3, 1216 * mib}},
        {"a large machine caps each limit", {64 * gib, 64 * gib, std::nullopt}, PoolKind::documents, 20, {16, 2 * gib}},
        {"a large machine: recognition", {64 * gib, 64 * gib, std::nullopt}, PoolKind::recognition, 16, {6, 2 * gib}},
        {"the cores bound a pool the memory would let grow",
         {64 * gib, 64 * gib, std::nullopt},
         PoolKind::documents,
         4,
         {4, 2 * gib}},
        {"a small machine keeps the least limit",
         {4 * gib, 3 * gib, std::nullopt},
         PoolKind::documents,
         8,
         {3, 512 * mib}},
        {"a small machine still recognises",
         {4 * gib, 3 * gib, std::nullopt},
         PoolKind::recognition,
         4,
         {1, 512 * mib}},
        {"a control group's limit below the machine's",
         {64 * gib, 60 * gib, 2 * gib},
         PoolKind::documents,
         20,
         {2, 512 * mib}},
        {"a control group's limit past the free memory",
         {24 * gib, 8 * gib, 16 * gib},
         PoolKind::documents,
         20,
         {8, 512 * mib}},
        {"no free memory told: the total", {16 * gib, 0, std::nullopt}, PoolKind::documents, 20, {8, 1 * gib}},
        {"nothing told", {0, 0, std::nullopt}, PoolKind::recognition, 0, {1, 512 * mib}},
    };
    for (const Case& c : cases) {
        const ReaderPlan plan = memory::plan_readers(c.kind, c.machine, c.wanted);
        EXPECT_EQ(plan.readers, c.plan.readers) << c.name;
        EXPECT_EQ(plan.memory_limit_bytes, c.plan.memory_limit_bytes) << c.name;
    }
}

TEST(ReaderMemory, TheMachineIsReadFromTheKernelsOwnText) {
    const std::string meminfo =
        "MemTotal:       24558612 kB\n"
        "MemFree:         8710440 kB\n"
        "MemAvailable:   19923880 kB\n"
        "Buffers:          215072 kB\n";
    EXPECT_EQ(memory::from_meminfo(meminfo),
              (MachineMemory{24558612 * std::uint64_t{1024}, 19923880 * std::uint64_t{1024}, std::nullopt}));
    // MemTotalish shares its first letters with the wanted key, so a match by prefix would give 9
    // kB here. A missing MemAvailable leaves the free memory at 0, which the plans above take as
    // not told.
    EXPECT_EQ(memory::from_meminfo("MemTotalish: 9 kB\nMemTotal:        1024 kB\n"),
              (MachineMemory{1024 * 1024, 0, std::nullopt}))
        << "an older kernel tells no free memory";
    EXPECT_EQ(memory::from_meminfo(""), MachineMemory{});

    struct Limit {
        std::string text;
        std::optional<std::uint64_t> bytes;
    };
    // Besides max, a 0, an empty text and a number just under 2^63 also mean that there is no
    // limit.
    for (const Limit& c : std::vector<Limit>{{"2147483648\n", 2 * gib},
                                             {"max\n", std::nullopt},
                                             {"9223372036854771712\n", std::nullopt},
                                             {"0\n", std::nullopt},
                                             {"", std::nullopt}}) {
        EXPECT_EQ(memory::group_limit_of(c.text), c.bytes) << c.text;
    }

    const MachineMemory here = memory::this_machine();
    EXPECT_GT(here.total, 0u);
    EXPECT_LE(memory::usable(here), here.total);
}

}  // namespace

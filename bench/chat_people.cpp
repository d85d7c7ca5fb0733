// What the people and member orders of 10,000 names (Latin, CJK and mixed
// case) cost, beside ICU's root collator sorting the same names once for
// each order.

#include <benchmark/benchmark.h>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "velk_terminal/velk_chat/chats/people.hpp"

namespace {

namespace people = velk_terminal::velk_chat::chats::people;
namespace v0 = morva::proto::v0;

// Both benchmarks draw on one set of 10,000 generated names, so their times compare the same
// input. contacts() builds the set on first use and keeps it, and group() derives its members from
// it, so the account ids agree between contacts, group and name map. main then passes the two
// benchmark names on for the ratio.
constexpr int count = 10'000;

// With i below 10,000 the product stays under 80 million, well inside int, and since 7919 shares
// no factor with 10,000 the number at the end differs for each i. For i = 5, 5 % 3 = 2 takes the
// last case and gives "陈" + "bob" + "9595".
std::string name_of(int i) {
    const char* latin[] = {"Alice", "bob", "ÉMILE", "zoë", "Straße", "McKay"};
    const char* cjk[] = {"王", "李", "张伟", "さくら", "김", "陈"};
    const auto n = std::to_string(i * 7919 % count);
    switch (i % 3) {
        case 0: return latin[i % 6] + n;
        case 1: return cjk[i % 6] + n;
        default: return std::string(cjk[i % 6]) + latin[(i / 3) % 6] + n;
    }
}

const std::vector<v0::Contact>& contacts() {
    static const auto made = [] {
        std::vector<v0::Contact> out;
        for (int i = 0; i < count; ++i)
            out.push_back({.account_id = "a" + std::to_string(i),
                           .display_name = name_of(i),
                           .handle = {},
                           .remark = {},
                           .added_at_ms = 0,
                           .starred = i % 50 == 0,
                           .tags = {}});
        return out;
    }();
    return made;
}

const v0::Group& group() {
    static const auto made = [] {
        v0::Group out;
        for (const auto& contact : contacts())
            out.members.push_back({.account_id = contact.account_id,
                                   .role = v0::GroupRole::GROUP_ROLE_MEMBER,
                                   .kind = v0::SenderKind::SENDER_KIND_PERSON,
                                   .name = {}});
        return out;
    }();
    return made;
}

void PeopleAndMemberOrders(benchmark::State& state) {
    velk_terminal::velk_chat::chats::chats::Names names;
    // Filled before the loop, so building the map is not timed.
    for (const auto& contact : contacts()) names[contact.account_id] = contact.display_name;
    for (auto _ : state) {
        auto listed = people::listed(contacts());
        auto members = people::members_of(group(), "a0", names);
        benchmark::DoNotOptimize(listed.data());
        benchmark::DoNotOptimize(members.data());
    }
}

void IcuRootCollatorSortTwice(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return state.SkipWithError("ICU has no root collator");
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            // A new vector in each pass keeps the second sort from starting on sorted names. The
            // conversion from UTF-8 is part of the measured time.
            std::vector<icu::UnicodeString> names;
            names.reserve(contacts().size());
            for (const auto& contact : contacts()) names.push_back(icu::UnicodeString::fromUTF8(contact.display_name));
            std::ranges::stable_sort(names, [&](const auto& a, const auto& b) {
                // ICU calls do nothing when handed a status that already failed, so each
                // comparison starts with a fresh one.
                UErrorCode compared = U_ZERO_ERROR;
                return collator->compare(a, b, compared) == UCOL_LESS;
            });
            benchmark::DoNotOptimize(names.data());
        }
    }
}

BENCHMARK(PeopleAndMemberOrders)->Unit(benchmark::kMillisecond);
BENCHMARK(IcuRootCollatorSortTwice)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "PeopleAndMemberOrders", "IcuRootCollatorSortTwice");
}

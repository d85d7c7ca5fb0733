// A full RecordActivity request of 500 items built and encoded by our codec,
// beside libprotobuf building and encoding the same message from the same
// values. The libprotobuf rows ("Oracle") are the baseline; compare items/s.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "morva/proto/wire.hpp"
#include "morva/v0/account_data.morva.hpp"
#include "morva/v0/account_data.pb.h"

namespace {

namespace v0 = morva::proto::v0;
constexpr int items = 500;

// Plain source values that belong to neither codec, so both sides copy from the same strings.
struct Values {
    std::string id, text, url;
    std::int64_t at_ms;
};

// Made once and then shared by both benchmarks. Adding i to a twelve-digit number keeps the last
// group of each id at twelve digits, such as 100000000499 for the last item, so all ids have equal
// length.
const std::vector<Values>& values() {
    static const std::vector<Values> made = [] {
        std::vector<Values> out;
        for (int i = 0; i < items; ++i)
            out.push_back({"6ba7b811-9dad-51d1-80b4-" + std::to_string(100000000000 + i),
                           "harbour mooring fees " + std::to_string(i),
                           "https://news.example.com/2026/harbour-" + std::to_string(i), 1'766'000'000'000 + i});
        return out;
    }();
    return made;
}

// The request is built anew in each pass, so the copying of strings and the freeing of the request
// are timed along with the encoding.
void Ours(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        v0::RecordActivity request{.items = {}, .lang = "en"};
        request.items.reserve(items);
        for (const auto& v : values())
            request.items.push_back(v0::Activity{.activity_id = v.id,
                                                 .kind = "read",
                                                 .text = v.text,
                                                 .subject = "example.com",
                                                 .url = v.url,
                                                 .at_ms = v.at_ms,
                                                 .device_id = {}});
        const auto encoded = morva::proto::wire::encode(request);
        // Kept outside the loop so that the size of the last encoding can be reported; compare it
        // with the other row's to see that both wrote the same amount.
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Sets the same fields to the same values as Ours, so a field changed in one has to be changed in
// the other. device_id is left unset here and is empty there.
void Oracle(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        morva::v0::RecordActivity request;
        request.set_lang("en");
        for (const auto& v : values()) {
            // The request owns the added item, and the pointer is only used to fill it.
            auto* item = request.add_items();
            item->set_activity_id(v.id);
            item->set_kind("read");
            item->set_text(v.text);
            item->set_subject("example.com");
            item->set_url(v.url);
            item->set_at_ms(v.at_ms);
        }
        const std::string encoded = request.SerializeAsString();
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    // Each pass counts as 500 items, which gives items per second on both rows.
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(Ours);
BENCHMARK(Oracle);

}  // namespace

BENCHMARK_MAIN();

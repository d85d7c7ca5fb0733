// What the devices chat's history of 5,000 entries costs from the service's
// GetHistory answers to the page's JSON (decoding the 100 pages of 50,
// making the lines, naming each line's devices, writing them), beside
// libprotobuf parsing the same answers alone.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "morva/proto/wire.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/chat.pb.h"
#include "ratio_reporter.hpp"
#include "velk_terminal/velk_chat/devices_chat/device_chat.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace {

namespace v0 = morva::proto::v0;
namespace device_chat = velk_terminal::velk_chat::devices_chat::device_chat;
namespace messages = velk_terminal::velk_chat::chats::messages;
namespace words = velk_terminal::velk_chat::chats::words;

// Times turning a chat history from encoded answers into a JSON string, beside libprotobuf parsing
// the same bytes. answers() encodes the pages, bytes() keeps that one set for the life of the
// program, and both benchmarks read it. The first decodes the pages into a single list of entries,
// then passes lines and entries through the device steps to the JSON dump, while the second stops
// once each page is parsed. main gives both names to the reporter so that their times can be set
// against each other.
constexpr int pages = 100;
constexpr int page_entries = 50;
const char* const device_ids[] = {"dev-desk", "dev-phone", "dev-tablet"};

// Texts and files among three devices of one account, newest first, each
// page as the service answers it.
std::vector<std::vector<std::uint8_t>> answers() {
    std::vector<std::vector<std::uint8_t>> out;
    // Counts down across all pages without restarting, which gives the newest-first order: page 0
    // carries 5000 to 4951 and page 99 ends at 1.
    int seq = pages * page_entries;
    for (int page = 0; page < pages; ++page) {
        v0::History history;
        for (int i = 0; i < page_entries; ++i, --seq) {
            v0::Entry entry{.stream_id = "devices",
                            .seq = static_cast<std::uint64_t>(seq),
                            .entry_id = "e" + std::to_string(seq),
                            .producer_id = device_ids[seq % 3],
                            .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                            .created_at_ms = 1'700'000'000'000 + seq,
                            .producer_account_id = "me"};
            auto& body = entry.body.emplace();
            // Every fourth entry has an empty to_device; the others go to the next id in the ring,
            // so an entry is never addressed to its own producer. For seq 4999, 4999 % 3 is 1
            // (dev-phone) and 5000 % 3 is 2 (dev-tablet).
            body.to_device = seq % 4 == 0 ? "" : device_ids[(seq + 1) % 3];
            if (seq % 10 == 5)
                body.kind.set_file(
                    v0::File{.media_id = "f", .name = "scan " + std::to_string(seq) + ".pdf", .bytes = 99});
            else
                body.kind.set_text().text = "note number " + std::to_string(seq) + " for another device";
            history.entries.push_back(std::move(entry));
        }
        out.push_back(morva::proto::wire::encode(history));
    }
    return out;
}

const std::vector<std::vector<std::uint8_t>>& bytes() {
    static const auto made = answers();
    return made;
}

void DevicesHistoryAsJson(benchmark::State& state) {
    const device_chat::DeviceNames names = {{"dev-desk", "Desk"}, {"dev-phone", "Phone"}, {"dev-tablet", "Tablet"}};
    for (auto _ : state) {
        std::vector<v0::Entry> entries;
        for (const auto& page : bytes()) {
            auto history = morva::proto::wire::decode<v0::History>(page);
            if (!history) return state.SkipWithError("a page did not decode");
            // Moving spares a copy of each entry's strings, and appending page by page keeps the
            // newest-first order across page borders.
            for (auto& entry : history.value().entries) entries.push_back(std::move(entry));
        }
        // The entries are read here twice and once more for the JSON, so they must stay whole
        // until then; just the lines are handed on by move.
        auto lines = device_chat::by_device(messages::lines(entries, "me", {}, false, 1'700'000'100'000), entries,
                                            "dev-desk", names, words::Language::english);
        auto text = nlohmann::ordered_json(device_chat::with_devices(std::move(lines), entries)).dump();
        benchmark::DoNotOptimize(text.data());
    }
}

void ProtobufParseHistory(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t count = 0;
        for (const auto& page : bytes()) {
            morva::v0::History peer;
            if (!peer.ParseFromArray(page.data(), static_cast<int>(page.size())))
                return state.SkipWithError("libprotobuf could not read a page");
            count += static_cast<std::size_t>(peer.entries_size());
        }
        benchmark::DoNotOptimize(count);
    }
}

BENCHMARK(DevicesHistoryAsJson)->Unit(benchmark::kMillisecond);
BENCHMARK(ProtobufParseHistory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // These strings must equal the names BENCHMARK takes from the two functions, so renaming a
    // function means changing it here too.
    return bench_support::run_with_ratio(argc, argv, "DevicesHistoryAsJson", "ProtobufParseHistory");
}

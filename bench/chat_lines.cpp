// What making the lines of 1,000 chat entries (200 of them with reactions)
// and writing them as JSON costs, beside libprotobuf's JSON printer writing
// the same entries.

#include <benchmark/benchmark.h>

#include <google/protobuf/util/json_util.h>

#include <string>
#include <vector>

#include "morva/proto/wire.hpp"
#include "morva/v0/chat.morva.hpp"
#include "morva/v0/chat.pb.h"
#include "ratio_reporter.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace {

namespace v0 = morva::proto::v0;
namespace messages = velk_terminal::velk_chat::chats::messages;

constexpr int entries = 1000;
// Used only through the quotient entries / with_reactions, which is 5, so every fifth entry gets
// reactions. The count is exact only while it divides `entries` evenly.
constexpr int with_reactions = 200;

// Texts, pictures, files and answers from three people, newest first as a
// history page holds them.
v0::History history() {
    v0::History made;
    const char* people[] = {"me", "bo", "cy"};
    // Counts down so that the entry with seq 1000 comes first and seq 1 last. The timestamps
    // follow seq, so both give the same order.
    for (int i = entries; i >= 1; --i) {
        v0::Entry entry{.stream_id = "chat",
                        .seq = static_cast<std::uint64_t>(i),
                        .entry_id = "e" + std::to_string(i),
                        .producer_kind = v0::SenderKind::SENDER_KIND_PERSON,
                        .created_at_ms = 1'700'000'000'000 + i,
                        .producer_account_id = people[i % 3]};
        auto& body = entry.body.emplace();
        // The last digit picks the kind: 0 a picture, 5 a file, the rest text, which makes 100,
        // 100 and 800. Text entries divisible by 3 also reply to the one before, so 3 replies to
        // 2.
        if (i % 10 == 0) {
            body.kind.set_media(v0::Media{.media_id = "m",
                                          .mime = "image/jpeg",
                                          .bytes = 4096,
                                          .width = 64,
                                          .height = 48,
                                          .thumbnail = std::vector<std::uint8_t>(600, 0x5a)});
        } else if (i % 10 == 5) {
            body.kind.set_file(v0::File{.media_id = "f", .name = "notes " + std::to_string(i) + ".pdf", .bytes = 99});
        } else {
            body.kind.set_text().text = "message number " + std::to_string(i) + " with a few words in it";
            if (i > 1 && i % 3 == 0) body.reply_to = static_cast<std::uint64_t>(i - 1);
        }
        // Multiples of 5 end in 0 or 5, so the reactions fall on the pictures and files and never
        // on a text. Two people share one emoji and "me" has another, which gives both a group and
        // a single.
        if (i % (entries / with_reactions) == 0) entry.reactions = {{"bo", "👍"}, {"cy", "👍"}, {"me", "❤️"}};
        made.entries.push_back(std::move(entry));
    }
    return made;
}

// Built once and shared, so both benchmarks write the same entries.
const v0::History& ours() {
    static const v0::History made = history();
    return made;
}

void LinesAsJson(benchmark::State& state) {
    const velk_terminal::velk_chat::chats::chats::Names names = {{"bo", "Bo"}, {"cy", "Cy"}};
    for (auto _ : state) {
        // The fixed time passed last lies 99 seconds after the newest entry, so the result does
        // not depend on the clock.
        const auto lines = messages::lines(ours().entries, "me", names, false, 1'700'000'100'000);
        // Making the lines, turning them into a JSON value and dumping it are all timed, since
        // together they replace the printer's single call.
        auto text = nlohmann::ordered_json(lines).dump();
        benchmark::DoNotOptimize(text.data());
    }
}

void ProtobufMessageToJsonString(benchmark::State& state) {
    // Encoding ours and parsing it with libprotobuf gives the peer the same entries without
    // building them twice. It is done ahead of the loop, so only the JSON writing is timed.
    const auto bytes = morva::proto::wire::encode(ours());
    morva::v0::History peer;
    if (!peer.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return state.SkipWithError("libprotobuf could not read the entries");
    for (auto _ : state) {
        // A fresh string each pass makes the peer pay for its output buffer, as dump() does on our
        // side.
        std::string text;
        if (!google::protobuf::util::MessageToJsonString(peer, &text).ok())
            return state.SkipWithError("libprotobuf could not write the entries");
        benchmark::DoNotOptimize(text.data());
    }
}

BENCHMARK(LinesAsJson)->Unit(benchmark::kMillisecond);
BENCHMARK(ProtobufMessageToJsonString)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_support::run_with_ratio(argc, argv, "LinesAsJson", "ProtobufMessageToJsonString");
}

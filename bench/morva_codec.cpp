// The protocol frame codec against libprotobuf on the same bytes: decode and
// encode MB/s of a ~1 MiB Updates frame and of a 200-entry History answer, ns
// per small frame (Ping, Response{ok}), and allocations per decode. The
// libprotobuf rows ("Oracle") are the baseline; compare the MB/s columns.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "morva/proto/codec.hpp"
#include "morva/v0/frame.pb.h"

namespace {

// Running total of calls to the replaced operator new below. It is never set back to zero, so a
// benchmark reads it just before and just after the measured call and adds up the differences.
// Memory taken with malloc directly, and every free, goes uncounted.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC takes the
// free() of a pointer from this operator new for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Relaxed order is enough, since only the number matters and no other memory is published
    // through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken here for exhausted memory, so a request for
    // zero bytes asks for one.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The memory came from malloc, so both forms must give it back with free. The sized form below is
// the one a compiler may call when it knows the object's size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace codec = morva::proto::codec;
namespace wire = morva::proto::wire;
namespace v0 = morva::proto::v0;
using Bytes = std::vector<std::uint8_t>;

// The same seq gives the same entry, so every benchmark that asks for a frame works on equal
// content.
v0::Entry entry(std::uint64_t seq) {
    v0::Entry e;
    e.stream_id = "0190f3a2-7c41-7d3e-9b1a-4c5d6e7f8091";
    e.seq = seq;
    // Adding seq to a twelve-digit number keeps the id's length fixed: seq 5 ends in 100000000005,
    // seq 199 in 100000000199.
    e.entry_id = "0190f3a2-7c41-7d3e-9b1a-" + std::to_string(100000000000 + seq);
    e.producer_id = "3f2a9c1b4d5e6f708192a3b4c5d6e7f8";
    e.producer_kind = v0::SenderKind::SENDER_KIND_PERSON;
    e.created_at_ms = 1'766'000'000'000 + static_cast<std::int64_t>(seq);
    // The text grows with the digits of seq, so later entries encode slightly longer than entry 0.
    e.body.emplace().kind.set_text().text = "A message of ordinary length, with a few words in it. 第" +
                                             std::to_string(seq) + "条";
    e.producer_account_id = "acct-7f3e";
    return e;
}

// An Updates answer of new-message updates just under the frame limit.
v0::Frame updates_frame() {
    v0::Frame frame;
    auto& updates = frame.body.set_response().kind.set_updates();
    auto add = [&](std::uint64_t i) {
        v0::Update& update = updates.updates.emplace_back();
        update.pts = i + 1;
        update.kind.set_new_message().entry = entry(i);
    };
    // One update goes in first so that its encoded size can be measured. That size includes the
    // frame around it.
    add(0);
    const std::size_t each = wire::encoded_size(frame);
    // Update 0 is already in, so counting starts at 1 and the quotient is the total: a limit of
    // 1000 with 300 bytes each gives 3, and the loop adds updates 1 and 2. Later updates have
    // longer numbers than the measured one, so the sum can pass the limit; the loop after this
    // takes updates off the end until the frame fits.
    for (std::uint64_t i = 1; i < codec::max_frame_bytes / each; ++i) add(i);
    while (wire::encoded_size(frame) > codec::max_frame_bytes) updates.updates.pop_back();
    return frame;
}

// A response carrying 200 entries, seq 0 to 199.
v0::Frame history_frame() {
    v0::Frame frame;
    frame.req_id = 42;
    auto& history = frame.body.set_response().kind.set_history();
    for (std::uint64_t i = 0; i < 200; ++i) history.entries.push_back(entry(i));
    return frame;
}

// With ok an empty Ok response, otherwise a ping that carries one timestamp. Both are small enough
// that the fixed cost of a call dominates.
v0::Frame small_frame(bool ok) {
    v0::Frame frame;
    frame.req_id = 7;
    if (ok) frame.body.set_response().kind.set_ok();
    else frame.body.set_ping().client_time_ms = 1'766'000'000'000;
    return frame;
}

// Turns a benchmark argument into its frame. The numbers must stay in step with the labels in
// label_for and with the ranges registered at the end.
v0::Frame frame_for(int which) {
    switch (which) {
        case 0: return updates_frame();
        case 1: return history_frame();
        case 2: return small_frame(false);
        default: return small_frame(true);
    }
}

// The argument indexes the array unchecked, so it must lie in 0 to 3. A new frame needs a case
// above, a label here and a wider range below.
const char* label_for(int which) {
    static const char* labels[] = {"updates_1MiB", "history_200", "ping", "response_ok"};
    return labels[which];
}

void BM_MorvaDecode(benchmark::State& state) {
    // The input is encoded once, before the loop, so neither its time nor its allocations enter
    // the result.
    const Bytes bytes = codec::encode_frame(frame_for(static_cast<int>(state.range(0))));
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        auto frame = codec::decode_frame(bytes);
        if (!frame) state.SkipWithError("the frame does not decode");
        // The second reading comes before the frame is destroyed, and only decoding lies between
        // the two. Destroying the frame still counts towards the time.
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(frame);
    }
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    // Every iteration handles the same bytes, so the total is iterations times size, from which
    // the library derives the throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["allocs_per_decode"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_OracleDecode(benchmark::State& state) {
    // The input comes from the codec's own encoder, so both decoders read identical bytes.
    const Bytes bytes = codec::encode_frame(frame_for(static_cast<int>(state.range(0))));
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        // A new message for every iteration: libprotobuf keeps the memory of a message that is
        // parsed into again, which would hide allocations after the first round.
        morva::v0::Frame frame;
        const bool ok = frame.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(frame);
    }
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["allocs_per_decode"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_MorvaEncode(benchmark::State& state) {
    const v0::Frame frame = frame_for(static_cast<int>(state.range(0)));
    const std::size_t size = wire::encoded_size(frame);
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        // The buffer is made anew each time, so its allocation is part of what is timed and
        // counted.
        Bytes bytes = codec::encode_frame(frame);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["allocs_per_encode"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_OracleEncode(benchmark::State& state) {
    const Bytes source = codec::encode_frame(frame_for(static_cast<int>(state.range(0))));
    morva::v0::Frame frame;
    // The message is filled by parsing the codec's encoding, which gives both encoders the same
    // content without building it twice by hand.
    frame.ParseFromArray(source.data(), static_cast<int>(source.size()));
    for (auto _ : state) {
        std::string bytes = frame.SerializeAsString();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel(label_for(static_cast<int>(state.range(0))));
    // Counted by the length of the codec's encoding, not of the string written in the loop.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// An oversized frame is refused without reading it.
void BM_MorvaRefuseOversized(benchmark::State& state) {
    // One byte past the limit that updates_frame keeps within. The buffer is filled once, outside
    // the timing.
    const Bytes bytes(codec::max_frame_bytes + 1, 0x0A);
    for (auto _ : state) benchmark::DoNotOptimize(codec::decode_frame(bytes));
}

}  // namespace

// DenseRange includes both ends, so each function runs for arguments 0, 1, 2 and 3, one row per
// frame.
BENCHMARK(BM_MorvaDecode)->DenseRange(0, 3);
BENCHMARK(BM_OracleDecode)->DenseRange(0, 3);
BENCHMARK(BM_MorvaEncode)->DenseRange(0, 3);
BENCHMARK(BM_OracleEncode)->DenseRange(0, 3);
BENCHMARK(BM_MorvaRefuseOversized);

BENCHMARK_MAIN();

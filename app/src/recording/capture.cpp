#include "velk_terminal/recording/capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "base/device_words.hpp"
#include "base/log.hpp"

namespace velk_terminal::recording::capture {
namespace {

namespace fs = std::filesystem;
namespace audio = platform::audio_input;
using namespace std::chrono_literals;

constexpr std::string_view log_target = "velk_terminal::recording::capture";
constexpr auto chunk_wait = 200ms;
constexpr int heard_above = 8;

using Chunk = std::vector<std::int16_t>;
using Ready = std::variant<std::uint32_t, std::string>;  // the rate, or why not

struct Shared {
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint32_t> level_bits{0};
    std::atomic<bool> heard{false};
    std::mutex outcome_mutex;
    std::optional<std::string> failure;  // the capture thread's error, once it ended
};

float to_float(std::int16_t sample) { return static_cast<float>(sample) / 32767.0F; }
float to_float(std::uint16_t sample) { return (static_cast<float>(sample) - 32768.0F) / 32768.0F; }
float to_float(float sample) { return sample; }

Chunk mono_of(const audio::Samples& delivered, std::uint16_t channels) {
    return std::visit(
        [channels](const auto& samples) {
            std::vector<float> floats(samples.size());
            std::ranges::transform(samples, floats.begin(), [](auto s) { return to_float(s); });
            return to_mono_i16(floats, channels);
        },
        delivered);
}

float peak_of(const Chunk& chunk) {
    int peak = 0;
    for (const std::int16_t s : chunk) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return chunk.empty() ? 0.0F : static_cast<float>(peak) / 32767.0F;
}

bool any_heard(const Chunk& chunk) {
    return std::ranges::any_of(chunk, [](std::int16_t s) { return std::abs(static_cast<int>(s)) > heard_above; });
}

class Capture {
public:
    Capture(const Options& options, fs::path wav, base::Receiver<bool> stop, base::Sender<Ready> ready,
            std::shared_ptr<Shared> shared)
        : options_(options), wav_(std::move(wav)), stop_(std::move(stop)), ready_(std::move(ready)),
          shared_(std::move(shared)) {}

    // The thread's body: nothing, or the error it ended with.
    base::Result<void> run();

private:
    base::Result<void> refuse(std::string text) {
        (void)ready_.send(Ready(text));
        return base::fail(base::ErrorKind::unavailable, std::move(text));
    }
    base::Result<void> record(Wav& wav, std::uint32_t rate, base::Receiver<Chunk>& chunks);

    const Options& options_;
    fs::path wav_;
    base::Receiver<bool> stop_;
    base::Sender<Ready> ready_;
    std::shared_ptr<Shared> shared_;
};

base::Result<void> Capture::run() {
    auto device = options_.host->default_input();
    if (!device) return refuse(std::string(base::device_words::this_device_title) + " has no microphone.");
    auto config = device->default_config();
    if (!config) return refuse(fmt::format("The microphone could not be opened: {}", config.error().message));
    const audio::SampleFormat format = config->format;
    if (format != audio::SampleFormat::i16 && format != audio::SampleFormat::u16 && format != audio::SampleFormat::f32)
        return refuse(fmt::format("The microphone gives sound as {}, which Velk does not record yet.",
                                  audio::name_of(format)));
    // The stream's callback holds the only sender, so the channel ends with the stream.
    auto channel = base::unbounded_channel<Chunk>();
    base::Receiver<Chunk> chunks = std::move(channel.second);
    const std::uint16_t channels = config->channels;
    audio::Callbacks callbacks{
        .data = [sender = std::move(channel.first), channels](audio::Samples samples) mutable {
            (void)sender.try_send(mono_of(samples, channels));
        },
        .error = [](std::string_view text) { base::log::warn(log_target, "[recording] the microphone: {}", text); }};
    auto stream = device->build(*config, std::move(callbacks));
    if (!stream) return refuse(fmt::format("The microphone could not be opened: {}", stream.error().message));
    auto wav = Wav::create(wav_, config->rate, options_.write);
    if (!wav) return refuse(fmt::format("{}: {}", wav_.native(), wav.error().message));
    if (auto played = (*stream)->play(); !played)
        return refuse(fmt::format("The microphone could not start: {}", played.error().message));
    (void)ready_.send(Ready(config->rate));

    auto recorded = record(*wav, config->rate, chunks);
    stream->reset();  // the callbacks end here
    if (!recorded) return recorded;
    while (auto chunk = chunks.try_recv()) {
        if (auto written = wav->append(*chunk); !written) return written;
    }
    auto finished = wav->finish();
    if (!finished) return base::failed(finished);
    return {};
}

base::Result<void> Capture::record(Wav& wav, std::uint32_t rate, base::Receiver<Chunk>& chunks) {
    const base::Clock& clock = base::system_clock();
    std::uint64_t since_header = 0;
    while (true) {
        auto chunk = chunks.recv_until(clock, clock.now() + chunk_wait);
        if (chunk) {
            if (auto written = wav.append(*chunk); !written) return written;
            shared_->samples.store(wav.samples());
            shared_->level_bits.store(std::bit_cast<std::uint32_t>(peak_of(*chunk)));
            if (any_heard(*chunk)) shared_->heard.store(true);
            since_header += chunk->size();
            if (since_header >= rate) {
                if (auto kept = wav.keep_header_true(); !kept) return kept;
                since_header = 0;
            }
        } else if (chunk.error() != base::RecvFailure::timeout) {
            return {};
        }
        if (stop_.try_recv()) return {};
    }
}

}  // namespace

struct Recorder::Active {
    base::Sender<bool> stop;
    fs::path wav;
    std::string name;
    std::jthread thread;
    std::shared_ptr<Shared> shared;
    std::int64_t started_ms = 0;
    std::uint32_t rate = 0;
};

nlohmann::ordered_json State::to_json() const {
    return {{"recording", recording}, {"started_ms", started_ms}, {"seconds", seconds}, {"level", level},
            {"silent", silent}};
}

std::vector<std::int16_t> to_mono_i16(std::span<const float> samples, std::uint16_t channels) {
    const std::size_t width = std::max<std::uint16_t>(channels, 1);
    std::vector<std::int16_t> mono;
    mono.reserve((samples.size() + width - 1) / width);
    for (std::size_t at = 0; at < samples.size(); at += width) {
        const auto frame = samples.subspan(at, std::min(width, samples.size() - at));
        float sum = 0.0F;
        for (const float s : frame) sum += s;
        const float mean = sum / static_cast<float>(frame.size());
        if (std::isnan(mean)) {
            mono.push_back(0);
            continue;
        }
        const float scaled = std::trunc(std::clamp(mean, -1.0F, 1.0F) * 32767.0F);
        mono.push_back(static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F)));
    }
    return mono;
}

Recorder::Recorder(Options options) : options_(std::move(options)) {}

Recorder::~Recorder() {
    (void)stop();
    for (std::jthread& thread : abandoned_) thread.join();
}

base::Result<State> Recorder::start(const fs::path& folder, const std::string& name, std::int64_t started_ms) {
    const std::lock_guard sequence(sequence_);
    if (state().recording) return base::fail(base::ErrorKind::already_exists, "A recording is already running.");
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return base::fail(base::ErrorKind::io, fmt::format("{}: {}", folder.native(), error.message()));
    const fs::path wav = free_path(folder, name, "wav");
    auto [stop_sender, stop_receiver] = base::unbounded_channel<bool>();
    auto [ready_sender, ready] = base::unbounded_channel<Ready>();
    auto shared = std::make_shared<Shared>();
    std::jthread thread([this, wav, shared, stop = std::move(stop_receiver), sender = std::move(ready_sender)]() mutable {
        pthread_setname_np(pthread_self(), "velk-recording");
        auto ran = Capture(options_, wav, std::move(stop), std::move(sender), shared).run();
        const std::lock_guard lock(shared->outcome_mutex);
        if (!ran) shared->failure = ran.error().message;
    });

    const base::Clock& clock = base::system_clock();
    auto answer = ready.recv_until(clock, clock.now() + options_.ready_limit);
    if (!answer) {
        if (answer.error() == base::RecvFailure::timeout) {
            base::log::warn(log_target, "[recording] the microphone did not answer in time");
            (void)stop_sender.send(true);
            abandoned_.push_back(std::move(thread));
            return base::fail(base::ErrorKind::timeout, "The recording could not start.");
        }
        thread.join();
        const std::lock_guard lock(shared->outcome_mutex);
        return base::fail(base::ErrorKind::unavailable, shared->failure.value_or("The recording could not start."));
    }
    if (const auto* why = std::get_if<std::string>(&*answer)) {
        thread.join();
        return base::fail(base::ErrorKind::unavailable, *why);
    }
    {
        const std::lock_guard slot(slot_mutex_);
        active_ = std::make_unique<Active>(Active{std::move(stop_sender), wav, name, std::move(thread), shared,
                                                  started_ms, std::get<std::uint32_t>(*answer)});
    }
    return state();
}

base::Result<Stopped> Recorder::stop() {
    const std::lock_guard sequence(sequence_);
    std::unique_ptr<Active> active;
    {
        const std::lock_guard slot(slot_mutex_);
        active = std::move(active_);
    }
    if (!active) return base::fail(base::ErrorKind::not_found, "Nothing is recording.");
    (void)active->stop.send(true);
    active->thread.join();
    const std::lock_guard lock(active->shared->outcome_mutex);
    if (active->shared->failure) return base::fail(base::ErrorKind::io, *active->shared->failure);
    return Stopped{std::move(active->wav), std::move(active->name)};
}

State Recorder::state() const {
    const std::lock_guard slot(slot_mutex_);
    if (!active_) return {};
    const std::uint64_t seconds = active_->shared->samples.load() / std::max<std::uint32_t>(active_->rate, 1);
    return {.recording = true,
            .started_ms = active_->started_ms,
            .seconds = seconds,
            .level = std::bit_cast<float>(active_->shared->level_bits.load()),
            .silent = seconds > 2 && !active_->shared->heard.load()};
}

void Recorder::exclusive(const std::function<void(const std::optional<fs::path>& running)>& work) {
    const std::lock_guard sequence(sequence_);
    std::optional<fs::path> running;
    {
        const std::lock_guard slot(slot_mutex_);
        if (active_) running = active_->wav;
    }
    work(running);
}

Recorder& recorder() {
    static Recorder process_recorder(Options{.host = platform::audio_input::pulse()});
    return process_recorder;
}

}  // namespace velk_terminal::recording::capture

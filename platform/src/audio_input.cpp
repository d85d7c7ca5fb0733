#include "platform/audio_input.hpp"

#include <poll.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

namespace platform::audio_input {
namespace {

using namespace std::chrono_literals;

// The sound server may be slow to answer, never forever.
constexpr auto probe_limit = 5s;
constexpr auto buffer_time = 20ms;

struct SourceFacts {
    std::string name;
    pa_sample_spec spec{};
};

struct LoopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextFree {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

// Runs the loop until `done` holds or the time is up.
template <class Done>
bool iterate_until(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (pa_mainloop_prepare(loop, 100'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

// The default source's name and sample form, asked of the server once.
std::optional<SourceFacts> probe_default_source() {
    std::unique_ptr<pa_mainloop, LoopFree> loop(pa_mainloop_new());
    if (!loop) return std::nullopt;
    std::unique_ptr<pa_context, ContextFree> context(pa_context_new(pa_mainloop_get_api(loop.get()), "Velk"));
    if (!context || pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + probe_limit;
    const auto settled = [&] {
        const pa_context_state_t state = pa_context_get_state(context.get());
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!iterate_until(loop.get(), deadline, settled) || pa_context_get_state(context.get()) != PA_CONTEXT_READY)
        return std::nullopt;

    struct Answer {
        bool done = false;
        std::optional<SourceFacts> facts;
    } answer;
    const auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* asked_for = static_cast<Answer*>(data);
        if (eol != 0) {
            asked_for->done = true;
            return;
        }
        if (info != nullptr) asked_for->facts = SourceFacts{info->name, info->sample_spec};
    };
    pa_operation* asked = pa_context_get_source_info_by_name(context.get(), "@DEFAULT_SOURCE@", on_source, &answer);
    if (asked == nullptr) return std::nullopt;
    const bool finished = iterate_until(loop.get(), deadline, [&] { return answer.done; });
    pa_operation_unref(asked);
    if (!finished) return std::nullopt;
    return answer.facts;
}

// The server converts to the form asked; float sources are read as float,
// everything else as signed 16-bit.
SampleFormat delivered_as(pa_sample_format_t format) {
    return format == PA_SAMPLE_FLOAT32LE || format == PA_SAMPLE_FLOAT32BE ? SampleFormat::f32 : SampleFormat::i16;
}

class PulseStream final : public Stream {
public:
    PulseStream(pa_simple* connection, Config config, Callbacks callbacks)
        : connection_(connection), config_(config), callbacks_(std::move(callbacks)) {}
    ~PulseStream() override {
        if (reader_.joinable()) {
            reader_.request_stop();
            reader_.join();
        }
        pa_simple_free(connection_);
    }

    base::Result<void> play() override {
        reader_ = std::jthread([this](std::stop_token stop) { read_until(std::move(stop)); });
        return {};
    }

private:
    template <class T>
    void read_as(std::stop_token stop) {
        const std::size_t frames = config_.rate * buffer_time.count() / 1000;
        std::vector<T> buffer(std::max<std::size_t>(frames, 1) * std::max<std::uint16_t>(config_.channels, 1));
        while (!stop.stop_requested()) {
            int error = 0;
            if (pa_simple_read(connection_, buffer.data(), buffer.size() * sizeof(T), &error) < 0) {
                callbacks_.error(pa_strerror(error));
                return;
            }
            callbacks_.data(std::span<const T>(buffer));
        }
    }
    void read_until(std::stop_token stop) {
        if (config_.format == SampleFormat::f32) read_as<float>(std::move(stop));
        else read_as<std::int16_t>(std::move(stop));
    }

    pa_simple* connection_;
    const Config config_;
    Callbacks callbacks_;
    std::jthread reader_;
};

class PulseDevice final : public Device {
public:
    explicit PulseDevice(SourceFacts facts) : facts_(std::move(facts)) {}

    base::Result<Config> default_config() override {
        return Config{.channels = facts_.spec.channels, .rate = facts_.spec.rate, .format = delivered_as(facts_.spec.format)};
    }

    base::Result<std::unique_ptr<Stream>> build(const Config& config, Callbacks callbacks) override {
        if (config.format != SampleFormat::i16 && config.format != SampleFormat::f32)
            return base::fail(base::ErrorKind::invalid_input, "the sound server gives only I16 or F32 here");
        const pa_sample_spec spec{config.format == SampleFormat::f32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE,
                                  config.rate, static_cast<std::uint8_t>(config.channels)};
        const std::uint32_t bytes_per_buffer =
            static_cast<std::uint32_t>(pa_usec_to_bytes(std::chrono::microseconds(buffer_time).count(), &spec));
        const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        bytes_per_buffer};
        int error = 0;
        pa_simple* connection = pa_simple_new(nullptr, "Velk", PA_STREAM_RECORD, facts_.name.c_str(), "Recording",
                                              &spec, nullptr, &attributes, &error);
        if (connection == nullptr) return base::fail(base::ErrorKind::unavailable, pa_strerror(error));
        return std::make_unique<PulseStream>(connection, config, std::move(callbacks));
    }

private:
    SourceFacts facts_;
};

class PulseHost final : public Host {
public:
    std::unique_ptr<Device> default_input() override {
        auto facts = probe_default_source();
        if (!facts) return nullptr;
        return std::make_unique<PulseDevice>(std::move(*facts));
    }
};

}  // namespace

std::string_view name_of(SampleFormat format) {
    switch (format) {
        case SampleFormat::i8: return "I8";
        case SampleFormat::i16: return "I16";
        case SampleFormat::i24: return "I24";
        case SampleFormat::i32: return "I32";
        case SampleFormat::i64: return "I64";
        case SampleFormat::u8: return "U8";
        case SampleFormat::u16: return "U16";
        case SampleFormat::u24: return "U24";
        case SampleFormat::u32: return "U32";
        case SampleFormat::u64: return "U64";
        case SampleFormat::f32: return "F32";
        case SampleFormat::f64: return "F64";
        case SampleFormat::dsd_u8: return "DsdU8";
        case SampleFormat::dsd_u16: return "DsdU16";
        case SampleFormat::dsd_u32: return "DsdU32";
    }
    return "?";
}

std::shared_ptr<Host> pulse() { return std::make_shared<PulseHost>(); }

}  // namespace platform::audio_input

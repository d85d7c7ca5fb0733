#pragma once
// Sound from the computer's default input, in place of CoreAudio: a host, its
// default input device (which may be absent), that device's default
// configuration, and an input stream that hands each delivered buffer of
// interleaved samples to a data callback until the stream is dropped.
//
// pulse() speaks to PulseAudio, or PipeWire's pulse server, over libpulse: the
// default source, read on the stream's own thread. The recording tests hand
// in a scripted host of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace platform::audio_input {

enum class SampleFormat { i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64, dsd_u8, dsd_u16, dsd_u32 };

// "I16", "F32", "DsdU8", ...
std::string_view name_of(SampleFormat format);

struct Config {
    std::uint16_t channels = 1;
    std::uint32_t rate = 48'000;
    SampleFormat format = SampleFormat::i16;
};

// One buffer of interleaved samples of every channel, in the stream's type.
using Samples = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

struct Callbacks {
    std::function<void(Samples)> data;        // on the audio thread
    std::function<void(std::string_view)> error;  // the audio system's text; the stream goes on
};

// Capture ends, and the callbacks with it, when the stream goes.
class Stream {
public:
    virtual ~Stream() = default;
    virtual base::Result<void> play() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual base::Result<Config> default_config() = 0;
    // A stream of the configuration's channels, rate and sample type
    // (i16, u16 or f32).
    virtual base::Result<std::unique_ptr<Stream>> build(const Config& config, Callbacks callbacks) = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // None when there is no input device (or no sound server).
    virtual std::unique_ptr<Device> default_input() = 0;
};

std::shared_ptr<Host> pulse();

}  // namespace platform::audio_input

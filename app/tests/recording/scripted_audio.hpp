/*
 * Host, device and stream each hold their own copy of one Script and pass it on as the recorder
 * opens the input. Each step first checks whether the script wants it to fail there. Sound flows
 * only after play, from the stream's own thread into the data callback.
 */
#pragma once
// A scripted sound input: a device with a chosen configuration that fails at
// a chosen step, or delivers its buffers once on play.

#include <latch>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio_input.hpp"

namespace velk_testing {

namespace audio = platform::audio_input;

using Buffer = std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

// What the scripted device does at each step.
struct Script {
    bool has_device = true;
    // At a rate of 8, eight mono samples are one second.
    audio::Config config{.channels = 1, .rate = 8, .format = audio::SampleFormat::i16};
    std::string config_error{};
    std::string build_error{};
    std::string play_error{};
    std::vector<Buffer> buffers{};
    std::shared_ptr<std::latch> hold_open{};  // the device does not answer until counted down
};

class ScriptedStream final : public audio::Stream {
public:
    ScriptedStream(Script script, audio::Callbacks callbacks) : script_(std::move(script)), callbacks_(std::move(callbacks)) {}
    ~ScriptedStream() override = default;

    base::Result<void> play() override {
        if (!script_.play_error.empty()) return base::fail(base::ErrorKind::io, script_.play_error);
        // Play returns at once while the buffers are still being delivered, back to back and
        // without real timing.
        feeder_ = std::jthread([this] {
            for (const Buffer& buffer : script_.buffers)
                std::visit([this](const auto& samples) { callbacks_.data(std::span(samples)); }, buffer);
        });
        return {};
    }

private:
    Script script_;
    audio::Callbacks callbacks_;
    // Declared last, so it is joined before the callbacks and the buffers it uses are destroyed.
    std::jthread feeder_;
};

class ScriptedDevice final : public audio::Device {
public:
    explicit ScriptedDevice(Script script) : script_(std::move(script)) {}
    base::Result<audio::Config> default_config() override {
        if (!script_.config_error.empty()) return base::fail(base::ErrorKind::io, script_.config_error);
        return script_.config;
    }
    // The configuration is ignored: buffers go out in the type the script gives them, so a script
    // must match them to its format.
    base::Result<std::unique_ptr<audio::Stream>> build(const audio::Config&, audio::Callbacks callbacks) override {
        if (!script_.build_error.empty()) return base::fail(base::ErrorKind::io, script_.build_error);
        return std::make_unique<ScriptedStream>(script_, std::move(callbacks));
    }

private:
    Script script_;
};

class ScriptedHost final : public audio::Host {
public:
    explicit ScriptedHost(Script script) : script_(std::move(script)) {}
    std::unique_ptr<audio::Device> default_input() override {
        // Copies of the script share this latch, so the test can release the wait from outside.
        if (script_.hold_open) script_.hold_open->wait();
        if (!script_.has_device) return nullptr;
        return std::make_unique<ScriptedDevice>(script_);
    }

private:
    Script script_;
};

}  // namespace velk_testing

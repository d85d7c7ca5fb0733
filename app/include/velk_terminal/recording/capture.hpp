#pragma once
// Records the default input into a 16-bit mono WAV file whose header stays
// true while it grows. One recording at a time per Recorder; the process has
// one (recorder()). The capture thread "velk-recording" owns the file; the
// audio callback only converts to mono and queues, so it never waits on the
// disk.
//
// start, stop and every sequence run through exclusive() (the rescue of
// leftovers, a stop and its keep) are serialised by one lock, so a rescue
// never takes the file of a recording that starts or stops. state() reads the
// slot under a lock of its own held only for the read, so the page's polling
// never waits on a device that is slow to open. A device that does not answer
// within the ready limit fails the start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "platform/audio_input.hpp"
#include "velk_terminal/recording/files.hpp"

namespace velk_terminal::recording::capture {

struct State {
    bool recording = false;
    std::int64_t started_ms = 0;
    std::uint64_t seconds = 0;
    float level = 0.0F;
    bool silent = false;
    bool operator==(const State&) const = default;
    nlohmann::ordered_json to_json() const;
};

struct Stopped {
    std::filesystem::path wav;
    std::string name;
};

// Interleaved samples of `channels` channels as one mono sample per frame
// (the mean, clamped and truncated to 16 bits; NaN is 0). A last short frame
// counts too.
std::vector<std::int16_t> to_mono_i16(std::span<const float> samples, std::uint16_t channels);

struct Options {
    std::shared_ptr<platform::audio_input::Host> host;
    std::chrono::milliseconds ready_limit{10'000};
    Writer write = plain_writer();
};

class Recorder {
public:
    explicit Recorder(Options options);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Stops a running recording; its WAV file stays for the next rescue.
    ~Recorder();

    // Starts recording into free_path(folder, name, "wav") and answers the
    // state once the device delivers, or the device's or file's error text.
    base::Result<State> start(const std::filesystem::path& folder, const std::string& name, std::int64_t started_ms);
    // Ends the recording, its queued sound written and the header finished.
    base::Result<Stopped> stop();
    State state() const;

    // Runs `work` with starts and stops held off; it is handed the running
    // recording's WAV file, if any.
    void exclusive(const std::function<void(const std::optional<std::filesystem::path>& running)>& work);

private:
    struct Active;

    Options options_;
    std::recursive_mutex sequence_;
    mutable std::mutex slot_mutex_;
    std::unique_ptr<Active> active_;
    // Capture threads of starts that timed out, told to stop, joined here.
    std::vector<std::jthread> abandoned_;
};

// The process's recorder, over the sound server.
Recorder& recorder();

}  // namespace velk_terminal::recording::capture

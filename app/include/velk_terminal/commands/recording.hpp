#pragma once
// The recording commands: recording_start, recording_stop, recording_state,
// recordings and recording_allow. Finished recordings are kept in
// "Recordings" of the person's Documents folder (the XDG user folder); each
// listed one carries the first words the content engine heard in it. A kept
// recording reaches the page only through the asset scope, and only under its
// canonical path directly in the kept folder: a link named like a recording
// is not one.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/device_words.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/recording/capture.hpp"
#include "velk_terminal/recording/files.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::recording {

inline constexpr std::size_t heard_chars = 160;
inline const std::string no_documents_text =
    std::string(base::device_words::this_device_title) + " has no Documents folder.";
inline constexpr std::string_view not_kept_text = "Not a recording Velk kept.";

struct Recording {
    std::string path;
    std::string name;
    std::int64_t modified_ms = 0;
    std::uint64_t bytes = 0;
    std::string heard;
    nlohmann::ordered_json to_json() const;
};

// Documents/Recordings, or no_documents_text.
base::Result<std::filesystem::path> kept_dir(const std::optional<std::filesystem::path>& documents);

// An existing regular file directly in `kept`, named *.m4a or *.wav (lower
// case), whose path is its own canonical form.
bool is_kept_recording(const std::filesystem::path& kept, const std::filesystem::path& path);

// The kept recordings, newest first (equal times in listing order); `engine`
// gives what was heard, when there is one.
std::vector<Recording> listed(const std::filesystem::path& kept, base::sqlite::Connection* engine);

// At most heard_chars characters of the engine's text of a file of this
// device, white space collapsed; none when it has none.
std::optional<std::string> heard_in(base::sqlite::Connection& engine, std::string_view path);

struct Services {
    velk_terminal::recording::capture::Recorder* recorder = nullptr;
    std::function<std::optional<std::filesystem::path>()> documents;
    std::function<std::filesystem::path()> in_progress;
    velk_terminal::recording::Encoder encode = velk_terminal::recording::to_m4a;
    std::function<base::Result<base::sqlite::Connection>()> open_korvex_db_ro;
    // Admits one file to the asset scope; false when it may not enter.
    std::function<bool(const std::filesystem::path&)> admit;
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

base::Result<void> register_recording_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::recording

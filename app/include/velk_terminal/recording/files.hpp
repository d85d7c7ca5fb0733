#pragma once
// The file side of recordings: the growing 16-bit mono WAV file whose header
// stays true while it grows, the repair of one left behind, its conversion to
// AAC in an m4a file with FFmpeg's libraries, free file names, and the keeping
// of a finished or rescued recording in the kept folder. A file that is still
// growing lives in the in-progress folder and is never kept from there while
// its recording runs.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace velk_terminal::recording {

inline constexpr std::uint64_t header_bytes = 44;
// The most data a header can name, so that the RIFF size stays within 32 bits.
inline constexpr std::uint64_t max_data_bytes = 4'294'967'259;

// Writes bytes to a file descriptor; false with errno set on failure. The
// capture tests hand in one that fails midway.
using Writer = std::function<bool(int fd, std::string_view bytes)>;
Writer plain_writer();

// One recording's open WAV file, owned by its capture thread.
class Wav {
public:
    // A new file (never one that exists) holding the 44-byte header for `rate`.
    static base::Result<Wav> create(const std::filesystem::path& path, std::uint32_t rate,
                                    Writer write = plain_writer());

    // The samples as little-endian 16-bit values, in one write. Past the
    // header's cap they still go to the file.
    base::Result<void> append(std::span<const std::int16_t> samples);
    // Rewrites both sizes for the samples so far and syncs the data.
    base::Result<void> keep_header_true();
    // keep_header_true, then closes the file, also after a failure.
    base::Result<std::uint64_t> finish();

    std::uint64_t samples() const { return samples_; }

private:
    Wav(base::UniqueFd fd, Writer write) : fd_(std::move(fd)), write_(std::move(write)) {}

    base::UniqueFd fd_;
    Writer write_;
    std::uint64_t samples_ = 0;
};

// The 44 header bytes for `data_bytes` of samples at `rate` (sizes capped).
std::string wav_header(std::uint32_t rate, std::uint64_t data_bytes);

// Makes a left-behind WAV file whole: the length cut to whole samples (a file
// shorter than the header grown to it), both sizes set for what remains.
base::Result<void> repair(const std::filesystem::path& path);

// Converts a WAV file to AAC in an m4a container; the error is FFmpeg's own
// message. The kept folder is handed the encoder so tests can fail it.
using Encoder = std::function<base::Result<void>(const std::filesystem::path& wav, const std::filesystem::path& m4a)>;
base::Result<void> to_m4a(const std::filesystem::path& wav, const std::filesystem::path& m4a);

// "Recording 2025-03-07 09.05" for a local time.
std::string name_at(std::time_t when);

// folder/stem.ext, else "stem (2).ext", "stem (3).ext", ...: the first name
// nothing (not even a dangling link) holds.
std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view stem, std::string_view ext);

// The data folder's "recording" folder.
std::filesystem::path in_progress_dir();

// Moves a finished WAV file into `kept_dir` as "name.m4a", else, when it
// cannot be encoded, as "name.wav". A recording longer than a WAV header can
// name stays a WAV: the encoder would stop at the header's size and the rest
// would be lost with the WAV file. Errors: "{folder}: {why}" or
// "{destination}: {why}", the WAV file left where it was.
base::Result<std::filesystem::path> keep(const std::filesystem::path& wav, const std::filesystem::path& kept_dir,
                                         std::string_view name, const Encoder& encode);

// Repairs and keeps every WAV file left in `in_progress` as "<stem> (unfinished)",
// except `skip` (a recording that runs). A file holding no whole sample is
// deleted; one that cannot be kept stays for a later attempt. Never fails.
std::vector<std::filesystem::path> keep_unfinished(const std::filesystem::path& in_progress,
                                                   const std::filesystem::path& kept_dir, const Encoder& encode,
                                                   const std::optional<std::filesystem::path>& skip = std::nullopt);

}  // namespace velk_terminal::recording

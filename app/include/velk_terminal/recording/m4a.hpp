#pragma once
// A recording's conversion from WAV to AAC in an m4a file with FFmpeg's
// libraries, built as a library of its own (libvelk_m4a.so) that the program
// opens for its first conversion (base/library.hpp): FFmpeg and the libraries
// it brings cost every start that loads them. Its base symbols are the loading
// program's own. files.hpp's to_m4a is the way in.

#include <filesystem>

#include "base/error.hpp"

namespace velk_terminal::recording {

inline constexpr std::string_view m4a_library = "libvelk_m4a.so";

// The library's entry point, found by name: converts job->wav into job->m4a
// and leaves the outcome in job->done.
struct M4aJob {
    std::filesystem::path wav;
    std::filesystem::path m4a;
    base::Result<void> done;
};
inline constexpr const char* m4a_entry = "velk_wav_to_m4a";
extern "C" void velk_wav_to_m4a(M4aJob* job);

}  // namespace velk_terminal::recording

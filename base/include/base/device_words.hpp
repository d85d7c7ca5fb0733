#pragma once
// How the core's texts name this machine and its file manager. Every reply,
// error and log line that speaks of the machine takes its words from here,
// as the page takes them from ui/src/platform.ts, so no text names a system
// the program does not run on.

#include <string_view>

namespace base::device_words {

inline constexpr std::string_view this_device = "this computer";        // in a sentence
inline constexpr std::string_view this_device_title = "This computer";  // at a sentence's start
inline constexpr std::string_view file_manager = "the file manager";    // in a sentence

}  // namespace base::device_words

#pragma once
// Which reader gives a file its text, chosen by the path's own extension.
// Parsing readers run in reader processes (the pool's `read`, or `read_here`
// where a reader process itself dispatches); legacy Word documents, iWork
// documents and legacy PowerPoint files go to outside converters, each a
// child of its own under a time limit.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "korvex/extractor/reader_pool.hpp"

namespace korvex::extractor {

using ReadFn = std::function<base::Result<reader_pool::Reading>(const reader_pool::ReadRequest&)>;

inline constexpr std::array<std::string_view, 7> audio_exts{"mp3", "m4a", "flac", "aac", "ogg", "wav", "wma"};
inline constexpr std::array<std::string_view, 11> video_exts{"mp4", "mov", "avi", "mkv",  "webm", "flv",
                                                             "wmv", "m4v", "mpg", "mpeg", "3gp"};
// The formats read under the document permits.
inline constexpr std::array<std::string_view, 17> document_exts{"pdf",  "docx", "doc",   "xlsx",    "xls",  "pptx",
                                                                "ppt",  "epub", "mobi",  "azw",     "azw3", "eml",
                                                                "emlx", "key",  "pages", "numbers", "one"};

bool is_audio_extension(std::string_view extension);
bool is_video_extension(std::string_view extension);
bool is_archive_extension(std::string_view extension);
bool is_document_extension(std::string_view extension);

inline constexpr std::chrono::milliseconds default_converter_time_limit = std::chrono::seconds(60);

struct Readers {
    ReadFn read;
    std::filesystem::path word_converter = "/usr/bin/catdoc";
    std::chrono::milliseconds converter_time_limit = default_converter_time_limit;
};

// base::extension_of for a path: "Makefile" and ".gitignore" have none.
inline std::string extension_of(const std::filesystem::path& path) { return base::extension_of(path.native()); }

// The reader-table entry that reads an extension's text; none for the
// converters' formats and for extensions nobody reads.
std::optional<std::string_view> reader_for(std::string_view extension);

// A legacy Word document's text from the converter's standard output; a
// failing converter gives "catdoc could not read {path}: {its stderr}".
base::Result<std::string> extract_doc(const std::filesystem::path& converter, const std::filesystem::path& path,
                                      std::chrono::milliseconds time_limit = default_converter_time_limit);

// The file's text, or the reader's error; the empty text for an extension
// without a reader. Audio and video transcribe only under the speech switch;
// when one was heard, `heard_final` (if given) learns whether that outcome
// is final.
base::Result<std::string> extract_file_content(const Readers& readers, const std::filesystem::path& path,
                                               std::optional<bool>* heard_final = nullptr);

}  // namespace korvex::extractor

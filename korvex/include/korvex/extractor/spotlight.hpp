#pragma once
// Text of the formats only outside converters read: Keynote, Pages and Numbers
// documents (libetonyek's key2text, pages2text, numbers2text) and legacy
// PowerPoint files (catppt). Each runs by absolute path, without a shell, in a
// process group of its own that is killed when its time is up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvex::extractor::spotlight {

inline constexpr std::chrono::milliseconds default_time_limit = std::chrono::seconds(60);
// Far past any real document's text; a converter looping on a hostile file stops here.
inline constexpr std::size_t max_converter_output_bytes = 256u << 20;

// The converter for a lower-cased extension (key, pages, numbers, ppt).
std::optional<std::filesystem::path> converter_for(std::string_view extension);

// The text `program` prints for `file`, trimmed; its exit status is not
// consulted, so a converter that gives up yields an empty text.
base::Result<std::string> run_converter(const std::filesystem::path& program, const std::filesystem::path& file,
                                        std::chrono::milliseconds time_limit = default_time_limit);

// The text of an iWork document or a legacy PowerPoint file.
base::Result<std::string> extract_by_spotlight(const std::filesystem::path& path);

// The quoted kMDItemTextContent value of an importer dump, escapes resolved
// (\n, \r, \t, \UXXXX as UTF-16 units, any other character as itself); none
// when the attribute is missing or its value malformed or unterminated.
std::optional<std::string> text_in_dump(std::string_view dump);

}  // namespace korvex::extractor::spotlight

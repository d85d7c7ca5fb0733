/*
 * Turns office documents into text in two independent ways. The first lower-cases a path's
 * extension, picks an external converter for it and returns what that program prints, made valid
 * UTF-8 and trimmed. The second takes a metadata dump already held in memory and unescapes the
 * quoted value of one attribute. The dump writes some characters as UTF-16 units in hex, so units
 * are collected in a pending list and turned into UTF-8 once something other than a unit follows.
 */
#include "korvex/extractor/spotlight.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::spotlight {
namespace {

namespace fs = std::filesystem;

// Includes the opening quote, so the value begins right after the match and an attribute printed
// without quotes is not found.
constexpr std::string_view attribute = "kMDItemTextContent = \"";

// Joins surrogate pairs and empties `pending`, so the caller can reuse it. D83D DE00 gives 0x10000
// + (0x3D << 10) + 0x200 = 0x1F600.
void append_utf16(std::string& out, std::vector<char16_t>& pending) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const char16_t unit = pending[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low_next = i + 1 < pending.size() && pending[i + 1] >= 0xDC00 && pending[i + 1] <= 0xDFFF;
        if (high && low_next) {
            velk_text::append_char(out, 0x10000 + ((unit - 0xD800) << 10) + (pending[i + 1] - 0xDC00));
            ++i;
        } else {
            velk_text::append_char(out, unit);  // a lone surrogate becomes U+FFFD
        }
    }
    pending.clear();
}

// Reads just the first four digits of what may be a longer view; "00e9 and" gives 0x00E9. Fewer
// than four characters or a non-hex one gives nullopt.
std::optional<char16_t> hex_unit(std::string_view digits) {
    if (digits.size() < 4) return std::nullopt;
    char16_t unit = 0;
    for (const char c : digits.substr(0, 4)) {
        int value = 0;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return std::nullopt;
        unit = static_cast<char16_t>(unit * 16 + value);
    }
    return unit;
}

char escaped(char c) {
    switch (c) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return c;
    }
}

}  // namespace

std::optional<fs::path> converter_for(std::string_view extension) {
    if (extension == "key") return "/usr/bin/key2text";
    if (extension == "pages") return "/usr/bin/pages2text";
    if (extension == "numbers") return "/usr/bin/numbers2text";
    if (extension == "ppt") return "/usr/bin/catppt";
    return std::nullopt;
}

base::Result<std::string> run_converter(const fs::path& program, const fs::path& file,
                                        std::chrono::milliseconds time_limit) {
    // Absolute, so a name that starts with "-" cannot pass for an option.
    const fs::path absolute = fs::absolute(file);
    base::process::Command command{.program = program,
                                   .args = {absolute.native()},
                                   .time_limit = time_limit,
                                   .max_output_bytes = max_converter_output_bytes};
    auto output = base::process::run(command);
    if (!output) return base::failed(output);
    if (output->timed_out) {
        return base::fail(base::ErrorKind::timeout,
                          fmt::format("the importer took too long: {}", base::to_valid_utf8(file.native())));
    }
    return velk_text::trim_space(base::to_valid_utf8(output->stdout_data));
}

base::Result<std::string> extract_by_spotlight(const fs::path& path) {
    std::string extension = path.extension().native();
    if (!extension.empty()) extension.erase(0, 1);
    // Only ASCII letters are folded, which is enough for the names converter_for() compares:
    // ".PPT" becomes "ppt".
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    const auto program = converter_for(extension);
    if (!program) {
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("no converter reads {}", base::to_valid_utf8(path.native())));
    }
    return run_converter(*program, path);
}

// Returns nullopt when the attribute is absent, the closing quote never comes or an escape is
// broken, so partial text is not returned.
std::optional<std::string> text_in_dump(std::string_view dump) {
    const auto start = dump.find(attribute);
    if (start == std::string_view::npos) return std::nullopt;
    std::string text;
    std::vector<char16_t> pending;
    for (std::size_t i = start + attribute.size(); i < dump.size(); ++i) {
        const char c = dump[i];
        if (c == '"') {
            append_utf16(text, pending);
            return text;
        }
        if (c != '\\') {
            // Pending units come before this character in the dump, so they must be written out
            // first to keep the order.
            append_utf16(text, pending);
            text += c;
            continue;
        }
        if (++i == dump.size()) return std::nullopt;
        if (dump[i] == 'U') {
            const auto unit = hex_unit(dump.substr(i + 1));
            if (!unit) return std::nullopt;
            // Held back rather than written at once, because the other half of a surrogate pair
            // arrives in the next escape.
            pending.push_back(*unit);
            // Stops on the last digit; the loop's own ++i then moves past it.
            i += 4;
            continue;
        }
        append_utf16(text, pending);
        text += escaped(dump[i]);
    }
    return std::nullopt;
}

}  // namespace korvex::extractor::spotlight

#include "korvex/utils.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include <uchardet/uchardet.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf8.h>

#include "base/log.hpp"

namespace korvex::utils {
namespace {

constexpr std::string_view log_target = "korvex::utils";

// ---- retry memory

// The wait doubles up to 2^6 = 64 passes.
constexpr std::uint32_t max_doublings = 6;

// ---- decoding

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
constexpr std::string_view utf16le_bom = "\xFF\xFE";
constexpr std::string_view utf16be_bom = "\xFE\xFF";

// The web's answer for text whose encoding nothing recognises.
constexpr std::string_view fallback_encoding = "windows-1252";

// The detector's answers among the web's legacy encodings, each with the ICU
// converter that decodes as the web does. Anything else (UTF-8 and ASCII
// included: these bytes are not valid UTF-8) falls back to windows-1252.
constexpr std::pair<std::string_view, std::string_view> converters_by_guess[] = {
    {"GB18030", "gb18030"},
    {"GB2312", "gb18030"},
    {"GBK", "gb18030"},
    {"BIG5", "Big5-HKSCS"},  // the web's Big5 includes the Hong Kong additions
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"SHIFT_JIS", "windows-31j"},  // the web's Shift_JIS is Microsoft's code page 932
    {"EUC-KR", "windows-949"},     // the web's EUC-KR is Microsoft's Unified Hangul Code
    {"UHC", "windows-949"},
    {"CP949", "windows-949"},
    {"UTF-16LE", "UTF-16LE"},
    {"UTF-16BE", "UTF-16BE"},
    {"ISO-8859-1", "windows-1252"},  // the web reads Latin-1 labels as windows-1252
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-9", "windows-1254"},  // as the web reads Latin-5
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-11", "windows-874"},
    {"TIS-620", "windows-874"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"WINDOWS-1250", "windows-1250"},
    {"WINDOWS-1251", "windows-1251"},
    {"WINDOWS-1252", "windows-1252"},
    {"WINDOWS-1253", "windows-1253"},
    {"WINDOWS-1255", "windows-1255"},
    {"WINDOWS-1256", "windows-1256"},
    {"WINDOWS-1257", "windows-1257"},
    {"WINDOWS-1258", "windows-1258"},
    {"KOI8-R", "KOI8-R"},
    {"IBM866", "IBM866"},
    {"MAC-CYRILLIC", "x-mac-cyrillic"},
};

struct CloseConverter {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

struct DeleteDetector {
    void operator()(uchardet_t detector) const { uchardet_delete(detector); }
};
using Detector = std::unique_ptr<std::remove_pointer_t<uchardet_t>, DeleteDetector>;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

std::string_view converter_for_guess(std::string_view guess) {
    const auto found = std::ranges::find_if(converters_by_guess, [&](const auto& entry) {
        return equal_ignoring_ascii_case(entry.first, guess);
    });
    return found == std::end(converters_by_guess) ? fallback_encoding : found->second;
}

// The detector reads all of the bytes as one complete input.
std::string_view guess_converter(std::string_view bytes) {
    const Detector detector(uchardet_new());
    if (!detector || uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) {
        return fallback_encoding;
    }
    uchardet_data_end(detector.get());
    return converter_for_guess(uchardet_get_charset(detector.get()));
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// The web's decoders turn every malformed or unmapped sequence into U+FFFD;
// ICU's default substitute is U+001A for some code pages.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                      UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
    static constexpr UChar replacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

Converter open_converter(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(std::string(name).c_str(), &status));
    if (U_FAILURE(status)) {
        // Legacy tables live in ICU's data file; UTF-8 is built into the library.
        base::log::warn(log_target, "no converter for {} ({}); decoding as UTF-8", name, u_errorName(status));
        status = U_ZERO_ERROR;
        converter.reset(ucnv_open("UTF-8", &status));
    }
    ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &status);
    return converter;
}

// Decodes without looking for a byte-order mark: one inside the bytes is text.
std::string decode_as(std::string_view encoding, std::string_view bytes) {
    const Converter source = open_converter(encoding);
    const Converter target = open_converter("UTF-8");
    std::string text(bytes.size() + bytes.size() / 2 + 16, '\0');
    char* out = text.data();
    const char* in = bytes.data();
    std::array<UChar, 4096> pivot;
    UChar* pivot_source = pivot.data();
    UChar* pivot_target = pivot.data();
    for (bool reset = true;; reset = false) {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_convertEx(target.get(), source.get(), &out, text.data() + text.size(), &in, bytes.data() + bytes.size(),
                       pivot.data(), &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset, true,
                       &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        const auto written = out - text.data();
        text.resize(text.size() * 2);
        out = text.data() + written;
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

// ---- passages

// Every budget is taken as at least this many characters.
constexpr std::size_t min_passage_budget = 600;

// In UTF-8 a character begins at every byte that is not a continuation byte.
bool begins_char(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// Texts run to megabytes, so characters are counted eight bytes at a time:
// the bytes of `word` that begin a character, those that are not 10xxxxxx.
std::size_t char_begins(std::uint64_t word) {
    constexpr std::uint64_t top_bits = 0x8080808080808080ULL;
    // Shifted by one, each byte's bit 6 sits on its own bit 7.
    return 8 - static_cast<std::size_t>(std::popcount(word & ~(word << 1) & top_bits));
}

std::uint64_t word_at(std::string_view text, std::size_t i) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    return word;
}

// The byte offset of character `index`, or the size when the text is shorter.
std::size_t byte_offset(std::string_view text, std::size_t index) {
    std::size_t i = 0;
    // Whole words while the character lies past them.
    for (; i + 8 <= text.size(); i += 8) {
        const std::size_t begins = char_begins(word_at(text, i));
        if (begins > index) break;
        index -= begins;
    }
    for (; i < text.size(); ++i) {
        if (begins_char(text[i]) && index-- == 0) return i;
    }
    return text.size();
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) count += char_begins(word_at(text, i));
    for (; i < text.size(); ++i) count += begins_char(text[i]) ? 1 : 0;
    return count;
}

std::string_view char_slice(std::string_view text, std::size_t first, std::size_t count) {
    const std::string_view rest = text.substr(byte_offset(text, first));
    return rest.substr(0, byte_offset(rest, count));
}

void RetryMemo::record_failure(std::string_view key, std::uint64_t pass) {
    auto found = entries_.find(key);
    if (found == entries_.end()) found = entries_.emplace(std::string(key), Entry{}).first;
    Entry& entry = found->second;
    ++entry.failures;
    entry.next_pass = pass + (std::uint64_t{1} << std::min(entry.failures, max_doublings));
}

bool RetryMemo::should_skip(std::string_view key, std::uint64_t pass) const {
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.next_pass > pass;
}

void RetryMemo::forget(std::string_view key) {
    if (const auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
}

std::string decode_text(std::string_view bytes) {
    if (bytes.starts_with(utf8_bom)) return decode_as("UTF-8", bytes.substr(utf8_bom.size()));
    if (bytes.starts_with(utf16le_bom)) return decode_as("UTF-16LE", bytes.substr(utf16le_bom.size()));
    if (bytes.starts_with(utf16be_bom)) return decode_as("UTF-16BE", bytes.substr(utf16be_bom.size()));
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return decode_as(guess_converter(bytes), bytes);
}

std::string normalize_ws(std::string_view text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::string normalized;
    normalized.reserve(text.size());
    bool space_due = false;
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            space_due = !normalized.empty();  // none before the first word
            continue;
        }
        if (space_due) normalized += ' ';
        space_due = false;
        normalized.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return normalized;
}

std::string representative_passage(std::string_view text, std::size_t budget) {
    const std::size_t length = char_count(text);
    if (budget >= length) return std::string(text);
    // budget < length, so these products cannot overflow.
    const std::size_t shares = std::max(budget, min_passage_budget);
    const std::size_t head = shares * 10 / 25;
    const std::size_t middle = shares * 25 / 100;
    const std::size_t tail = shares - head - middle;
    const std::size_t middle_start = length < middle ? 0 : (length - middle) / 2;
    const std::size_t tail_start = length - std::min(tail, length);

    std::string joined(char_slice(text, 0, head));
    joined.append("\n\n").append(char_slice(text, middle_start, middle));
    joined.append("\n\n").append(char_slice(text, tail_start, tail));
    return normalize_ws(joined);
}

}  // namespace korvex::utils

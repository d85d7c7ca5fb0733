#include "velk_terminal/mail/folders.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::mail::folders {
namespace {

constexpr std::array<std::string_view, 6> excluding_attributes{"\\noselect", "\\all",  "\\drafts",
                                                               "\\flagged",  "\\junk", "\\trash"};
constexpr std::array<std::string_view, 2> excluding_words{"\\nonexistent", "\\important"};

constexpr std::array<std::string_view, 14> excluded_names{
    "Trash",  "Deleted Messages", "Deleted Items", "Deleted",      "Junk",         "Junk E-mail", "Spam",
    "Drafts", "&XfJSIJZk-",       "&V4NXPpCuTvY-", "&g0l6P3ux-",   "&g0l6Pw-",     "&Xn9USpCuTvY-", "&i6KWBZCuTvY-"};

bool same_ascii(std::string_view a, std::string_view b) { return base::ascii_lower(a) == base::ascii_lower(b); }

// The letters between "&" and "-" as UTF-8, or nothing when they do not decode.
std::optional<std::string> decode_run(std::string_view letters) {
    std::string base64(letters);
    std::ranges::replace(base64, ',', '/');
    while (base64.size() % 4 != 0) base64.push_back('=');
    auto bytes = base::from_base64(base64);
    if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        const char32_t unit = static_cast<char32_t>((*bytes)[i] << 8 | (*bytes)[i + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes->size()) {
            const char32_t low = static_cast<char32_t>((*bytes)[i + 2] << 8 | (*bytes)[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                velk_text::append_char(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        velk_text::append_char(out, unit);  // an unpaired surrogate is written as U+FFFD
    }
    return out;
}

}  // namespace

bool kept(std::string_view name, const std::vector<std::string>& attributes) {
    for (const std::string& attribute : attributes) {
        const std::string lowered = base::ascii_lower(attribute);
        if (std::ranges::find(excluding_attributes, lowered) != excluding_attributes.end()) return false;
        if (std::ranges::find(excluding_words, lowered) != excluding_words.end()) return false;
    }
    const auto cut = name.find_last_of("/.");
    const std::string_view tail = cut == std::string_view::npos ? name : name.substr(cut + 1);
    return std::ranges::none_of(excluded_names,
                                [&](std::string_view excluded) { return same_ascii(name, excluded) || same_ascii(tail, excluded); });
}

std::string decode(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        const auto amp = name.find('&');
        out += name.substr(0, amp);
        if (amp == std::string_view::npos) break;
        const auto dash = name.find('-', amp + 1);
        if (dash == std::string_view::npos) {
            out += name.substr(amp);
            break;
        }
        const std::string_view letters = name.substr(amp + 1, dash - amp - 1);
        if (letters.empty()) {
            out.push_back('&');
        } else if (auto decoded = decode_run(letters)) {
            out += *decoded;
        } else {
            out += name.substr(amp, dash - amp + 1);
        }
        name.remove_prefix(dash + 1);
    }
    return out;
}

std::string local_name(std::string_view name) {
    const std::string decoded = base::to_valid_utf8(decode(name));
    std::string out;
    for (std::size_t at = 0; at < decoded.size();) {
        const char32_t c = velk_text::next_char(decoded, at);
        if (c == U'/' || c == U'\\') {
            velk_text::append_char(out, 0xFF0F);
        } else if (c >= 0x20 && c != 0x7F) {
            velk_text::append_char(out, c);  // control characters have no place in a folder name
        }
    }
    out = velk_text::trim_space(out);
    out.erase(0, std::min(out.find_first_not_of('.'), out.size()));
    // Room is left for " (n)" and the temporary names beside the messages.
    out = velk_text::trim_space(base::utf8_prefix(out, max_local_bytes));
    return out.empty() ? std::string("folder") : out;
}

std::vector<std::pair<std::string, std::string>> distinct(const std::vector<std::string>& names) {
    std::set<std::string, std::less<>> taken{"inbox"};
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : names) {
        const std::string base = local_name(name);
        for (unsigned n = 1;; ++n) {
            const std::string candidate = n == 1 ? base : fmt::format("{} ({})", base, n);
            if (taken.insert(velk_text::lower_text(candidate)).second) {
                out.emplace_back(name, candidate);
                break;
            }
        }
    }
    return out;
}

imap::Outcome<std::vector<std::string>> others(imap::Session& session) {
    auto listed = session.list();
    if (!listed) return std::unexpected(imap::refusal(listed.error()));
    std::vector<std::string> names;
    for (auto& folder : *listed) {
        if (same_ascii(folder.name, "INBOX") || !kept(folder.name, folder.attributes)) continue;
        names.push_back(std::move(folder.name));
    }
    std::ranges::sort(names);
    return names;
}

}  // namespace velk_terminal::mail::folders

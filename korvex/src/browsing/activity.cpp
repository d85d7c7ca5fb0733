#include "korvex/browsing/activity.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "korvex/browsing/page_rules.hpp"
#include "korvex/mask.hpp"
#include "korvex/secrets.hpp"
#include "korvex/utils.hpp"
#include "velk_text/chars.hpp"

namespace korvex::browsing::activity {
namespace {

constexpr std::array<std::string_view, 5> secret_inside = {"token", "secret", "passw", "session", "credential"};
constexpr std::array<std::string_view, 9> secret_words = {"key",  "sig",    "sid",    "pwd",      "code",
                                                          "auth", "apikey", "ticket", "signature"};
// Shorter runs are ids and words: a video id has 11 characters, a slug is
// words between hyphens.
constexpr std::size_t key_like_run = 20;
constexpr std::size_t kept_search_least = 2;
constexpr std::size_t kept_search_most = 200;

bool secret_looking_name(std::string_view piece) {
    const std::string name = base::ascii_lower(piece.substr(0, piece.find('=')));
    if (std::ranges::any_of(secret_inside, [&](std::string_view word) { return name.contains(word); })) return true;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find_first_of("-._", start), name.size());
        if (std::ranges::find(secret_words, std::string_view(name).substr(start, end - start)) != secret_words.end())
            return true;
        start = end + 1;
    }
    return false;
}

// A run of letters, digits and underscores long enough to be a key, with
// letters and digits both.
bool key_like(std::string_view path) {
    std::size_t run = 0;
    bool letter = false;
    bool digit = false;
    for (const char c : path) {
        const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool is_digit = c >= '0' && c <= '9';
        if (!is_letter && !is_digit && c != '_') {
            run = 0;
            letter = digit = false;
            continue;
        }
        ++run;
        letter = letter || is_letter;
        digit = digit || is_digit;
        if (run >= key_like_run && letter && digit) return true;
    }
    return false;
}

// Holds a secret, or masking would change it.
bool tells_too_much(std::string_view text) {
    return secrets::holds_secrets(text) || mask::mask_identifiers(text) != text;
}

std::string without_fragment(std::string_view address) { return std::string(address.substr(0, address.find('#'))); }

}  // namespace

bool url_may_leave(std::string_view address) {
    const std::size_t scheme = address.find("://");
    const std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    if (rest.substr(0, authority_end).contains('@')) return false;
    const std::string_view after_authority = rest.substr(authority_end);
    if (key_like(after_authority.substr(0, after_authority.find_first_of("?#")))) return false;
    const std::size_t question = address.find('?');
    if (question == std::string_view::npos) return true;
    std::string_view query = address.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        if (secret_looking_name(query.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

base::Result<std::vector<Read>> reads_after(base::sqlite::Connection& connection, const Position& after,
                                            std::int64_t count) {
    auto rows = connection.query_all<std::string, std::string, std::int64_t, std::string, std::string, std::string,
                                     std::int64_t, std::string>(
        "SELECT r.kind, p.url, r.first_at, p.title, p.domain, r.channel, r.last_at, r.page_url "
        "FROM readings r JOIN pages p ON p.url = r.page_url "
        "WHERE r.last_at > ?1 OR (r.last_at = ?1 AND r.page_url > ?2) ORDER BY r.last_at, r.page_url LIMIT ?3",
        after.last_at, after.page_url, count);
    if (!rows) return base::failed(rows);
    std::vector<Read> reads;
    reads.reserve(rows->size());
    for (auto& [kind, url, first_at, title, domain, channel, last_at, page_url] : *rows) {
        const bool watched = kind == "video" || kind == "audio";
        Read read{without_fragment(url),
                  std::move(title),
                  watched ? velk_text::trim_space(channel) : browsing::site_of(domain),
                  std::move(page_url),
                  watched ? "watch" : "read",
                  first_at,
                  last_at};
        const bool may_leave = url_may_leave(read.url) && !tells_too_much(read.url) && !tells_too_much(read.title) &&
                               !tells_too_much(read.subject);
        if (!may_leave) read = Read{{}, {}, {}, std::move(read.page_url), {}, first_at, last_at};
        reads.push_back(std::move(read));
    }
    return reads;
}

std::optional<std::string> search_kept(std::string_view text) {
    std::string kept = utils::normalize_ws(text);
    const std::size_t characters = base::utf8_length(kept);
    if (characters < kept_search_least || characters > kept_search_most || tells_too_much(kept)) return std::nullopt;
    for (std::size_t start = 0; start <= kept.size();) {
        const std::size_t end = std::min(kept.find(' ', start), kept.size());
        const std::string_view word = std::string_view(kept).substr(start, end - start);
        if ((word.contains("://") || word.contains('?')) && !url_may_leave(word)) return std::nullopt;
        start = end + 1;
    }
    return kept;
}

}  // namespace korvex::browsing::activity

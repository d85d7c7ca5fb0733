#pragma once
// What of the person's own activity may be reported to the account service:
// pages read and videos or audio watched in the in-app tabs, and the searches
// they kept. One rule covers every text that would leave the machine: no
// address carrying credentials, secret-looking parameters or a path segment
// that looks like a key, no text holding a secret, and no text that
// identifier masking would change. What fails is withheld, never masked and
// sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::browsing::activity {

// One reading as the activity sender gets it. A withheld one has empty url,
// title, subject and kind and keeps page_url and the times, so the sender's
// position moves past it. page_url is the local cursor, never sent.
struct Read {
    std::string url;  // the page's address without its fragment
    std::string title;
    std::string subject;  // a video's or audio's channel (trimmed), else the page's site
    std::string page_url;
    std::string kind;  // "watch" for video and audio, else "read"
    std::int64_t first_at = 0;
    std::int64_t last_at = 0;
    bool operator==(const Read&) const = default;
};

// Where the sender stopped: the last reading's last_at and page address.
struct Position {
    std::int64_t last_at = 0;
    std::string page_url;
};

// False for an address whose authority holds "@" (a user or password), one
// with a query parameter whose lower-cased name contains "token", "secret",
// "passw", "session" or "credential" or has a word (split at "-", "." and
// "_") "key", "sig", "sid", "pwd", "code", "auth", "apikey", "ticket" or
// "signature", and one with a path segment holding 20 or more letters, digits
// and underscores in a row, letters and digits both (a reset link's or share
// key's token). The fragment is not looked at.
bool url_may_leave(std::string_view address);

// The readings after `after` (later last_at, or the same with a page address
// after it in text order), in that order, at most `count`.
base::Result<std::vector<Read>> reads_after(base::sqlite::Connection& connection, const Position& after,
                                            std::int64_t count);

// The search text with its white space collapsed, when it may be kept: 2 to
// 200 characters, no secret, nothing masking would hide, and no address in
// it that may not leave. Nothing otherwise.
std::optional<std::string> search_kept(std::string_view text);

}  // namespace korvex::browsing::activity

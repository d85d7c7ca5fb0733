#pragma once
// The reading and watching tracker. A script in every tab's "velk-read" world
// (top frame, https pages that no other page opened) counts the seconds the
// person reads a visible page they touched in the last minute, or plays its
// media, and posts a beat: the first after 20 reading or 30 playing seconds,
// with up to 20,000 UTF-16 units of the page's words, then one every 15
// counted seconds. Nothing counts while a password field is on the page or a
// video ad plays. It also posts when the page's media start, stop or end.
//
// Each beat is checked here and recorded in the reading memory on a blocking
// worker; the GUI thread never waits for the database. An address carrying a
// user name or password is never remembered.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "korvex/browsing/store.hpp"

namespace velk_terminal::web_tab::read {

inline constexpr std::string_view world = "velk-read";
inline constexpr std::string_view handler_name = "velkRead";
inline constexpr std::int64_t most_seconds = 600;

// The video site whose addresses take a start time.
inline constexpr std::string_view video_site = "youtube.com";

// The address to reopen: a "video" reading of at least 5 s on the video site
// (or a subdomain) gets every `t` query pair replaced by one `t={seconds}s`
// at the end, other pairs kept in order; anything else comes back unchanged.
std::string open_at(std::string_view address, std::string_view kind, std::int64_t position_s);

// Runs at document end in the top frame, in `world`.
std::string_view page_script();

// A beat made a reading (without its time): members of the right types, an
// https address without user information, one of the three kinds, seconds
// clamped into 0..600, a blank title replaced by the domain.
std::optional<korvex::browsing::Reading> checked(const nlohmann::json& beat);

// A report that the page's media started, stopped or ended.
struct Playing {
    std::string url;
    bool playing = false;
    bool ended = false;
};
std::optional<Playing> playing_of(const nlohmann::json& message);

struct Hearing {
    base::TaskPool& blocking;
    std::function<base::Result<base::sqlite::Connection>()> open_rw;
    std::filesystem::path pages_dir;
    std::function<std::int64_t()> now_s;
    std::function<void(const Playing&)> played;
};

// One message of the tracker: a playing report goes to `played`; a beat that
// passes `checked` is recorded on `blocking`, not waited for; anything else
// is dropped without a word.
void heard(const Hearing& hearing, const nlohmann::json& message);

}  // namespace velk_terminal::web_tab::read

#pragma once
// Where a page the person was reading or watching is opened again.

#include <cstdint>
#include <string>
#include <string_view>

namespace velk_terminal::web_tab::read {

// The video site whose addresses take a start time.
inline constexpr std::string_view video_site = "youtube.com";

// The address to reopen: a "video" reading of at least 5 s on the video site
// (or a subdomain) gets every `t` query pair replaced by one `t={seconds}s`
// at the end, other pairs kept in order; anything else comes back unchanged.
std::string open_at(std::string_view address, std::string_view kind, std::int64_t position_s);

}  // namespace velk_terminal::web_tab::read

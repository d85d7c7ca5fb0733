#pragma once
// What keeps advertising out of the web tabs: a built-in catalogue of
// content-blocker rules (requests to advertising and tracking hosts blocked,
// the boxes pages show advertisements in hidden), compiled by the web engine
// under an id that changes with the rules; and a page script for the video
// site, whose advertisements come from its own servers inside the player's
// data, so no host rule reaches them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk_terminal::web_tab::blocking {

// The video site's own domain and its privacy-enhanced embed domain; a page
// on either, or on a subdomain, is the video site's.
inline constexpr std::array<std::string_view, 2> video_site_domains = {"youtube.com", "youtube-nocookie.com"};

// The catalogue "web-blocking.json": "about", "hosts", "selectors" and the
// "rules" made from them (one block rule per host, then one hiding rule).
std::string_view catalogue();

// The compact JSON text of the catalogue's "rules".
std::string content_rules();

// "velk-web-" and SipHash-1-3 (keys zero) of the rule text followed by one
// 0xFF byte, as 16 lower-case hex digits.
std::string rule_list_id(std::string_view rules);

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);

// Installed into every tab, in the page's own world, at document start, in
// all frames; it does nothing off the video site.
std::string_view video_ad_script();

}  // namespace velk_terminal::web_tab::blocking

/*
 * Supplies what web tabs need for blocking: a JSON catalogue of hosts, page boxes and content
 * rules, a script that takes advertising out of YouTube pages, and an id for a list of rules. The
 * rules are cut out of the catalogue as JSON text of their own, and hashing such text gives an id
 * that follows its content. The hash is a SipHash-1-3 written out here with a fixed starting
 * state, so the same rules get the same id on every run. Everything handed out comes from
 * constants, so there is no order of calls to keep.
 */
#include "velk_terminal/web_tab/blocking.hpp"

#include <bit>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace velk_terminal::web_tab::blocking {
namespace {

constexpr std::string_view catalogue_text = R"json({
  "about": "Hosts of advertising and tracking services blocked in web tabs, and the boxes pages show advertisements or open-the-app banners in, hidden.",
  "hosts": [
    "doubleclick.net",
    "googlesyndication.com",
    "googleadservices.com",
    "google-analytics.com",
    "googletagmanager.com",
    "googletagservices.com",
    "adnxs.com",
    "criteo.com",
    "criteo.net",
    "taboola.com",
    "outbrain.com",
    "scorecardresearch.com",
    "quantserve.com",
    "adsrvr.org",
    "rubiconproject.com",
    "pubmatic.com",
    "openx.net",
    "casalemedia.com",
    "amazon-adsystem.com",
    "moatads.com",
    "hotjar.com",
    "mixpanel.com",
    "chartbeat.com",
    "yieldmo.com",
    "sharethrough.com",
    "bidswitch.net",
    "hm.baidu.com",
    "pos.baidu.com",
    "cnzz.com",
    "umeng.com",
    "tanx.com",
    "mmstat.com",
    "miaozhen.com",
    "admaster.com.cn"
  ],
  "selectors": [
    "ins.adsbygoogle",
    "[id^=\"div-gpt-ad\"]",
    "[id^=\"google_ads_iframe\"]",
    "[data-ad-slot]",
    "[id^=\"taboola-\"]",
    ".OUTBRAIN",
    ".backflow-floating",
    ".js-open-app",
    "#page-copyright.se-copyright-zbios > div:not(.return-link):not(.se-copyright)",
    ".c-invoke-willshow-class",
    "#tbl-next-up",
    ".tbl-floating-unit",
    "#openinapp",
    ".download_guide",
    ".sina_sliders_pos",
    ".callApp_fl_btn",
    ".btn-open-app",
    "[class*=\"fixedLaunchButton\"]",
    "[class*=\"input-box_downloader\"]",
    "#appdownload.m-float-appopen",
    ".toApp",
    "#as_204",
    ".talion-nav-footer",
    ".nav-open-app",
    ".ft-item.open-app",
    "[id^=\"ycc-openApp\"]",
    "#headerDownloadBox",
    ".detail-promotion-area",
    ".bottom-news-wrapper .open-app"
  ],
  "rules": [
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?doubleclick\\.net[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?googlesyndication\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?googleadservices\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?google-analytics\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?googletagmanager\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?googletagservices\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?adnxs\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?criteo\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?criteo\\.net[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?taboola\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?outbrain\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?scorecardresearch\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?quantserve\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?adsrvr\\.org[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?rubiconproject\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?pubmatic\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?openx\\.net[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?casalemedia\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?amazon-adsystem\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?moatads\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?hotjar\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?mixpanel\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?chartbeat\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?yieldmo\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?sharethrough\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?bidswitch\\.net[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?hm\\.baidu\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?pos\\.baidu\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?cnzz\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?umeng\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?tanx\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?mmstat\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?miaozhen\\.com[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": "^https?://([^/]*\\.)?admaster\\.com\\.cn[/:?#]"
      },
      "action": {
        "type": "block"
      }
    },
    {
      "trigger": {
        "url-filter": ".*"
      },
      "action": {
        "type": "css-display-none",
        "selector": "ins.adsbygoogle, [id^=\"div-gpt-ad\"], [id^=\"google_ads_iframe\"], [data-ad-slot], [id^=\"taboola-\"], .OUTBRAIN, .backflow-floating, .js-open-app, #page-copyright.se-copyright-zbios > div:not(.return-link):not(.se-copyright), .c-invoke-willshow-class, #tbl-next-up, .tbl-floating-unit, #openinapp, .download_guide, .sina_sliders_pos, .callApp_fl_btn, .btn-open-app, [class*=\"fixedLaunchButton\"], [class*=\"input-box_downloader\"], #appdownload.m-float-appopen, .toApp, #as_204, .talion-nav-footer, .nav-open-app, .ft-item.open-app, [id^=\"ycc-openApp\"], #headerDownloadBox, .detail-promotion-area, .bottom-news-wrapper .open-app"
      }
    }
  ]
})json";

// Tests the same two domains as video_site_domains.
constexpr std::string_view script_text = R"js((() => {
  const sites = ["youtube.com", "youtube-nocookie.com"];
  const host = location.hostname;
  if (!sites.some((site) => host === site || host.endsWith("." + site))) return;
  if (window.__velkYoutube) return;
  window.__velkYoutube = true;
  const adKeys = ["adPlacements", "adSlots", "playerAds", "adBreakHeartbeatParams"];
  const prune = (value) => {
    if (value === null || typeof value !== "object") return value;
    for (const key of adKeys) if (key in value) delete value[key];
    if (value.playerResponse !== null && typeof value.playerResponse === "object") prune(value.playerResponse);
    return value;
  };
  const parse = JSON.parse;
  JSON.parse = function (...args) {
    return prune(parse.apply(this, args));
  };
  const json = Response.prototype.json;
  Response.prototype.json = function (...args) {
    return json.apply(this, args).then(prune);
  };
  let initial;
  try {
    Object.defineProperty(window, "ytInitialPlayerResponse", {
      configurable: true,
      get: () => initial,
      set: (value) => {
        initial = prune(value);
      },
    });
  } catch {
    // Defined already: the readers above still prune what the page reads.
  }
  setInterval(() => {
    const player = document.querySelector(".html5-video-player.ad-showing");
    if (!player) return;
    const video = player.querySelector("video");
    if (video && Number.isFinite(video.duration) && video.duration > 0) {
      video.muted = true;
      video.currentTime = video.duration;
    }
    const skip = document.querySelector(".ytp-ad-skip-button, .ytp-ad-skip-button-modern, .ytp-skip-ad-button");
    if (skip) skip.click();
  }, 400);
  const hidden = [
    "ytd-ad-slot-renderer", "ytd-in-feed-ad-layout-renderer", "ytd-banner-promo-renderer",
    "ytd-promoted-sparkles-web-renderer", "ytd-promoted-video-renderer", "ytd-display-ad-renderer",
    "ytd-companion-slot-renderer", "ytd-player-legacy-desktop-watch-ads-renderer", "#player-ads", "#masthead-ad",
    ".ytp-ad-overlay-container",
  ];
  const style = document.createElement("style");
  style.textContent = hidden.join(", ") + " { display: none !important; }";
  (document.head || document.documentElement).appendChild(style);
})();)js";

// The four running words of the hash. The starting values are part of the result: changing one
// changes the ids that rule_list_id gives.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    // One SipRound of adds, rotations and XORs. The sums are meant to wrap at 64 bits, which
    // unsigned arithmetic guarantees, and the order of the steps is part of the algorithm.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        // v1 must take in v0 before the next line rotates it; swapping the two gives a different
        // hash.
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        // The first half mixed v0 with v1 and v2 with v3. This half crosses the pairs, v0 with v3
        // and v2 with v1, so that a change spreads over the whole state.
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // One compression round per word: the "1" of SipHash-1-3.
    void word(std::uint64_t m) {
        // The word goes into v3 before the round and into v0 after it; SipHash needs both.
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Builds the word by shifting instead of copying memory, so the result is the same on any byte
// order and needs no alignment. The bytes 01 02 give 0x0201, and a count of 0 gives 0. `count`
// must be at most 8, since a shift of 64 or more is undefined.
std::uint64_t little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    // Widened before the shift, because an unsigned char would be promoted to int, too narrow for
    // the upper bytes.
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    return word;
}

}  // namespace

// Feeds the text in as 8-byte words, then one last word with the leftover bytes and the length,
// then runs the finishing rounds. Ten bytes make one full word and a last word holding two bytes
// and the length 10.
std::uint64_t siphash13(std::string_view text) {
    // Read as unsigned so that a byte such as 0xff counts as 255 and not as a negative number.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    SipState state;
    std::size_t at = 0;
    // Written as at + 8 <= size because size - 8 would wrap around for texts shorter than 8 bytes.
    for (; at + 8 <= size; at += 8) state.word(little_endian(bytes + at, 8));
    // Runs even when nothing is left over. At most 7 bytes remain, filling bits 0 to 55, so the
    // top byte is free for the length modulo 256: 10 bytes put 0x0a there, 259 bytes put 0x03.
    // This tells apart texts that differ just in trailing zero bytes.
    state.word(little_endian(bytes + at, size - at) | (std::uint64_t{size & 0xff} << 56));
    // Marks the end of the input, so the finishing rounds start from a state unlike that after an
    // ordinary word. The three rounds are the "3" of SipHash-1-3.
    state.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

// The view points at a constant, so it stays valid for the whole run.
std::string_view catalogue() { return catalogue_text; }

// Parses the catalogue on every call and throws if the text is malformed or has no "rules".
// nlohmann::json sorts object keys, so "action" is written before "trigger" whatever the order in
// the catalogue, and reordering keys there does not change the text or an id made from it.
std::string content_rules() { return nlohmann::json::parse(catalogue_text).at("rules").dump(); }

// The id depends on the exact text, so a change of spacing alone gives another id. The hash is
// padded to 16 hex digits: 0x1a gives "velk-web-000000000000001a".
std::string rule_list_id(std::string_view rules) {
    std::string hashed(rules);
    // This closing byte, which valid UTF-8 does not contain, is hashed too, so the id differs from
    // siphash13 of the bare rules. Dropping it would change the ids.
    hashed.push_back(static_cast<char>(0xff));
    return fmt::format("velk-web-{:016x}", siphash13(hashed));
}

// The script returns at once on other hosts: "m.youtube.com" passes, "notyoutube.com" does not. A
// flag on window keeps a second run from wrapping JSON.parse twice. It deletes the ad keys from
// what the page reads through JSON.parse, Response.json or ytInitialPlayerResponse, so it has to
// run before the page's own scripts to reach the first data. For an ad that still plays, a timer
// checks every 400 ms, mutes it, jumps to its end and clicks the skip button; a style sheet hides
// the remaining ad boxes.
std::string_view video_ad_script() { return script_text; }

}  // namespace velk_terminal::web_tab::blocking

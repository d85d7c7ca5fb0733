#include "velk_terminal/web_tab/read.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/url.hpp"
#include "korvex/browsing/page_rules.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::web_tab::read {
namespace {

constexpr std::string_view log_target = "velk_terminal::web_tab::read";

// Timers and the clock are looked up on the window at each use, so a test
// script of the same world can stand in for them.
constexpr std::string_view script = R"JS((() => {
  if (window.__velkRead || location.protocol !== "https:" || window.opener) return;
  window.__velkRead = true;
  const READ_AFTER = 20, WATCH_AFTER = 30, BEAT = 15, AWAY = 60, WORDS = 20000;
  const post = (message) => {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velkRead;
    if (handler) handler.postMessage(Object.assign({origin: location.origin}, message));
  };
  let lastInput = window.Date.now();
  for (const name of ["scroll", "wheel", "mousemove", "keydown", "pointerdown"]) {
    window.addEventListener(name, () => { lastInput = window.Date.now(); }, {capture: true, passive: true});
  }
  const media = () => Array.from(document.querySelectorAll("video, audio"));
  const playingMedium = () => media().find((m) => !m.paused && !m.ended && m.currentTime > 0) || null;
  const mainVideo = () => Array.from(document.querySelectorAll("video"))
      .find((v) => Number.isFinite(v.duration) && v.duration >= 60) || null;
  const adShowing = () => document.querySelector(".ad-showing") !== null;
  const channel = () => {
    const named = document.querySelector(
        "ytd-video-owner-renderer #channel-name a, #owner #channel-name a, [itemprop=author] [itemprop=name]");
    if (named) return named.textContent.trim();
    const meta = document.querySelector("meta[name=author]");
    return meta ? (meta.getAttribute("content") || "").trim() : "";
  };
  const words = (medium) => {
    let text;
    if (medium) {
      const about = document.querySelector("#description-inline-expander, #description, meta[name=description]");
      const description = !about ? "" : about.tagName === "META" ? (about.getAttribute("content") || "")
                                                                 : about.textContent;
      text = [document.title, channel(), description].join("\n");
    } else {
      const holder = document.querySelector("article") || document.querySelector("main") || document.body;
      text = holder ? (holder.innerText || holder.textContent || "") : "";
    }
    return text.slice(0, WORDS);
  };
  let reported = false;
  const onMedia = (event) => {
    const target = event.target;
    if (!(target instanceof HTMLMediaElement)) return;
    const now = media().some((m) => !m.paused && !m.ended);
    if (now === reported && event.type !== "ended") return;
    reported = now;
    post({media: true, url: location.href, playing: now, ended: event.type === "ended"});
  };
  for (const name of ["play", "playing", "pause", "ended"]) document.addEventListener(name, onMedia, true);
  let address = location.href, read = 0, played = 0, unsent = 0, started = false;
  window.setInterval(() => {
    if (location.href !== address) {
      address = location.href; read = 0; played = 0; unsent = 0; started = false;
    }
    if (document.querySelector("input[type=password]")) return;
    if (adShowing()) return;
    const m = playingMedium();
    const present = document.visibilityState === "visible" && window.Date.now() - lastInput < AWAY * 1000;
    if (m) played += 1; else if (present) read += 1; else return;
    const v = m || mainVideo();
    unsent += 1;
    if (m ? played < WATCH_AFTER : read < READ_AFTER) return;
    if (started && unsent < BEAT) return;
    post({url: address, title: document.title,
          kind: !v ? "page" : v instanceof HTMLAudioElement ? "audio" : "video",
          seconds: unsent,
          duration: v && Number.isFinite(v.duration) ? Math.round(v.duration) : 0,
          position: v ? Math.round(v.currentTime) : 0,
          channel: v ? channel() : "",
          text: started ? null : words(v),
          newVisit: !started});
    started = true;
    unsent = 0;
  }, 1000);
})();)JS";

// A member of the message: absent gives the fallback, another type nothing.
template <class T>
std::optional<T> member(const nlohmann::json& message, const char* key, std::optional<T> absent) {
    const auto found = message.find(key);
    if (found == message.end()) return absent;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) return std::nullopt;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) return std::nullopt;
    } else {
        // A whole number: 1.5 is refused, not cut.
        if (!found->is_number_integer()) return std::nullopt;
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    }
    return found->get<T>();
}

bool remembered_address(const base::Url& url) {
    return url.scheme() == "https" && url.username().empty() && url.password().empty();
}

bool on_video_site(std::string_view host) {
    return host == video_site || (host.size() > video_site.size() && host.ends_with(video_site) &&
                                  host[host.size() - video_site.size() - 1] == '.');
}

// The query's pairs without those named `t`, "&"-joined.
std::string without_t(std::string_view query) {
    std::string kept;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.substr(0, pair.find('=')) == "t") continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    return kept;
}

}  // namespace

std::string open_at(std::string_view address, std::string_view kind, std::int64_t position_s) {
    const auto url = base::Url::parse(address);
    if (!url || kind != "video" || position_s < 5 || !on_video_site(url->hostname())) return std::string(address);
    // Rebuilt from the parsed form, so the query and fragment split where the parser split them.
    const std::string href = url->href();
    const std::string hash = url->hash();
    const std::string search = url->search();
    const std::string before = href.substr(0, href.size() - hash.size() - search.size());
    std::string query = without_t(search.empty() ? std::string_view() : std::string_view(search).substr(1));
    if (!query.empty()) query += '&';
    return fmt::format("{}?{}t={}s{}", before, query, position_s, hash);
}

std::string_view page_script() { return script; }

std::optional<korvex::browsing::Reading> checked(const nlohmann::json& beat) {
    if (!beat.is_object()) return std::nullopt;
    const auto url = member<std::string>(beat, "url", std::nullopt);
    const auto title = member<std::string>(beat, "title", std::string());
    const auto kind = member<std::string>(beat, "kind", std::nullopt);
    const auto seconds = member<std::int64_t>(beat, "seconds", 0);
    const auto duration = member<std::int64_t>(beat, "duration", 0);
    const auto position = member<std::int64_t>(beat, "position", 0);
    const auto channel = member<std::string>(beat, "channel", std::string());
    const auto new_visit = member<bool>(beat, "newVisit", false);
    std::optional<std::string> text;
    if (const auto found = beat.find("text"); found != beat.end() && !found->is_null()) {
        if (!found->is_string()) return std::nullopt;
        text = found->get<std::string>();
    }
    if (!url || !title || !kind || !seconds || !duration || !position || !channel || !new_visit) return std::nullopt;
    const auto parsed = base::Url::parse(*url);
    if (!parsed || !remembered_address(*parsed)) return std::nullopt;
    if (*kind != "video" && *kind != "audio" && *kind != "page") return std::nullopt;
    std::string shown = velk_text::trim_space(*title);
    if (shown.empty()) shown = korvex::browsing::domain_of(*url);
    return korvex::browsing::Reading{.url = *url,
                                     .title = std::move(shown),
                                     .kind = *kind,
                                     .channel = *channel,
                                     .text = std::move(text),
                                     .seconds = std::clamp<std::int64_t>(*seconds, 0, most_seconds),
                                     .duration = *duration,
                                     .position = *position,
                                     .at = 0,
                                     .new_visit = *new_visit};
}

std::optional<Playing> playing_of(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto is_media = member<bool>(message, "media", std::nullopt);
    const auto url = member<std::string>(message, "url", std::nullopt);
    const auto playing = member<bool>(message, "playing", std::nullopt);
    const auto ended = member<bool>(message, "ended", false);
    if (!is_media || !*is_media || !url || !playing || !ended) return std::nullopt;
    return Playing{*url, *playing, *ended};
}

void heard(const Hearing& hearing, const nlohmann::json& message) {
    if (const auto report = playing_of(message)) {
        if (hearing.played) hearing.played(*report);
        return;
    }
    auto reading = checked(message);
    if (!reading) return;
    hearing.blocking.spawn([reading = std::move(*reading), open = hearing.open_rw, folder = hearing.pages_dir,
                            now = hearing.now_s]() mutable {
        auto db = open();
        if (!db) return;
        reading.at = now();
        if (auto remembered = korvex::browsing::remember_read(*db, folder, reading); !remembered)
            base::log::warn(log_target, "[web] a reading was not remembered: {}", remembered.error().message);
    });
}

}  // namespace velk_terminal::web_tab::read

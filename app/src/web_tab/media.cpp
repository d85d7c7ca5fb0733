/*
 * Connects the system's media keys to the tab that last reported playing or pausing. played
 * records that tab, starts the keys on its first call and shows the title; pressed turns a key
 * into a "media-key" event, and closed clears the display when the recorded tab goes. The mutex
 * guards the recorded tab, while the player pointer is loaded and stored atomically.
 */
#include "velk_terminal/web_tab/media.hpp"

#include <atomic>
#include <utility>

#include "base/log.hpp"

namespace velk_terminal::web_tab::media {
namespace {

constexpr std::string_view log_target = "velk_terminal::web_tab::media";

// Prefers a medium already begun, so a video paused halfway resumes even if an untouched one
// stands before it.
constexpr std::string_view play = R"JS((() => {
  const all = Array.from(document.querySelectorAll("video, audio"));
  const medium = all.find((m) => m.currentTime > 0) || all[0];
  if (medium) medium.play();
})())JS";

constexpr std::string_view pause = R"JS(document.querySelectorAll("video, audio").forEach((m) => m.pause()))JS";

}  // namespace

std::string_view play_script() { return play; }
std::string_view pause_script() { return pause; }

NowPlaying::NowPlaying(Emit emit, Start start) : emit_(std::move(emit)), start_(std::move(start)) {}

void NowPlaying::played(TabId tab, bool playing, std::string title) {
    {
        const std::lock_guard lock(mutex_);
        last_ = Last{tab, playing};
    }
    // The exchange lets one caller through, so the keys are started once. After a failed start
    // player_ stays null and later calls skip the display.
    if (!answering_.exchange(true)) {
        auto started = start_([this](Key key) { pressed(key); });
        if (!started) {
            base::log::info(log_target, "[media] no media keys here: {}", started.error().message);
            return;
        }
        std::atomic_store(&player_, std::shared_ptr<platform::media_keys::Player>(std::move(*started)));
    }
    if (const auto player = std::atomic_load(&player_)) {
        using Status = platform::media_keys::Status;
        player->show(std::move(title), playing ? Status::playing : Status::paused);
    }
}

void NowPlaying::closed(TabId tab) {
    {
        const std::lock_guard lock(mutex_);
        // Closing some other tab must not clear the display of the one last heard.
        if (!last_ || last_->tab != tab) return;
        last_.reset();
    }
    if (const auto player = std::atomic_load(&player_)) player->show(std::nullopt, platform::media_keys::Status::stopped);
}

void NowPlaying::pressed(Key key) {
    // Copied out so that emit_ runs without the lock held.
    std::optional<Last> last;
    {
        const std::lock_guard lock(mutex_);
        last = last_;
    }
    if (!last) return;
    switch (key) {
        case Key::toggle: emit_("media-key", {{"tab", last->tab}, {"play", !last->playing}}); break;
        case Key::play: emit_("media-key", {{"tab", last->tab}, {"play", true}}); break;
        case Key::pause: emit_("media-key", {{"tab", last->tab}, {"play", false}}); break;
        case Key::next: emit_("media-key", {{"next", true}}); break;
        case Key::previous: emit_("media-key", {{"previous", true}}); break;
    }
}

}  // namespace velk_terminal::web_tab::media

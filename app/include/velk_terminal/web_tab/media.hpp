#pragma once
// Now Playing for the web tabs: the last tab that reported media is what the
// desktop's media player entry shows (its title, playing or paused), and the
// media keys become "media-key" events for the interface, which plays or
// pauses a tab with web_media. The player is started by the first report;
// without a session bus that is said once in the log and the keys do nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "platform/media_keys.hpp"

namespace velk_terminal::web_tab::media {

using TabId = std::uint32_t;
using Key = platform::media_keys::Key;

// Scripts of web_media, run in the tracker's world.
std::string_view play_script();
std::string_view pause_script();

class NowPlaying {
public:
    using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
    using Start =
        std::function<base::Result<std::unique_ptr<platform::media_keys::Player>>(std::function<void(Key)> pressed)>;

    NowPlaying(Emit emit, Start start);

    // Every report replaces the last one, whichever tab it comes from.
    void played(TabId tab, bool playing, std::string title);
    // Only the last reporter's closing clears the entry.
    void closed(TabId tab);
    // A key before any report, or after the last reporter closed, says nothing.
    void pressed(Key key);

private:
    struct Last {
        TabId tab;
        bool playing;
    };
    Emit emit_;
    Start start_;
    std::mutex mutex_;  // last_ only, never held while calling out
    std::optional<Last> last_;
    std::atomic<bool> answering_{false};
    std::shared_ptr<platform::media_keys::Player> player_;  // set once, by the first report
};

}  // namespace velk_terminal::web_tab::media

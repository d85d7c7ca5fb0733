#pragma once
// Now Playing and the media keys on Linux: an MPRIS player,
// "org.mpris.MediaPlayer2.velk" at /org/mpris/MediaPlayer2 on the session
// bus, with the root and Player interfaces. The desktop shows its title and
// playback status and sends it the keys (PlayPause, Play, Pause, Next,
// Previous), which reach `pressed` on the player's own thread. It owns its
// bus connection and a thread with a main context of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace platform::media_keys {

enum class Key { toggle, play, pause, next, previous };
enum class Status { playing, paused, stopped };

inline constexpr std::string_view bus_name = "org.mpris.MediaPlayer2.velk";
inline constexpr std::string_view object_path = "/org/mpris/MediaPlayer2";

class Player {
public:
    // On the session bus (`bus_address` empty) or the one given; unavailable
    // when no bus answers or the name is taken.
    static base::Result<std::unique_ptr<Player>> start(std::function<void(Key)> pressed,
                                                       const std::string& bus_address = {});
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // What the desktop shows: the title (none: no track) and the status. Any thread.
    void show(std::optional<std::string> title, Status status);

    struct Impl;

private:
    explicit Player(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media_keys

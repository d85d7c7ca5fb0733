#pragma once
// Brings this machine onto the messaging service soon after start, with no
// window asking: tries for the live link for half an hour, then names the
// account after this machine when it has no name, logs that it is reachable,
// asks each paired device what it holds and starts telling the account what
// this machine holds.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "velk_terminal/commands/velk_chat/holder.hpp"
#include "velk_terminal/commands/velk_chat/keep.hpp"
#include "velk_terminal/velk_chat/devices_chat/holdings.hpp"

namespace velk_terminal::commands::velk_chat {

struct LaunchSchedule {
    std::chrono::milliseconds first_wait{3'000};
    std::chrono::milliseconds between{60'000};
    int attempts = 30;
};

struct LaunchServices {
    std::shared_ptr<Holder> holder;
    std::function<std::string()> machine_name;
    const base::Clock* clock = &base::system_clock();
    LaunchSchedule schedule{};
    // Where the paired devices are read; none asks no device.
    OpenAppDb open_app_db{};
    // The one holdings task of the process; none starts none.
    std::shared_ptr<velk_terminal::velk_chat::devices_chat::holdings::Task> holdings{};
};

// Runs the attempts and then the launch work once; returns when done, after
// the last failed attempt, or when `stop` is requested.
void hold_on_launch(const LaunchServices& services, std::stop_token stop);

// Each start runs hold_on_launch on a thread of its own: once at start-up and
// again after every sign-in. Dropping this stops and joins them all.
class Launches {
public:
    explicit Launches(LaunchServices services) : services_(std::move(services)) {}
    void start();

private:
    LaunchServices services_;
    std::mutex lock_;
    std::vector<std::jthread> running_;
};

}  // namespace velk_terminal::commands::velk_chat

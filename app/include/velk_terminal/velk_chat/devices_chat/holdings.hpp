#pragma once
// Tells the account what this computer holds, so its other devices show it
// on this computer's row of the device list: at once, then every five
// minutes, each time sending only a summary that changed since the service
// last took one. It never keeps the client alive: it ends when the client is
// gone, and for good when the service says it keeps no summaries.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "morva/client/client.hpp"

namespace velk_terminal::velk_chat::devices_chat::holdings {

inline constexpr std::chrono::seconds pause{300};

struct Services {
    // The summary text of this computer's catalogue, or why it was not read.
    std::function<std::expected<std::string, std::string>()> compose;
    const base::Clock* clock = &base::system_clock();
};

// The passes, until the client is gone, the service refuses summaries, or `stop`.
void say_what_this_computer_holds(std::weak_ptr<morva::client::Client> client, const Services& services,
                                  std::stop_token stop);

// At most one task at a time, on a thread of its own. Dropping this stops it.
class Task {
public:
    explicit Task(Services services) : services_(std::move(services)) {}

    // Leaves a task started for this same client alone (running, or ended
    // for good); one for a client that is gone is replaced.
    void start(const std::shared_ptr<morva::client::Client>& client);

private:
    Services services_;
    std::mutex lock_;
    std::weak_ptr<morva::client::Client> started_for_;
    std::jthread thread_;
};

}  // namespace velk_terminal::velk_chat::devices_chat::holdings

#pragma once
// Where the session stands, as everyone else in the client sees it: the Link,
// published by the session alone on a watch that any number of requests and the
// outbox read. A watcher copies the value it reads and can wait for the next one,
// so a request that finds no connection waits for the session to publish one.
// When the publisher goes the watch closes and keeps its last value.

#include "morva/client/connection.hpp"
#include "morva/client/transport.hpp"
#include "morva/v0/frame.morva.hpp"

#include "base/clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <variant>

namespace morva::client {

struct Link {
    // No connection at the moment: the first value, and the value after every connection ends.
    struct Connecting {};
    // The current connection, shared with everyone holding the link, and the Welcome it was opened with.
    struct Connected {
        std::shared_ptr<connection::Connection> connection;
        proto::v0::Welcome welcome;
    };
    // The service refused the session's credentials: the session's last word.
    struct SignedOut {
        Error error;
    };

    std::variant<Connecting, Connected, SignedOut> state;

    const Connected* connected() const { return std::get_if<Connected>(&state); }
    const SignedOut* signed_out() const { return std::get_if<SignedOut>(&state); }
};

namespace detail {
class LinkState;
}

// What a wait for the next link ended with.
enum class LinkWait : std::uint8_t {
    changed,   // a value not yet seen is there to read
    timeout,   // the deadline passed first
    closed,    // the publisher is gone and every value was seen
    stopped,   // stop was requested first
};

// Removes its hook when destroyed.
class LinkHook {
public:
    LinkHook(std::shared_ptr<detail::LinkState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    LinkHook(LinkHook&&) noexcept = default;
    LinkHook& operator=(LinkHook&& other) noexcept;  // removes the hook it held
    ~LinkHook();

private:
    std::shared_ptr<detail::LinkState> state_;
    std::uint64_t id_ = 0;
};

// One reader's end; copies are independent readers that start out having seen
// what the original had seen.
class LinkWatcher {
public:
    explicit LinkWatcher(std::shared_ptr<detail::LinkState> state);

    // A copy of the current link, marked seen. The watch's lock is held only for the copy.
    Link current();

    // Waits for a link published after the last one this watcher read. One already
    // published ends the wait at once, even past the deadline; `closed` only once
    // the publisher is gone and its last value was read.
    LinkWait changed(base::Clock::time_point deadline, std::stop_token stop = {});

    // Calls `wake` after every publish and once when the publisher goes, on the
    // publisher's thread: for a task that waits on several sources at once. `wake`
    // must not block, and must not drop a LinkHook: it runs under the hooks' lock.
    LinkHook on_change(std::function<void()> wake);

    const base::Clock& clock() const;

private:
    std::shared_ptr<detail::LinkState> state_;
    std::uint64_t seen_ = 0;
};

// The session's end. Destroying it closes the watch.
class LinkPublisher {
public:
    explicit LinkPublisher(std::shared_ptr<detail::LinkState> state) : state_(std::move(state)) {}
    LinkPublisher(LinkPublisher&&) noexcept = default;
    LinkPublisher& operator=(LinkPublisher&&) noexcept;
    ~LinkPublisher();

    void publish(Link link);

private:
    void close();

    std::shared_ptr<detail::LinkState> state_;
};

// A watch holding Connecting; waits run on `clock`.
std::pair<LinkPublisher, LinkWatcher> link_watch(const base::Clock& clock = base::system_clock());

}  // namespace morva::client

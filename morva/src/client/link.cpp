/*
 * Shares the latest link value between a publisher and its watchers through a reference-counted
 * LinkState. A publish replaces the value and raises a version, which a watcher compares with the
 * one it last read; it learns that the value changed, not how often. Waiting threads are notified
 * first, then the registered hooks run. Closing wakes both in the same way but leaves the value
 * and version alone.
 */
#include "morva/client/link.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace morva::client {
namespace detail {

class LinkState {
public:
    explicit LinkState(const base::Clock& clock) : clock_(clock) {}

    const base::Clock& clock() const { return clock_; }

    std::pair<Link, std::uint64_t> read() {
        const std::lock_guard lock(mutex_);
        return {link_, version_};
    }

    // A new version wins over closed: with seen at 3, a publish that makes it 4 followed by a
    // close gives changed, and closed comes only once version 4 has been read.
    LinkWait wait(std::uint64_t seen, base::Clock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return version_ != seen || closed_; };
        if (!clock_.wait_until(lock, changed_, deadline, stop, ready)) {
            return stop.stop_requested() ? LinkWait::stopped : LinkWait::timeout;
        }
        return version_ != seen ? LinkWait::changed : LinkWait::closed;
    }

    void publish(Link link) {
        {
            const std::lock_guard lock(mutex_);
            link_ = std::move(link);
            ++version_;
            changed_.notify_all();
        }
        wake_all();
    }

    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        }
        wake_all();
    }

    std::uint64_t hook(std::function<void()> wake) {
        const std::lock_guard lock(hooks_mutex_);
        hooks_.emplace(++last_hook_, std::move(wake));
        return last_hook_;
    }

    // wake_all holds this same mutex while hooks run, so once this returns the hook is neither
    // running nor called again. For the same reason a hook must not add or remove hooks itself.
    void unhook(std::uint64_t id) {
        const std::lock_guard lock(hooks_mutex_);
        hooks_.erase(id);
    }

private:
    // Hooks run outside the value's lock, so one that reads the link cannot deadlock.
    void wake_all() {
        const std::lock_guard lock(hooks_mutex_);
        for (auto& [id, wake] : hooks_) wake();
    }

    // Held by reference, so the clock must outlive whatever shares this state.
    const base::Clock& clock_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    Link link_{Link::Connecting{}};
    std::uint64_t version_ = 0;
    bool closed_ = false;

    std::mutex hooks_mutex_;
    std::map<std::uint64_t, std::function<void()>> hooks_;
    std::uint64_t last_hook_ = 0;
};

}  // namespace detail

LinkHook::~LinkHook() {
    if (state_) state_->unhook(id_);
}

LinkHook& LinkHook::operator=(LinkHook&& other) noexcept {
    if (this != &other) {
        if (state_) state_->unhook(id_);
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

LinkWatcher::LinkWatcher(std::shared_ptr<detail::LinkState> state) : state_(std::move(state)) {}

Link LinkWatcher::current() {
    auto [link, version] = state_->read();
    seen_ = version;
    return std::move(link);
}

LinkWait LinkWatcher::changed(base::Clock::time_point deadline, std::stop_token stop) {
    // seen_ is not moved here: until current() reads the new value, a further wait finds its
    // condition already met.
    return state_->wait(seen_, deadline, std::move(stop));
}

LinkHook LinkWatcher::on_change(std::function<void()> wake) {
    const std::uint64_t id = state_->hook(std::move(wake));
    return LinkHook(state_, id);
}

const base::Clock& LinkWatcher::clock() const { return state_->clock(); }

LinkPublisher& LinkPublisher::operator=(LinkPublisher&& other) noexcept {
    if (this != &other) {
        // Watchers of the old state are told it is closed before this publisher lets go of it.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

LinkPublisher::~LinkPublisher() { close(); }

void LinkPublisher::publish(Link link) { state_->publish(std::move(link)); }

void LinkPublisher::close() {
    if (state_) state_->close();
    state_.reset();
}

std::pair<LinkPublisher, LinkWatcher> link_watch(const base::Clock& clock) {
    auto state = std::make_shared<detail::LinkState>(clock);
    return {LinkPublisher(state), LinkWatcher(state)};
}

}  // namespace morva::client

#pragma once
// File servers that announce themselves on the local network (DNS Service
// Discovery over multicast DNS), through the Avahi daemon's client library.
//
// `browse` collects the instances of one service type for a fixed time (the
// deadline is set when it starts, so it holds however replies arrive), then
// resolves them one at a time, each for at most one second, and answers
// those that resolved, in the order they were first seen. An instance seen
// twice (another interface or protocol) counts once, under its first
// sighting; one withdrawn while browsing is dropped. Without a daemon, or
// on any failure of the client, the answer is simply shorter or empty.
// Runs on the calling thread; callers use the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace korvex::lan::bonjour {

inline constexpr std::chrono::seconds resolve_time{1};
// Every interface.
inline constexpr int any_interface = -1;

// One browse sighting. Texts are UTF-8, invalid sequences replaced.
struct Seen {
    std::string name;
    std::string type;
    std::string domain;
    int interface = any_interface;
    int protocol = -1;
};

struct Resolved {
    std::string name;
    std::string host;  // as announced; may end in "."
    std::uint16_t port = 0;
    bool operator==(const Resolved&) const = default;
};

// What browsing needs of a DNS-SD client, so tests can drive the replies.
// At most one browse and one resolve run at a time.
class Client {
public:
    virtual ~Client() = default;
    using OnBrowse = std::function<void(Seen seen, bool added)>;
    using OnResolve = std::function<void(std::string host, std::uint16_t port)>;
    // False when the client refuses to start it.
    virtual bool browse(std::string_view type, int interface, OnBrowse on_event) = 0;
    virtual void end_browse() = 0;
    virtual bool resolve(const Seen& seen, OnResolve on_found) = 0;
    virtual void end_resolve() = 0;
    // Waits at most `wait` for replies and hands them to the callbacks;
    // false when the client failed and no more replies will come.
    virtual bool process(std::chrono::milliseconds wait) = 0;
};

// The browse-then-resolve loop over any client, timed on `clock`.
std::vector<Resolved> browse_with(Client& client, std::string_view type, int interface,
                                  std::chrono::milliseconds browse_time, const base::Clock& clock);

// The same through the Avahi daemon on the system bus. A type holding a NUL
// byte gives nothing.
std::vector<Resolved> browse(std::string_view type, int interface, std::chrono::milliseconds browse_time);

}  // namespace korvex::lan::bonjour

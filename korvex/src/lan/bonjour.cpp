/*
 * Finds services on the local network through the Avahi daemon and turns each into a name, host
 * and port. The work runs in two stages: browse_with gathers announcements for the whole browse
 * time, ends that browse, then resolves the gathered entries one by one. Avahi's callbacks fire
 * only while pump drives the client's process, so everything happens on the calling thread and
 * needs no lock. With no daemon, or a browse that cannot start, the result is an empty list, not
 * an error.
 */
#include "korvex/lan/bonjour.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace korvex::lan::bonjour {

namespace {

constexpr const char* log_target = "korvex::lan::bonjour";

// Avahi takes C strings, so a NUL inside a name would cut it short and ask for a different
// service.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Hands replies to the callbacks until `done`, the deadline, or a failed client.
template <typename Done>
void pump(Client& client, const base::Clock& clock, base::Clock::time_point deadline, Done done) {
    while (!done()) {
        const auto remaining = deadline - clock.now();
        if (remaining <= base::Clock::duration::zero()) return;
        // Rounds up so that a remainder of 0.4 ms waits 1 ms; rounding down would give 0 and spin
        // until the deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(remaining);
        // process narrows the wait to int, hence the cap at INT_MAX. The loop comes back for the
        // rest of a longer wait.
        if (!client.process(std::min(wait, std::chrono::milliseconds{INT_MAX}))) return;
    }
}

std::string text_of(const char* text) { return base::to_valid_utf8(text); }

// Owns the poll, the client and at most one browser and one resolver. The object's own address is
// the context of every Avahi callback, so it lives on the heap and must not move while they exist.
class AvahiBrowsing final : public Client {
public:
    // Returns null when the poll or the client cannot be made. The half-built object then cleans
    // up after itself, since the destructor skips whatever is still null.
    static std::unique_ptr<AvahiBrowsing> connect() {
        auto browsing = std::unique_ptr<AvahiBrowsing>(new AvahiBrowsing());
        browsing->poll_ = avahi_simple_poll_new();
        if (browsing->poll_ == nullptr) return nullptr;
        int error = 0;
        // Avahi may call on_client before this call returns, so poll_ has to be set first and
        // on_client must not rely on client_.
        browsing->client_ = avahi_client_new(avahi_simple_poll_get(browsing->poll_), AvahiClientFlags{},
                                             &AvahiBrowsing::on_client, browsing.get(), &error);
        if (browsing->client_ == nullptr) {
            base::log::debug(log_target, "no mDNS daemon: {}", avahi_strerror(error));
            return nullptr;
        }
        return browsing;
    }

    // The order matters: freeing an Avahi client also frees its browsers and resolvers, so those
    // go first, and the poll goes last because the client is still attached to it.
    ~AvahiBrowsing() override {
        end_resolve();
        end_browse();
        if (client_ != nullptr) avahi_client_free(client_);
        if (poll_ != nullptr) avahi_simple_poll_free(poll_);
    }

    bool browse(std::string_view type, int interface, OnBrowse on_event) override {
        // Stored before the browser exists, so that the callback is in place for its first event.
        on_browse_ = std::move(on_event);
        const std::string wanted(type);
        browser_ = avahi_service_browser_new(client_, interface, AVAHI_PROTO_UNSPEC, wanted.c_str(), nullptr,
                                             AvahiLookupFlags{}, &AvahiBrowsing::on_browse, this);
        return browser_ != nullptr;
    }

    void end_browse() override {
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }

    bool resolve(const Seen& seen, OnResolve on_found) override {
        on_resolve_ = std::move(on_found);
        resolver_ = avahi_service_resolver_new(client_, seen.interface, seen.protocol, seen.name.c_str(),
                                               seen.type.c_str(), seen.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                               AvahiLookupFlags{}, &AvahiBrowsing::on_resolved, this);
        return resolver_ != nullptr;
    }

    void end_resolve() override {
        if (resolver_ != nullptr) avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
    }

    // Returns false once the client has failed or the poll has quit or met an error, which ends
    // pump early. A wait that passes without events still returns true.
    bool process(std::chrono::milliseconds wait) override {
        return !failed_ && avahi_simple_poll_iterate(poll_, static_cast<int>(wait.count())) == 0;
    }

private:
    AvahiBrowsing() = default;

    static void on_client(AvahiClient*, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiBrowsing*>(context);
        if (state == AVAHI_CLIENT_FAILURE) {
            self->failed_ = true;
            // Quitting makes the next iterate return non-zero, so the failure also stops the loop
            // through the poll.
            if (self->poll_ != nullptr) avahi_simple_poll_quit(self->poll_);
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowsing*>(context);
        // Other events, such as "all for now", carry no service and do not end the browse early.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        if (name == nullptr || type == nullptr || domain == nullptr) return;
        self->on_browse_(Seen{.name = text_of(name),
                              .type = text_of(type),
                              .domain = text_of(domain),
                              .interface = interface,
                              .protocol = protocol},
                         event == AVAHI_BROWSER_NEW);
    }

    static void on_resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                            const char*, const char*, const char*, const char* host, const AvahiAddress*,
                            uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowsing*>(context);
        // A failed lookup is not reported, so the caller's wait then runs to its deadline with no
        // answer.
        if (event != AVAHI_RESOLVER_FOUND || host == nullptr) return;
        self->on_resolve_(text_of(host), port);
    }

    AvahiSimplePoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    AvahiServiceResolver* resolver_ = nullptr;
    OnBrowse on_browse_;
    OnResolve on_resolve_;
    bool failed_ = false;
};

}  // namespace

std::vector<Resolved> browse_with(Client& client, std::string_view type, int interface,
                                  std::chrono::milliseconds browse_time, const base::Clock& clock) {
    if (holds_nul(type)) return {};
    std::vector<Seen> entries;
    const bool started = client.browse(type, interface, [&entries](Seen seen, bool added) {
        // Entries are matched by name alone: a service heard over both IPv4 and IPv6 is held once
        // and resolved once.
        const auto same_name = [&](const Seen& entry) { return entry.name == seen.name; };
        if (!added) {
            std::erase_if(entries, same_name);
        } else if (std::ranges::none_of(entries, same_name)) {
            entries.push_back(std::move(seen));
        }
    });
    if (!started) return {};
    // The condition is never met, so listening lasts the full browse_time unless the client fails.
    // Entries gathered before a failure are kept.
    pump(client, clock, clock.now() + browse_time, [] { return false; });
    // The browse callback writes into entries, and the loop below iterates over it. Browsing has
    // to end first, or a late announcement could reallocate the vector in mid-loop.
    client.end_browse();

    std::vector<Resolved> found;
    for (const Seen& entry : entries) {
        if (holds_nul(entry.name) || holds_nul(entry.type) || holds_nul(entry.domain)) continue;
        std::optional<Resolved> answer;
        const bool asked = client.resolve(entry, [&](std::string host, std::uint16_t port) {
            answer = Resolved{.name = entry.name, .host = std::move(host), .port = port};
        });
        if (!asked) continue;
        // Each entry gets its own deadline, but the wait stops as soon as an answer is in. Five
        // silent services therefore cost five times resolve_time.
        pump(client, clock, clock.now() + resolve_time, [&] { return answer.has_value(); });
        // The callback refers to entry and answer, so the resolver must be gone before this turn
        // of the loop ends.
        client.end_resolve();
        if (answer) found.push_back(std::move(*answer));
    }
    return found;
}

std::vector<Resolved> browse(std::string_view type, int interface, std::chrono::milliseconds browse_time) {
    if (holds_nul(type)) return {};
    auto client = AvahiBrowsing::connect();
    if (client == nullptr) return {};
    return browse_with(*client, type, interface, browse_time, base::system_clock());
}

}  // namespace korvex::lan::bonjour

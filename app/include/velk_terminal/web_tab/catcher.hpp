#pragma once
// The login catcher: a script in every tab's "velk-vault" world notices a
// sign-in (a trusted submit, a click on a button, Enter in a password field)
// and posts the page's address, user name and password. One caught login is
// held in memory for the whole process, its password in locked memory and
// wiped wherever it ends; the interface hears "web-login-seen" {site,
// username} (never the password) and files it with web_keep_login or
// forgets it with web_drop_login. A held login is good for 600 seconds from
// the catch, by the monotonic clock; a timer wipes it once they are over.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"
#include "velk_terminal/web_tab/secret.hpp"

namespace velk_terminal::web_tab::catcher {

inline constexpr std::string_view handler_name = "velkLogin";
inline constexpr std::chrono::seconds max_age{600};

// Runs at document end in the top frame only, in the fill's world.
std::string_view page_script();

struct Held {
    std::string origin;
    std::string username;  // trimmed
    secret::SecretText password;
    base::Clock::time_point caught_at;
};

struct Seen {
    std::string site;
    std::string username;
    nlohmann::ordered_json to_json() const { return {{"site", site}, {"username", username}}; }
};

class Catcher {
public:
    using Told = std::function<void(const Seen&)>;

    // `told` gets every catch, on the thread that handed it in.
    Catcher(const base::Clock& clock, Told told);
    ~Catcher();
    Catcher(const Catcher&) = delete;
    Catcher& operator=(const Catcher&) = delete;

    // A page's message {"url", "username", "password"}; none for anything
    // that is not a sign-in on a page logins are filled on.
    std::optional<Seen> hold(const nlohmann::ordered_json& message);
    // The held login, now empty; none when nothing is held or it is too old.
    std::optional<Held> take();
    // Back into an empty slot with its catch time; a newer catch wins.
    void put_back(Held held);
    void drop();
    bool holding() const;

    // web_keep_login: {"state": "kept"|"already-there", "name"}, "locked",
    // "gone", or {"state": "refused", "why"}.
    router::Answer keep(SharedVault* vault);

private:
    void sweep(std::stop_token stop);

    const base::Clock& clock_;
    Told told_;
    mutable std::mutex mutex_;  // the slot, only while it is swapped
    std::condition_variable_any changed_;
    std::optional<Held> held_;
    std::uint64_t generation_ = 0;
    std::jthread sweeper_;
};

}  // namespace velk_terminal::web_tab::catcher

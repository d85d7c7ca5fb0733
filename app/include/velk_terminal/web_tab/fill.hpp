#pragma once
// Filling a login from the vault into the active tab's sign-in form. Only
// pages whose connection protects what is typed get one (https, or http that
// stays on this machine); the login must fit the page by the vault's site
// matching; a password leaves the vault only after a step-up proof within
// the window. Matching, choosing, the proof check and opening the login run
// under the vault's one lock, so they see one vault state. The page gets the
// values as named arguments of a script in the "velk-vault" world, never as
// script text; the script refuses when the page moved to another origin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/url.hpp"
#include "platform/shell.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/core/shared_vault.hpp"
#include "velk_terminal/web_tab/secret.hpp"

namespace velk_terminal::web_tab::fill {

inline constexpr std::string_view world = "velk-vault";
inline constexpr std::string_view not_secure = "Logins are filled only on secure (https) pages.";
inline constexpr std::string_view no_page = "No page is open.";
inline constexpr std::string_view vault_unavailable = "The vault is not available.";
inline constexpr std::string_view no_answer = "The page did not answer.";
inline constexpr std::string_view not_filled = "The page could not be filled.";

// https, or http on this machine's loopback (the one rule the vault socket's
// fill route uses too).
bool fillable(const base::Url& page);
bool fillable(std::string_view page);

struct Candidate {
    std::string id;
    std::string kind;  // "exact" or "domain"
};
struct AskPerson {};
struct NoneChosen {};
using Choice = std::variant<std::string, AskPerson, NoneChosen>;

// With an id: that candidate or none. Without: a single exact match, else ask.
Choice choose(const std::vector<Candidate>& candidates, const std::optional<std::string>& id);

struct Chosen {
    std::string name;
    std::string username;
    secret::SecretText password;
};
// An answer to give at once ({"state": "choose" | "nothing" | "locked" | "prove"}), or the login.
using Found = std::variant<nlohmann::ordered_json, Chosen>;

// The error is the text the command fails with.
std::expected<Found, std::string> vault_step(SharedVault& vault, const std::string& page_url,
                                             const std::optional<std::string>& id, std::uint64_t step_up_secs);

// The body of an async function with the parameters origin, username and
// password; answers "filled", "moved" or "no-field".
std::string_view fill_script();

// The page's answer text, or the error text the command fails with.
using PageReply = std::expected<std::string, std::string>;

// Runs the fill script in the view's main frame; `done` runs once, on the GUI thread.
void fill_page(platform::shell::WebTab& view, std::string origin, const Chosen& login,
               std::function<void(PageReply)> done);

// {"state": "filled", "name"}, {"state": "moved"}, else {"state": "no-field"}.
nlohmann::ordered_json outcome_of(std::string_view page_answer, const std::string& name);

struct Services {
    std::function<std::shared_ptr<platform::shell::WebTab>()> active_view;
    std::shared_ptr<SharedVault> vault;
    std::function<std::uint64_t()> step_up_secs;
    // A page that never settles the script (a closed tab) gives up after this.
    std::chrono::seconds page_wait{30};
};

// The command web_fill: {"id": optional entry id; null counts as absent}.
router::Answer web_fill(const Services& services, const router::Args& args);

}  // namespace velk_terminal::web_tab::fill

/*
 * Catches a login as it is sent from a web page and holds the latest one in memory until it is
 * kept, dropped or too old. The page script posts the fields, `hold` checks and stores them, and
 * `keep` takes them out and files them in the vault, putting them back if the vault is locked. One
 * mutex guards the held login and a generation counter. Changes made outside the sweeper thread
 * raise the counter and wake that thread, which then works out its deadline anew.
 */
#include "velk_terminal/web_tab/catcher.hpp"

#include <utility>

#include "base/url.hpp"
#include "drusk/save.hpp"
#include "velk_terminal/web_tab/fill.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::web_tab::catcher {
namespace {

using nlohmann::ordered_json;
using drusk::save::Unsaveable;

// Capture phase, so a page's own handler cannot stop the event first, and
// trusted events only: a page's script cannot make the catcher post.
constexpr std::string_view script = R"JS((() => {
  const nameTypes = ["text", "email", "tel", ""];
  const send = (scope) => {
    const root = scope || document;
    const field = Array.from(root.querySelectorAll("input")).find((e) => e.type === "password" && e.value !== "");
    if (!field) return;
    const pool = field.form ? Array.from(field.form.elements).filter((e) => e instanceof HTMLInputElement)
                            : Array.from(document.querySelectorAll("input"));
    const before = pool.filter((e) => e.value !== "" &&
        nameTypes.includes((e.getAttribute("type") || "").toLowerCase()) &&
        (e.compareDocumentPosition(field) & Node.DOCUMENT_POSITION_FOLLOWING));
    const user = before[before.length - 1];
    window.webkit.messageHandlers.velkLogin.postMessage(
        {origin: location.origin, url: location.href, username: user ? user.value : "", password: field.value});
  };
  document.addEventListener("submit", (event) => {
    if (event.isTrusted && event.target instanceof HTMLFormElement) send(event.target);
  }, true);
  document.addEventListener("click", (event) => {
    if (!event.isTrusted || !(event.target instanceof Element)) return;
    const button = event.target.closest("button, input[type=submit]");
    if (button) return send(button.form);
    send(event.target.closest("form"));
  }, true);
  document.addEventListener("keydown", (event) => {
    const target = event.target;
    if (event.isTrusted && event.key === "Enter" && target instanceof HTMLInputElement && target.type === "password")
      send(target.form);
  }, true);
})();)JS";

// These names go out as "why" in the answer from `keep`, so renaming one changes what its reader
// sees. The final return covers a value outside the enumerators.
std::string_view kind_name(Unsaveable reason) {
    switch (reason) {
        case Unsaveable::not_an_origin: return "NotAnOrigin";
        case Unsaveable::credential_in_url: return "CredentialInUrl";
        case Unsaveable::no_username: return "NoUsername";
        case Unsaveable::no_password: return "NoPassword";
    }
    return "NotAnOrigin";
}

// Null when the member is missing or is not a string. The pointer reaches into `message`, so it is
// good as long as the message lives unchanged.
const std::string* text_member(const ordered_json& message, std::string_view key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

ordered_json state(std::string_view name) { return ordered_json{{"state", name}}; }

}  // namespace

// The script takes the first filled password field in the form, or in the page if there is no
// form, and as username the last filled text, email, tel or untyped field before it; with none,
// the username is empty. It posts to a WebKit message handler that must be registered as
// velkLogin. One click on a submit button can post twice, on the click and on the submit, which
// does no harm because `hold` replaces the earlier login.
std::string_view page_script() { return script; }

// The thread may run before the constructor ends, so the members that `sweep` uses must be
// declared ahead of sweeper_.
Catcher::Catcher(const base::Clock& clock, Told told)
    : clock_(clock), told_(std::move(told)), sweeper_([this](std::stop_token stop) { sweep(std::move(stop)); }) {}

Catcher::~Catcher() {
    sweeper_.request_stop();
    {
        // Notifying under the lock keeps the wake-up from falling between the sweeper's stop check
        // and its wait, where it would be lost. The join then comes before any member is
        // destroyed.
        const std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    sweeper_.join();
}

// A message that is not usable gives nullopt and leaves a login held earlier in place. The
// username is trimmed and may be empty here; the password is kept exactly as typed.
std::optional<Seen> Catcher::hold(const ordered_json& message) {
    const auto now = clock_.now();
    if (!message.is_object()) return std::nullopt;
    const auto* url_text = text_member(message, "url");
    const auto* username = text_member(message, "username");
    const auto* password = text_member(message, "password");
    if (!url_text || !username || !password) return std::nullopt;
    const auto url = base::Url::parse(*url_text);
    if (!url || !fill::fillable(*url) || password->empty()) return std::nullopt;

    Held held{url->origin(), velk_text::trim_space(*username), secret::SecretText(*password), now};
    Seen seen{url->hostname(), held.username};
    {
        const std::lock_guard lock(mutex_);
        held_ = std::move(held);  // the login held so far is wiped here
        ++generation_;
        changed_.notify_all();
    }
    // Called after the lock is released, so the callback can call back into the catcher without a
    // deadlock. It gets the host and the username but not the password.
    if (told_) told_(seen);
    return seen;
}

// Empties the slot whatever the login's age, so of two callers just one can get it.
std::optional<Held> Catcher::take() {
    std::optional<Held> held;
    {
        const std::lock_guard lock(mutex_);
        held = std::exchange(held_, std::nullopt);
        ++generation_;
        changed_.notify_all();
    }
    if (!held) return std::nullopt;
    const auto now = clock_.now();
    // A clock that was set back gives an age of zero instead of a negative one.
    const auto age = now > held->caught_at ? now - held->caught_at : base::Clock::duration::zero();
    if (age > max_age) return std::nullopt;  // `held` wipes itself on the way out
    return held;
}

// The login keeps its caught_at, so putting it back does not lengthen its life: caught at 0 s and
// put back at 500 s, it still runs out after 600 s.
void Catcher::put_back(Held held) {
    const std::lock_guard lock(mutex_);
    if (held_) return;  // a newer catch came in meanwhile: it stays, this one is wiped
    held_ = std::move(held);
    ++generation_;
    changed_.notify_all();
}

void Catcher::drop() {
    const std::lock_guard lock(mutex_);
    held_.reset();
    ++generation_;
    changed_.notify_all();
}

// A snapshot: another thread may change the answer as soon as the lock is released.
bool Catcher::holding() const {
    const std::lock_guard lock(mutex_);
    return held_.has_value();
}

void Catcher::sweep(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        // Taken under the lock, so any later change shows as a different number, even when one
        // login replaces another and held_ stays set.
        const auto generation = generation_;
        const auto changed = [&] { return generation_ != generation; };
        if (!held_) {
            clock_.wait_until(lock, changed_, base::Clock::time_point::max(), stop, changed);
            continue;
        }
        // One tick past the 600 s, which still count as held.
        const auto deadline = held_->caught_at + max_age + base::Clock::duration(1);
        // True means the slot changed, so the deadline belongs to a login that may be gone; start
        // over.
        if (clock_.wait_until(lock, changed_, deadline, stop, changed)) continue;
        // The wait can also end because of a stop, so the time is checked before the login is
        // cleared.
        if (!stop.stop_requested() && clock_.now() >= deadline) {
            held_.reset();
            ++generation_;
        }
    }
}

// Taking the login first means two calls at once cannot both file it. From here on only the locked
// case puts it back; after a refusal or any other error it is gone.
router::Answer Catcher::keep(SharedVault* vault) {
    auto held = take();
    if (!held) return state("gone");
    // A login the vault could never file is refused at once, locked or not.
    if (const auto checked = drusk::save::check(held->origin, held->username, held->password.view(), std::nullopt);
        !checked) {
        return ordered_json{{"state", "refused"}, {"why", kind_name(checked.error())}};
    }
    if (!vault) return std::unexpected(std::string(fill::vault_unavailable));
    auto saved = vault->with([&](drusk::manager::VaultManager& manager) {
        return manager.save_login(held->origin, held->username, held->password.view(), std::nullopt);
    });
    // Two layers of failure: the outer one comes from running the call on the shared vault, the
    // inner one from save_login itself.
    if (!saved) {
        if (saved.error().broken_before) return std::unexpected(std::string(fill::vault_unavailable));
        return std::unexpected(saved.error().failure);
    }
    if (!*saved) {
        if (saved->error().kind() == drusk::vault::VaultErrorKind::locked) {
            // `keep` holds no lock here, which matters because put_back locks the mutex itself. If
            // a newer login was caught meanwhile, that one stays, and the answer is still
            // "locked".
            put_back(std::move(*held));
            return state("locked");
        }
        return std::unexpected(saved->error().text());
    }
    if (const auto* added = std::get_if<drusk::manager::Added>(&**saved))
        return ordered_json{{"state", "kept"}, {"name", added->name}};
    // std::get throws if the result is neither Added nor AlreadyHeld, so a new alternative needs
    // its own branch above.
    return ordered_json{{"state", "already-there"},
                        {"name", std::get<drusk::manager::AlreadyHeld>(**saved).match.entry.name}};
}

}  // namespace velk_terminal::web_tab::catcher

#include "velk_terminal/web_tab/fill.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "velk_terminal/service_bus/vault.hpp"

namespace velk_terminal::web_tab::fill {
namespace {

using nlohmann::ordered_json;
constexpr std::string_view log_target = "velk_terminal::web_tab::fill";

ordered_json state(std::string_view name) { return ordered_json{{"state", name}}; }

// The script runs in its own world: the page's scripts cannot see it, and
// a setter a page framework put on an element or on its own prototype is
// not the one called here.
constexpr std::string_view script = R"JS(
if (location.origin !== origin) return "moved";
const shown = (e) => (e.offsetWidth > 0 || e.offsetHeight > 0 || e.getClientRects().length > 0) && !e.disabled && !e.readOnly;
const inputs = Array.from(document.querySelectorAll("input"));
const field = inputs.find((e) => e.type === "password" && shown(e));
if (!field) return "no-field";
const nameTypes = ["text", "email", "tel", ""];
const pool = field.form ? Array.from(field.form.elements).filter((e) => e instanceof HTMLInputElement) : inputs;
const before = pool.filter((e) => shown(e) && nameTypes.includes((e.getAttribute("type") || "").toLowerCase()) &&
    (e.compareDocumentPosition(field) & Node.DOCUMENT_POSITION_FOLLOWING));
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
const put = (e, value) => {
  setter.call(e, value);
  e.dispatchEvent(new Event("input", {bubbles: true}));
  e.dispatchEvent(new Event("change", {bubbles: true}));
};
const user = before[before.length - 1];
if (user && username !== "") put(user, username);
put(field, password);
return "filled";
)JS";

std::string site_of(const base::Url& url) { return url.hostname(); }

}  // namespace

bool fillable(const base::Url& page) {
    if (page.scheme() == "https") return true;
    return page.scheme() == "http" && page.has_loopback_host();
}

bool fillable(std::string_view page) {
    const auto parsed = base::Url::parse(page);
    return parsed && fillable(*parsed);
}

Choice choose(const std::vector<Candidate>& candidates, const std::optional<std::string>& id) {
    if (id) {
        const auto found = std::ranges::find(candidates, *id, &Candidate::id);
        if (found == candidates.end()) return NoneChosen{};
        return found->id;
    }
    if (candidates.empty()) return NoneChosen{};
    if (candidates.size() == 1 && candidates.front().kind == "exact") return candidates.front().id;
    return AskPerson{};
}

std::expected<Found, std::string> vault_step(SharedVault& vault, const std::string& page_url,
                                             const std::optional<std::string>& id, std::uint64_t step_up_secs) {
    using drusk::manager::VaultManager;
    using drusk::vault::VaultErrorKind;
    auto stepped = vault.with([&](VaultManager& manager) -> std::expected<Found, std::string> {
        if (!manager.is_unlocked()) return state("locked");
        auto matches = manager.match_origin(page_url);
        if (!matches) {
            if (matches.error().kind() == VaultErrorKind::locked) return state("locked");
            return std::unexpected(matches.error().text());
        }
        auto dtos = service_bus::vault::to_match_dtos(*matches);
        std::vector<Candidate> candidates;
        for (const auto& dto : dtos) candidates.push_back({dto["id"].get<std::string>(), dto["kind"].get<std::string>()});
        const Choice choice = choose(candidates, id);
        if (std::holds_alternative<AskPerson>(choice)) {
            ordered_json answer = state("choose");
            answer["logins"] = std::move(dtos);
            return answer;
        }
        if (std::holds_alternative<NoneChosen>(choice)) return state("nothing");
        // The proof is looked at before the login is opened: a stale one never reads the password.
        if (!manager.authenticated_within(step_up_secs)) return state("prove");
        auto login = manager.get_login(std::get<std::string>(choice));
        if (!login) return std::unexpected(login.error().text());
        // The opened login wipes itself when it goes at the end of this block.
        return Chosen{login->name, login->username, secret::SecretText(login->password)};
    });
    if (!stepped) {
        if (stepped.error().broken_before) return std::unexpected(std::string(vault_unavailable));
        return std::unexpected(stepped.error().failure);
    }
    return std::move(*stepped);
}

std::string_view fill_script() { return script; }

void fill_page(platform::shell::WebTab& view, std::string origin, const Chosen& login,
               std::function<void(PageReply)> done) {
    platform::shell::Json arguments;
    arguments["origin"] = std::move(origin);
    arguments["username"] = login.username;
    arguments["password"] = std::string(login.password.view());  // the shell wipes its copies once handed over
    view.call_async(std::string(script), std::move(arguments), std::string(world),
                    [done = std::move(done)](base::Result<platform::shell::Json> result) {
                        if (!result) return done(std::unexpected(result.error().message));
                        if (result->is_string()) return done(result->get<std::string>());
                        done(std::unexpected(std::string(not_filled)));
                    });
}

ordered_json outcome_of(std::string_view page_answer, const std::string& name) {
    if (page_answer == "filled") return ordered_json{{"state", "filled"}, {"name", name}};
    if (page_answer == "moved") return state("moved");
    return state("no-field");
}

router::Answer web_fill(const Services& services, const router::Args& args) {
    router::ArgReader read(args);
    const auto id = read.optional<std::string>("id");
    if (read.failed()) return read.error();
    const auto view = services.active_view ? services.active_view() : nullptr;
    if (!view) return std::unexpected(std::string(no_page));
    const std::string address = view->url();
    if (address.empty()) return std::unexpected(std::string(no_page));
    const auto page = base::Url::parse(address);
    if (!page || !fillable(*page)) return std::unexpected(std::string(not_secure));
    if (!services.vault) return std::unexpected(std::string(vault_unavailable));

    auto found = vault_step(*services.vault, page->href(), id, services.step_up_secs());
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto* answer = std::get_if<ordered_json>(&*found)) return std::move(*answer);
    const auto& login = std::get<Chosen>(*found);

    auto [sender, receiver] = base::oneshot<PageReply>();
    auto slot = std::make_shared<std::optional<base::OneshotSender<PageReply>>>(std::move(sender));
    fill_page(*view, page->origin(), login, [slot](PageReply reply) {
        if (!*slot) return;  // only the first reply counts
        (void)std::move(**slot).send(std::move(reply));
        slot->reset();
    });
    const auto& clock = base::system_clock();
    auto reply = receiver.wait_until(clock, clock.now() + services.page_wait);
    if (!reply) return std::unexpected(std::string(no_answer));
    if (!*reply) return std::unexpected(std::move(reply->error()));
    base::log::info(log_target, "[web] login fill on {}: {}", site_of(*page), **reply);
    return outcome_of(**reply, login.name);
}

}  // namespace velk_terminal::web_tab::fill

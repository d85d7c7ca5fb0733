/*
 * Decides which answerer takes a question: the signed-in account, a local model or an added
 * server. One string id names any of them: the fixed account_id, endpoint_prefix plus a server's
 * id, or a bare local model name. choices builds the list to show, pick resolves a requested id to
 * one answerer, and id_of turns that pick back into an id so the list can mark it. The two
 * commands expose this list and a reachability check that takes the same ids. A process-wide,
 * locked AccountModelWord remembers until when the account's model is refusing, and the check
 * consults it.
 */
#include "velk_terminal/commands/socket/choice.hpp"

#include <algorithm>
#include <chrono>

#include "base/ascii.hpp"
#include "morva/proto/codec.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::socket {
namespace {

namespace v0 = morva::proto::v0;

constexpr auto ping_limit = std::chrono::seconds(5);

// Matches in any letter case and anywhere in the name, so "my-Embed-small" counts. Such models are
// passed over when one is chosen to answer.
bool holds_embed(std::string_view name) { return base::ascii_lower(name).find("embed") != std::string::npos; }

// The returned view points into the caller's string, which must outlive it. nullopt means the id
// names something other than an added server.
std::optional<std::string_view> endpoint_id_of(std::string_view id) {
    if (!id.starts_with(endpoint_prefix)) return std::nullopt;
    return id.substr(endpoint_prefix.size());
}

Signal failed(std::string why) { return Signal{.ok = false, .ms = 0, .why = std::move(why)}; }

}  // namespace

// Records a refusal that ends by itself at the given time; a later call replaces the earlier time.
// Each access to until_ takes lock_, since one object serves the whole process.
void AccountModelWord::refused_until(Clock::time_point until) {
    const std::lock_guard hold(lock_);
    until_ = until;
}

void AccountModelWord::answered() {
    const std::lock_guard hold(lock_);
    until_.reset();
}

// The end is exclusive: at exactly until_ the answer is already false. An expired time is left in
// place, which is harmless because it is compared on each call.
bool AccountModelWord::refusing(Clock::time_point now) const {
    const std::lock_guard hold(lock_);
    return until_ && now < *until_;
}

AccountModelWord& account_model_word() {
    static AccountModelWord word;
    return word;
}

nlohmann::ordered_json Choice::to_json() const {
    return {{"id", id}, {"label", label}, {"at", at}, {"chosen", chosen}};
}

nlohmann::ordered_json Signal::to_json() const { return {{"ok", ok}, {"ms", ms}, {"why", why}}; }

// A requested name is honoured if it is in the list, even when it holds "embed"; the filter
// applies only to the fallback. An absent, blank or unknown request gives the first other name, so
// {"embed-a", "chat-b"} with no request gives "chat-b". nullopt means no name was usable.
std::optional<std::string> pick_model(const std::vector<std::string>& names,
                                      const std::optional<std::string>& requested) {
    if (requested) {
        const std::string wanted = velk_text::trim_space(*requested);
        if (!wanted.empty() && std::ranges::find(names, wanted) != names.end()) return wanted;
    }
    const auto first = std::ranges::find_if(names, [](const std::string& name) { return !holds_embed(name); });
    if (first == names.end()) return std::nullopt;
    return *first;
}

// A store that fails to load counts as signed out, just like one that holds no session.
bool signed_in(velk_terminal::velk_chat::account_link::session::SecretStore& store) {
    auto kept = velk_terminal::velk_chat::account_link::session::load(store);
    return kept && kept->has_value();
}

// The order is account, local models, then servers in the order given. For a server on this
// machine "at" stays empty, as for a local model, so a filled "at" tells the person the question
// leaves the machine.
std::vector<Choice> choices(std::vector<std::string> local_names, const std::vector<Endpoint>& servers,
                            bool signed_in) {
    std::vector<Choice> out;
    if (signed_in) out.push_back({std::string(account_id), "Velk", "Velk"});
    for (auto& name : local_names) out.push_back({name, name, ""});
    for (const auto& server : servers) {
        out.push_back({std::string(endpoint_prefix) + server.id, server.name + " \u00b7 " + server.model,
                       is_local(server.base_url) ? std::string() : host_of(server.base_url)});
    }
    return out;
}

// A request that names something available gets exactly that. Without a request the account comes
// first, then this machine, then the first server anywhere. nullopt means nothing can answer.
std::optional<Pick> pick(const std::vector<std::string>& local_names, const std::vector<Endpoint>& servers,
                         const std::optional<std::string>& requested, bool signed_in) {
    // Only this machine's answerers: the first usable local model, else the
    // first added server here.
    const auto on_this_machine = [&]() -> std::optional<Pick> {
        if (auto local = pick_model(local_names, std::nullopt))
            return Pick{.who = Pick::Who::local, .local_model = std::move(*local), .endpoint = {}};
        const auto here = std::ranges::find_if(servers, [](const Endpoint& e) { return is_local(e.base_url); });
        if (here != servers.end()) return Pick{.who = Pick::Who::endpoint, .local_model = {}, .endpoint = *here};
        return std::nullopt;
    };
    const std::string wanted = requested ? velk_text::trim_space(*requested) : std::string();
    if (!wanted.empty()) {
        if (wanted == account_id) {
            if (signed_in) return Pick{.who = Pick::Who::account, .local_model = {}, .endpoint = {}};
        } else if (const auto id = endpoint_id_of(wanted)) {
            const auto found = std::ranges::find(servers, *id, &Endpoint::id);
            if (found != servers.end()) return Pick{.who = Pick::Who::endpoint, .local_model = {}, .endpoint = *found};
        } else if (std::ranges::find(local_names, wanted) != local_names.end()) {
            return Pick{.who = Pick::Who::local, .local_model = wanted, .endpoint = {}};
        }
        // A named answerer that is gone falls back only to this machine, never to the account or a
        // remote server, so a question meant for one place is not silently sent to another. For
        // example, a removed local model while signed in gives another local model, a server here,
        // or nothing.
        return on_this_machine();
    }
    if (signed_in) return Pick{.who = Pick::Who::account, .local_model = {}, .endpoint = {}};
    if (auto here = on_this_machine()) return here;
    if (!servers.empty()) return Pick{.who = Pick::Who::endpoint, .local_model = {}, .endpoint = servers.front()};
    return std::nullopt;
}

// The inverse of the id handling in pick: the result must equal the id that choices gives the same
// answerer, or no entry gets marked as chosen.
std::string id_of(const Pick& picked) {
    switch (picked.who) {
        case Pick::Who::account: return std::string(account_id);
        case Pick::Who::local: return picked.local_model;
        case Pick::Who::endpoint: break;
    }
    return std::string(endpoint_prefix) + picked.endpoint.id;
}

// ---- the commands ----

namespace {

class ChoiceCommands {
public:
    explicit ChoiceCommands(ChoiceServices services) : s_(std::move(services)) {}

    // The same pick as a question's: the view marks what will answer, not what it guesses.
    router::Answer ask_choices(const router::Args& args) {
        router::ArgReader read(args);
        const auto model = read.optional<std::string>("model");
        if (read.failed()) return read.error();
        std::vector<std::string> names;
        // Filtered before both pick and choices, so the picked local model is also one the list
        // shows.
        for (auto& name : s_.local_names())
            if (!holds_embed(name)) names.push_back(std::move(name));
        auto connection = s_.open_db();
        if (!connection) return std::unexpected(connection.error().message);
        auto servers = endpoints(*connection);
        if (!servers) return std::unexpected(servers.error().message);
        const bool signed_in = s_.signed_in();
        const auto picked = pick(names, *servers, model, signed_in);
        const std::string chosen = picked ? id_of(*picked) : std::string();
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // names is moved away here, so the pick above has to come first.
        for (auto choice : choices(std::move(names), *servers, signed_in)) {
            choice.chosen = choice.id == chosen;
            list.push_back(choice.to_json());
        }
        return list;
    }

    router::Answer model_ping(const router::Args& args) {
        router::ArgReader read(args);
        const auto id = read.required<std::string>("id");
        if (read.failed()) return read.error();
        return ping(id).to_json();
    }

private:
    Signal ping(const std::string& id) {
        if (id == account_id) return ping_account();
        if (const auto endpoint_id = endpoint_id_of(id)) {
            // endpoints_now turns a database failure into an empty list, so that case also ends in
            // "No such model."
            const auto servers = endpoints_now(s_.open_db);
            const auto found = std::ranges::find(servers, *endpoint_id, &Endpoint::id);
            if (found == servers.end()) return failed("No such model.");
            std::optional<std::string> key;
            if (s_.vault) {
                // A key that cannot be had is no reason not to knock.
                if (auto looked = key_for(*s_.vault, *found); looked) key = std::move(*looked);
            }
            return ping_server(found->base_url, key);
        }
        // Any other id is taken as a local model name. Only the local server is asked; whether it
        // lists that model is not checked.
        return ping_server(s_.local_base, std::nullopt);
    }

    // Asking for the models list proves the address answers and accepts the key without putting a
    // question to a model. The time reported runs up to the response head.
    Signal ping_server(const std::string& base_url, const std::optional<std::string>& key) {
        auto listed = models_at(base_url, key, ping_limit, s_.reach);
        if (!listed) return failed(std::move(listed.error()));
        return Signal{.ok = true, .ms = listed->ms, .why = {}};
    }

    // Opening the link counts: that is what the person waits for too.
    Signal ping_account() {
        const auto started = std::chrono::steady_clock::now();
        auto link = s_.held();
        if (!link) return failed(std::move(link.error()));
        v0::Request::Kind request;
        // A history request makes the round trip without asking the model anything. Its answer
        // therefore shows that the link works, not that the model does, which is why a remembered
        // refusal is looked up before reporting success.
        request.set_list_history(v0::ListHistory{.before_ms = 0, .limit = 0});
        auto answered = (*link)->client->request(std::move(request));
        if (!answered) {
            // A refusal comes back as an error carrying the service's status.
            if (const auto* status = answered.error().service_status()) return failed(status->message);
            return failed(answered.error().display());
        }
        if (answered->ask_history()) {
            if (account_model_word().refusing(std::chrono::steady_clock::now()))
                return failed(std::string(not_answering_text));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started);
            return Signal{.ok = true, .ms = static_cast<std::uint64_t>(ms.count()), .why = {}};
        }
        // The service can also refuse inside a well-formed answer, apart from the request itself
        // failing above.
        if (const auto* status = answered->error()) return failed(status->message);
        return failed("no answer");
    }

    ChoiceServices s_;
};

}  // namespace

base::Result<void> register_choice_commands(router::Router& router, ChoiceServices services) {
    // The vault is not required: without one, servers are pinged with no key.
    if (!services.local_names || !services.open_db || !services.signed_in || !services.held)
        return base::fail(base::ErrorKind::invalid_input, "the answerer commands need all their services");
    auto commands = std::make_shared<ChoiceCommands>(std::move(services));
    return router::handle_all(router, commands,
                              {std::pair{"ask_choices", &ChoiceCommands::ask_choices},
                               std::pair{"model_ping", &ChoiceCommands::model_ping}});
}

}  // namespace velk_terminal::commands::socket

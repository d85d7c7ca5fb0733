/*
 * Gathers the facts for a question, then chooses a model and has it answer from those facts.
 * Question and facts pass the team's gate before any prompt is built, and the gate can refuse or
 * change them. The account's model sends its pieces through velk_piece, while a local model or an
 * endpoint writes on a thread that Answers keeps per turn. A new ask or a stop first silences what
 * runs under the same turn, and a lock per answer keeps late pieces from following the closing
 * one. Answers written on these threads are then handed on for reporting.
 */
#include "velk_terminal/commands/ask/answer.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/time.hpp"
#include "korvex/ask/prompt.hpp"
#include "korvex/gate/gate.hpp"
#include "velk_terminal/core/ollama.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::ask {
namespace {

namespace fs = std::filesystem;

constexpr const char* log_target = "velk_terminal::commands::ask";

nlohmann::ordered_json facts_json(const std::vector<Fact>& facts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& fact : facts) list.push_back(korvex::ask::to_json(fact));
    return list;
}

// Whether a fact that goes differs from the one given: the team's rules mask
// before anything else does.
bool masked_on_the_way(const std::vector<Fact>& given, const std::vector<Fact>& went) {
    // Facts are matched by path and not by position, so a list that comes back shorter or in
    // another order still compares rightly. A fact that was dropped altogether does not count as
    // masked, nor does one whose path was not given.
    return std::ranges::any_of(went, [&given](const Fact& fact) {
        const auto original = std::ranges::find(given, fact.path, &Fact::path);
        return original != given.end() &&
               (original->name != fact.name || original->shown != fact.shown || original->snippet != fact.snippet);
    });
}

}  // namespace

nlohmann::ordered_json Asked::to_json() const {
    // The count is written as null when the question asks for none, so the key is present either
    // way.
    return {{"facts", facts_json(facts)}, {"counted", counted ? korvex::ask::to_json(*counted) : nullptr}};
}

nlohmann::ordered_json Answerer::to_json() const { return {{"model", model}, {"at", at}, {"masked", masked}}; }

std::expected<Asked, std::string> facts_for(std::string_view question,
                                            const korvex::search::service::SearchService* search,
                                            const files::MailTitles& mail, const fs::path& korvex_db,
                                            const fs::path& home) {
    // Refused before the counting rules or any arm read it.
    if (auto bounded = files::within_query_bound(question); !bounded)
        return std::unexpected(std::move(bounded.error().message));
    // An error in counting refuses the question before the search runs; a question that simply
    // asks for no count goes on with an empty value.
    auto count = counted(korvex_db, question);
    if (!count) return std::unexpected(std::move(count.error()));
    auto facts = question_facts(search, question, max_facts, mail, korvex_db, home);
    if (!facts) return std::unexpected(std::move(facts.error()));
    Asked asked{.facts = std::move(*facts), .counted = std::move(*count)};
    if (asked.counted) {
        // The count goes first, so that cutting the list back to max_facts never drops it. A full
        // list grows by one here and loses its last search hit instead.
        asked.facts.insert(asked.facts.begin(), korvex::ask::count_fact(*asked.counted));
        if (asked.facts.size() > max_facts) asked.facts.resize(max_facts);
    }
    return asked;
}

LocalModels LocalModels::of_this_process() {
    // Each call builds its own client from the environment's server, and an unusable setting comes
    // back as a sentence. The functions below hold copies of this lambda, so they stay usable
    // after this method returns.
    const auto client = []() -> std::expected<ollama::Client, std::string> {
        const auto& server = ollama::server_from_environment();
        if (!server) return std::unexpected(ollama::describe_ollama_error(server.error()));
        return ollama::Client(*server);
    };
    return LocalModels{
        .names =
            [client] {
                auto local = client();
                // The empty error only gives both branches one type and is never read: any failure
                // becomes an empty list. Choosing a model can then go on with the other kinds,
                // while all_names passes the reason on.
                auto names = local ? local->list_models() : std::unexpected(ollama::Error{});
                return names ? std::move(*names) : std::vector<std::string>{};
            },
        .all_names = [client]() -> std::expected<std::vector<std::string>, std::string> {
            auto local = client();
            if (!local) return std::unexpected(std::move(local.error()));
            auto names = local->list_models();
            if (!names) return std::unexpected(ollama::describe_ollama_error(names.error()));
            return std::move(*names);
        },
        .generate = [client](const std::string& model, const std::string& prompt,
                             const std::function<bool(std::string_view, bool)>& on_piece,
                             std::stop_token stop) -> std::optional<NotBegun> {
            auto local = client();
            if (!local) return NotBegun{.sentence = std::move(local.error())};
            auto request = ollama::generation_request(model, prompt, ollama::Delivery::streamed);
            // request_failed sets a request that could not be made apart from a server that
            // failed, because answer_locally logs the first and shows the sentence of the second.
            if (!request) return NotBegun{.sentence = std::move(request.error()), .request_failed = true};
            const auto item = [&](ollama::Item piece) {
                // A broken line ends the answer as a broken transfer does.
                if (!piece || !on_piece(piece->response, piece->done)) return ollama::Next::stop;
                return ollama::Next::go_on;
            };
            auto streamed = local->generate_stream(*request, {.on_start = {}, .on_item = item}, std::move(stop));
            if (!streamed) return NotBegun{.sentence = ollama::describe_ollama_error(streamed.error())};
            return std::nullopt;
        }};
}

GateForAnswer team_gate(team::Team& team, base::TaskPool& runtime, team::HeldLink held,
                        std::function<fs::path()> korvex_db_path) {
    // The team and the task pool are held by reference and must outlive the returned function; the
    // link getter and the path getter are its own.
    return [&team, &runtime, held = std::move(held), korvex_db_path = std::move(korvex_db_path)](
               std::string_view question, const std::vector<Fact>& facts, std::string_view label, bool on_this_machine,
               std::int64_t now_ms) -> std::expected<MayGo, std::string> {
        const auto file = team.in_force();
        // With no team file in force, question and facts go on unchanged and no receipt is made.
        if (!file) return MayGo{std::string(question), facts};
        const fs::path db = korvex_db_path();
        auto gated = team::gated(
            file, question, facts, label, on_this_machine,
            [&db](std::string_view path) { return team::kinds_at(db, path); }, now_ms);
        if (!gated) return std::unexpected(std::move(gated.error()));
        // The order matters: the team is told while the receipt is whole, and only then is it
        // moved into the team's keeping.
        if (gated->receipt) {
            team::tell_team(runtime, held, *gated->receipt);
            team.keep_receipt(std::move(*gated->receipt));
        }
        return MayGo{std::move(gated->question), std::move(gated->facts)};
    };
}

// ---- the running answers ----

struct Answers::Running {
    // Held while a piece is emitted and while `stopped` is set, so once a stopper has released it,
    // no further piece of this answer goes out.
    std::mutex sending;
    bool stopped = false;
    // Atomic because the answer's thread writes it while start and stop read it without holding
    // `sending`.
    std::atomic<bool> finished = false;
    // Must stay the last member. Members are destroyed in reverse order, so the thread is asked to
    // stop and joined before the mutex and the flags it uses go away.
    std::jthread thread;
};

// Silences each running answer and asks it to stop, then joins them as the local map is destroyed.
// Asking them all first lets them wind down side by side, and the joins happen without lock_ held.
Answers::~Answers() {
    std::map<std::string, std::shared_ptr<Running>> running;
    {
        const std::lock_guard lock(lock_);
        running.swap(running_);
    }
    for (auto& [turn, answer] : running) {
        {
            const std::lock_guard quiet(answer->sending);
            answer->stopped = true;
        }
        answer->thread.request_stop();
    }
}

void Answers::start(const std::string& turn,
                    std::function<void(const std::function<void(const Answering&)>& send, std::stop_token stop)> work) {
    auto answer = std::make_shared<Running>();
    // Owns the answers taken out of the map until the method ends, which is after lock_ is
    // released. Their threads are joined then, so a slow one does not hold the lock.
    std::vector<std::shared_ptr<Running>> dropped;
    {
        const std::lock_guard lock(lock_);
        for (auto it = running_.begin(); it != running_.end();) {
            // A finished answer stays in the map until it is swept up here, stopped or destroyed
            // with the rest. Its own thread cannot remove it, as it would then be joining itself.
            if (it->second->finished) {
                dropped.push_back(std::move(it->second));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        // An answer still running under this turn is silenced and replaced. No closing piece is
        // sent for it, since the new answer goes on under the same turn.
        if (auto earlier = running_.find(turn); earlier != running_.end()) {
            {
                const std::lock_guard quiet(earlier->second->sending);
                earlier->second->stopped = true;
            }
            earlier->second->thread.request_stop();
            dropped.push_back(std::move(earlier->second));
        }
        running_[turn] = answer;
        // Started under the lock, so a stop of this turn finds a thread to stop.
        answer->thread = std::jthread([answer_ptr = answer.get(), work = std::move(work), emit = emit_](
                                          std::stop_token stop) {
            // The thread holds a plain pointer, as a shared one could make the thread the last
            // owner of its own Running. The pointer stays valid because destroying Running joins
            // the thread first.
            const auto send = [answer_ptr, &emit](const Answering& piece) {
                // The emit function runs with this mutex held, so it must not start or stop an
                // answer under the same turn: both take the mutex again and would deadlock.
                const std::lock_guard quiet(answer_ptr->sending);
                if (!answer_ptr->stopped) emit(piece);
            };
            work(send, stop);
            // Set last, once the work has returned, so joining an answer marked finished takes
            // next to no time.
            answer_ptr->finished = true;
        });
    }
    // Joined here, outside the lock: a stopped answer ends at its next piece.
}

void Answers::stop(const std::string& turn) {
    std::shared_ptr<Running> answer;
    {
        const std::lock_guard lock(lock_);
        const auto found = running_.find(turn);
        if (found == running_.end()) return;
        answer = std::move(found->second);
        running_.erase(found);
    }
    // A finished answer gets no closing piece from here; letting go of it merely joins a thread
    // that has ended.
    if (answer->finished) return;
    {
        const std::lock_guard quiet(answer->sending);
        answer->stopped = true;
    }
    answer->thread.request_stop();
    // Sent after `stopped` is set, so no piece of the old answer can come behind it, and before
    // the join at the end of this method, so the reader need not wait for the thread to end.
    send_closing(turn);
}

// Goes straight to emit_ without looking for a Running, because the account's answers have none
// and are closed through here too.
void Answers::send_closing(const std::string& turn) {
    emit_(Answering{.turn = turn, .text = {}, .done = true, .failed = false});
}

// ---- the commands ----

namespace {

// Who answers, as the team's rules name it and place it.
struct GateName {
    std::string label;
    bool on_this_machine = true;
};

class AskCommands {
public:
    explicit AskCommands(AskServices services)
        : s_(std::move(services)), answers_([emit = s_.emit](const Answering& piece) {
              emit(answer_event, piece.to_json());
          }) {}

    router::Answer ask(const router::Args& args) {
        router::ArgReader read(args);
        const auto question = read.required<std::string>("question");
        if (read.failed()) return read.error();
        // Kept in a local until facts_for returns, as that only gets the plain pointer. Without an
        // app the search is passed as null.
        const auto service = s_.app ? s_.app->search.get() : nullptr;
        auto asked = facts_for(question, service.get(), s_.mail, s_.korvex_db_path(), s_.home().value_or(fs::path()));
        if (!asked) return std::unexpected(std::move(asked.error()));
        return asked->to_json();
    }

    router::Answer ask_answer(const router::Args& args) {
        router::ArgReader read(args);
        const auto question = read.required<std::string>("question");
        const auto given_facts = read.required<nlohmann::json>("facts");
        const auto given_earlier = read.optional<nlohmann::json>("earlier");
        const auto model = read.optional<std::string>("model");
        const std::string turn = read.optional<std::string>("turn").value_or("");
        if (read.failed()) return read.error();
        auto facts = korvex::ask::facts_from_json(given_facts);
        if (!facts) return std::unexpected(std::move(facts.error()));
        std::vector<Turn> earlier;
        // An absent value and a null both mean that there are no earlier turns.
        if (given_earlier && !given_earlier->is_null()) {
            auto turns = korvex::ask::turns_from_json(*given_earlier);
            if (!turns) return std::unexpected(std::move(turns.error()));
            earlier = std::move(*turns);
        }

        // Done only once the arguments have been read, so a malformed request leaves a running
        // answer alone. From here on the earlier answer is gone even if the new ask is refused.
        stop(turn);
        const auto local_names = s_.local.names();
        const auto servers = socket::endpoints_now(s_.open_db);
        const bool signed_in = s_.signed_in();
        // Someone not signed in has no account lines to wait for, so the answer starts without
        // that delay.
        const auto known = signed_in ? known_lines_in_time() : std::vector<std::string>{};
        const auto picked = socket::pick(local_names, servers, model, signed_in);
        if (!picked) {
            // A blank name counts as no choice: "  " gives "no model", while a real name that
            // cannot be had gives "chosen model not answering".
            const bool named = model && !velk_text::trim_space(*model).empty();
            return std::unexpected(std::string(named ? "chosen model not answering" : "no model"));
        }
        const auto who = answerer_of(*picked);
        // The model is picked before the gate is asked, because the gate needs the answerer's
        // label and whether it runs on this machine.
        auto may_go = s_.gate(question, *facts, who.label, who.on_this_machine, base::unix_millis());
        if (!may_go) return std::unexpected(std::move(may_go.error()));
        // Kept for the report after the answer, with the question and facts as the gate let them
        // through and not as the person gave them.
        LocalAsk kept{.question = may_go->question, .facts = may_go->facts, .earlier = earlier, .model = who.label};

        switch (picked->who) {
            case socket::Pick::Who::account: {
                auto accepted = ask_velk(s_.held, may_go->question, may_go->facts, earlier, known, turn);
                if (!accepted) return std::unexpected(std::move(accepted.error()));
                // Either step may have altered a fact: the gate before the ask, or the identifier
                // masking inside it.
                const bool masked = accepted->masked || masked_on_the_way(*facts, may_go->facts);
                return Answerer{.model = accepted->model, .at = "Velk", .masked = masked}.to_json();
            }
            case socket::Pick::Who::local: {
                const std::string prompt =
                    korvex::ask::prompt_knowing(may_go->question, may_go->facts, earlier, known);
                // The work owns copies of the prompt, the turn and the kept ask, since this call
                // returns while the thread is still writing. It is mutable so that the kept ask
                // can be moved on.
                answers_.start(turn, [this, name = picked->local_model, prompt, turn, kept = std::move(kept)](
                                         const auto& send, std::stop_token stop) mutable {
                    answer_locally(name, prompt, turn, std::move(kept), send, std::move(stop));
                });
                return Answerer{.model = picked->local_model, .at = {}, .masked = false}.to_json();
            }
            case socket::Pick::Who::endpoint: break;
        }
        return answer_by_endpoint(picked->endpoint, *may_go, masked_on_the_way(*facts, may_go->facts), earlier, known,
                                  turn, std::move(kept));
    }

    router::Answer ask_stop(const router::Args& args) {
        router::ArgReader read(args);
        const std::string turn = read.optional<std::string>("turn").value_or("");
        if (read.failed()) return read.error();
        stop(turn);
        return nullptr;
    }

    router::Answer ask_models(const router::Args&) {
        auto names = s_.local.all_names();
        if (!names) return std::unexpected(std::move(names.error()));
        return nlohmann::ordered_json(*names);
    }

private:
    static GateName answerer_of(const socket::Pick& picked) {
        switch (picked.who) {
            case socket::Pick::Who::account: return {std::string(account_label), false};
            case socket::Pick::Who::local: return {picked.local_model, true};
            case socket::Pick::Who::endpoint: break;
        }
        // An endpoint is placed by its address: a local base URL counts as this machine, so the
        // gate and the masking treat it like a local model.
        return {picked.endpoint.model, socket::is_local(picked.endpoint.base_url)};
    }

    // Both kinds of answer under the turn: the account's, then one written here.
    void stop(const std::string& turn) {
        // The account's answer has no thread here, so its closing piece is sent on its behalf, and
        // only if an ask was really waiting. A turn with nothing running gets no event at all.
        if (stop_velk(s_.held, turn)) answers_.send_closing(turn);
        answers_.stop(turn);
    }

    // The account's lines about the person, waited for a short while only.
    std::vector<std::string> known_lines_in_time() {
        if (!s_.runtime) return {};
        auto [sender, receiver] = base::oneshot<std::vector<std::string>>();
        // The task has its own sender and link getter, so it may run on after the wait below has
        // given up; its lines are then not used.
        s_.runtime->spawn([sender = std::move(sender), held = s_.held]() mutable {
            std::move(sender).send(known_lines(held).value_or(std::vector<std::string>{}));
        });
        const auto& clock = base::system_clock();
        auto lines = receiver.wait_until(clock, clock.now() + s_.known_lines_wait);
        // Running out of time and having no lines look the same to the caller: the prompt is built
        // without them.
        return lines ? std::move(*lines) : std::vector<std::string>{};
    }

    router::Answer answer_by_endpoint(const socket::Endpoint& endpoint, const MayGo& may_go, bool gate_masked,
                                      const std::vector<Turn>& earlier, const std::vector<std::string>& known,
                                      const std::string& turn, LocalAsk kept) {
        if (!s_.vault) return std::unexpected(std::string(socket::vault_unavailable));
        // The key is fetched before the thread starts, so a failure comes back as this command's
        // error and not in the middle of an answer.
        auto key = socket::key_for(*s_.vault, endpoint);
        if (!key) return std::unexpected(std::move(key.error()));
        Answerer answerer{.model = endpoint.model, .at = {}, .masked = false};
        std::string prompt;
        // A local endpoint gets the text as the gate left it, with `at` empty. For one elsewhere,
        // question, facts and earlier turns are masked and its host is named in the reply.
        if (socket::is_local(endpoint.base_url)) {
            prompt = korvex::ask::prompt_knowing(may_go.question, may_go.facts, earlier, known);
        } else {
            const auto masked = masked_facts(may_go.facts);
            answerer.masked = gate_masked || masked != may_go.facts;
            answerer.at = socket::host_of(endpoint.base_url);
            prompt = korvex::ask::prompt_knowing(korvex::gate::masked_text(may_go.question), masked,
                                                 outgoing_earlier(earlier, may_go.facts), known);
        }
        answers_.start(turn, [this, endpoint, key = std::move(*key), prompt, turn, kept = std::move(kept)](
                                 const auto& send, std::stop_token stop) mutable {
            std::string whole;
            socket::stream(
                endpoint, key, prompt, s_.reach,
                [&](std::string_view text, bool done) {
                    whole.append(text);
                    send(Answering{.turn = turn, .text = std::string(text), .done = done, .failed = false});
                },
                stop);
            // An answer cut off by a stop is not reported; one without words is dropped later by
            // report_local.
            if (!stop.stop_requested()) report(std::move(kept), std::move(whole));
        });
        return answerer.to_json();
    }

    void answer_locally(const std::string& model, const std::string& prompt, const std::string& turn, LocalAsk kept,
                        const std::function<void(const Answering&)>& send, std::stop_token stop) {
        // Becomes true only when the model sends its own last piece, which tells a whole answer
        // from a stream that just ended.
        bool done = false;
        std::string whole;
        const auto failed = s_.local.generate(
            model, prompt,
            [&](std::string_view text, bool last) {
                whole.append(text);
                send(Answering{.turn = turn, .text = std::string(text), .done = last, .failed = false});
                done = last;
                return !last;
            },
            stop);
        // Nothing more is sent after a stop, because whoever asked for it has silenced this answer
        // and closes or replaces the turn.
        if (stop.stop_requested()) return;
        if (failed && failed->request_failed) {
            base::log::warn(log_target, "[ask] the local model's request could not be made: {}", failed->sentence);
            send(Answering{.turn = turn, .text = {}, .done = true, .failed = true});
            return;
        }
        if (failed) {
            // The server's failure is shown to the reader as the text of the answer, so it is not
            // flagged as failed; it is not reported either.
            send(Answering{.turn = turn, .text = failed->sentence, .done = true, .failed = false});
            return;
        }
        // The stream ended without a last piece. An empty closing one ends the turn for the
        // reader, and the partial answer is not reported.
        if (!done) {
            send(Answering{.turn = turn, .text = {}, .done = true, .failed = false});
            return;
        }
        report(std::move(kept), std::move(whole));
    }

    void report(LocalAsk kept, std::string whole) {
        if (!s_.runtime) return;
        report_local(*s_.runtime, s_.held, {.signed_in = s_.signed_in, .team_in_force = s_.team_in_force},
                     std::move(kept), std::move(whole));
    }

    // Must be declared before answers_, which is built from s_.emit. It is also destroyed after
    // it, so threads still reading the services are joined while these exist.
    AskServices s_;
    Answers answers_;
};

}  // namespace

base::Result<void> register_ask_commands(router::Router& router, AskServices services) {
    // Calling an empty function would throw in the middle of a command, so a missing one is
    // refused here. The app, the task pool and the vault may be null, as the commands check for
    // them on use.
    if (!services.korvex_db_path || !services.home || !services.local.names || !services.local.generate ||
        !services.gate || !services.emit || !services.open_db || !services.signed_in || !services.held ||
        !services.team_in_force) {
        return base::fail(base::ErrorKind::invalid_input, "the asking commands need all their services");
    }
    // The handlers share one object, so ask_stop reaches the answers that ask_answer started.
    auto commands = std::make_shared<AskCommands>(std::move(services));
    return router::handle_all(router, commands,
                              {std::pair{"ask", &AskCommands::ask}, std::pair{"ask_answer", &AskCommands::ask_answer},
                               std::pair{"ask_stop", &AskCommands::ask_stop},
                               std::pair{"ask_models", &AskCommands::ask_models}});
}

}  // namespace velk_terminal::commands::ask

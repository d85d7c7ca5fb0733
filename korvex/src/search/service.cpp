/*
 * Answers search questions on one background thread, to which callers pass commands through a
 * bounded queue and from which each gets its reply through a one-shot channel. The thread opens
 * the store, reports once whether that worked, and then takes commands until the queue yields no
 * more. A pool of one worker reads vectors ahead and later starts the translation helper beside
 * the loop, using the same search context. When there is a translator, one more thread rests its
 * helper whenever it idles.
 */
#include "korvex/search/service.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "korvex/db/database.hpp"
#include "korvex/search/pipeline.hpp"
#include "korvex/when.hpp"

namespace korvex::search::service {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "korvex::search::service";
// How often the keeper looks for an idle helper, not how long the helper may idle: rest_if_idle
// decides that.
constexpr std::chrono::seconds rest_check = 60s;
constexpr std::chrono::seconds first_translation_budget = 10s;
constexpr std::uint64_t first_search_limit = 5;

// Owns its text, so the caller's string may go away as soon as submit returns.
struct Command {
    std::string question;
    std::optional<std::uint64_t> limit;
    SearchFilters filters;
    Snippets snippets;
    base::OneshotSender<Answer> reply;
};

base::Result<std::shared_ptr<SearchContext>> open_context(const SearchServiceOptions& options,
                                                          const std::filesystem::path& path) {
    auto store = store::SearchStore::open(path, options.catalogues);
    if (!store) {
        return base::fail(store.error().kind,
                          fmt::format("db open failed at {:?}: {}", path.string(), store.error().message));
    }
    base::log::info(log_target, "[SearchService] ready to process queries");
    store->scan_with(std::make_shared<base::Runtime>());
    auto context = std::make_shared<SearchContext>(std::move(*store));
    context->profile = options.profile;
    context->models = options.models;
    context->default_limit = options.default_limit;
    context->fuzzy = options.fuzzy;
    context->now = options.now;
    // The clock is dereferenced here and in serve, so it must be set whenever translation is on.
    if (options.translate)
        context->translator = std::make_unique<translate::Translator>(options.helper, *options.clock);
    return context;
}

// The stored vectors into memory, then a first search of the service's own.
void warm_up(SearchContext& context, const std::filesystem::path& path) {
    const auto start = std::chrono::steady_clock::now();
    const auto loaded = store::SearchStore::warm_vectors(path, context.store.slot_warmers());
    if (loaded) {
        base::log::info(log_target, "[SearchService] {} vectors in memory in {}", *loaded, elapsed_since(start));
    } else {
        // Not fatal: warming goes on to the first search, and the loop answers questions
        // regardless.
        base::log::warn(log_target, "[SearchService] passages not read ahead: {}", loaded.error().message);
    }
    // ICU's day words are read once per process: now, not in the first question.
    (void)when::named_times("velk", context.now ? context.now() : std::time(nullptr));
    // Models that fail to load end the warm-up here; a context without models still makes its
    // first search.
    if (context.models && !context.models->wait_loaded()) return;
    const auto searched = std::chrono::steady_clock::now();
    (void)run_hybrid(context, "velk", SearchFilters{}, first_search_limit);
    base::log::info(log_target, "[SearchService] warmed by a first search of its own in {}", elapsed_since(searched));
}

// Ends the helper whenever it idles.
void keep_translator(translate::Translator& translator, const base::Clock& clock, std::stop_token stop) {
    while (clock.sleep_for(rest_check, stop)) translator.rest_if_idle();
}

// Starts the helper with a first question of its own. Left until someone
// searches: a start with nobody asking (every start of the application)
// spawns no helper, and a later question in Chinese still finds it running.
void start_translator(base::BlockingPool& warm_ups, const std::shared_ptr<SearchContext>& context) {
    if (!context->translator) return;
    // The task holds its own share of the context, so the translator lives until the task is done.
    // The translation itself is dropped, as only the running helper is wanted.
    warm_ups.spawn([context] { (void)context->translator->other("你好", first_translation_budget); });
}

// The body of the loop thread. `ready` is answered once on every path: with an error when there is
// no path or the store does not open, else with success before the first command is taken.
void serve(SearchServiceOptions options, base::Receiver<Command> commands,
           base::OneshotSender<base::Result<void>> ready) {
    const auto path = options.db_path ? std::optional(*options.db_path) : db::try_get_db_path();
    if (!path) {
        const std::string message = "db open failed: no engine database path is set";
        base::log::error(log_target, "[SearchService] failed to start: {}", message);
        // Closed before the answer, so every later query finds the service down.
        commands.close();
        std::move(ready).send(base::fail(base::ErrorKind::not_found, message));
        return;
    }
    base::log::info(log_target, "[SearchService] starting with db_path: {:?}", path->string());
    base::BlockingPool warm_ups(1);
    auto context = open_context(options, *path);
    if (!context) {
        base::log::error(log_target, "[SearchService] failed to start: {}", context.error().message);
        commands.close();
        std::move(ready).send(std::unexpected(std::move(context.error())));
        return;
    }
    // Runs beside the loop, so that reading the vectors does not delay readiness. The copied
    // shared pointer keeps the context alive for as long as the task needs it.
    warm_ups.spawn([context = *context, path = *path] { warm_up(*context, path); });
    // Declared after the context, so it is destroyed first: a jthread asks its thread to stop and
    // joins it, and only then may the context free the translator that the thread holds by raw
    // pointer.
    std::jthread translator_keeper;
    if (auto* translator = (*context)->translator.get()) {
        translator_keeper = std::jthread(
            [translator, &clock = *options.clock](std::stop_token stop) { keep_translator(*translator, clock, stop); });
    }
    // Nobody waiting for readiness is no reason to stop: questions can still arrive through the
    // queue.
    if (!std::move(ready).send({})) {
        base::log::warn(log_target, "[SearchService] ready receiver dropped — caller timed out?");
    }
    auto& shared = **context;
    bool asked = false;
    while (auto command = commands.recv()) {
        // std::exchange returns the old value, so the first command sees false and starts the
        // helper, and later ones see true.
        if (!std::exchange(asked, true)) start_translator(warm_ups, *context);
        // Only a limit the caller gave has been capped, in submit; the default is used as it
        // stands.
        const auto limit = command->limit.value_or(shared.default_limit);
        std::move(command->reply)
            .send(run_hybrid(shared, command->question, command->filters, limit, command->snippets));
    }
}

}  // namespace

// Only the exact text "off" turns translation off. An unset variable leaves it on, and so does
// "OFF", because the comparison heeds case.
bool translation_on() {
    const char* setting = std::getenv("KORVEX_TRANSLATE");
    return setting == nullptr || std::string_view(setting) != "off";
}

// Holds the loop thread together with the way into it. Destroying it waits for the thread,
// including a search still running.
struct SearchService::Shared {
    std::jthread loop;
    // Declared last, so it closes first and the loop ends before the join.
    base::Sender<Command> commands;
};

// Returns without waiting for the store to open; the outcome arrives later on the receiver handed
// back beside the service.
SearchService::Started SearchService::start(SearchServiceOptions options) {
    auto [commands, queue] = base::bounded_channel<Command>(options.capacity);
    auto [ready, ready_receiver] = base::oneshot<base::Result<void>>();
    auto shared = std::make_shared<Shared>(
        std::jthread([options = std::move(options), queue = std::move(queue), ready = std::move(ready)]() mutable {
            serve(std::move(options), std::move(queue), std::move(ready));
        }),
        std::move(commands));
    return {SearchService(std::move(shared)), std::move(ready_receiver)};
}

// Queues the question and returns the receiver for its answer, so a caller can go on while the
// loop searches. An error here means that the question never reached the queue.
base::Result<base::OneshotReceiver<Answer>> SearchService::submit(std::string_view question,
                                                                  std::optional<std::uint64_t> limit,
                                                                  const SearchFilters& filters,
                                                                  Snippets snippets) const {
    if (limit) limit = std::min(*limit, max_query_limit);
    auto [reply, answer] = base::oneshot<Answer>();
    auto sent = shared_->commands.send(Command{std::string(question), limit, filters, snippets, std::move(reply)});
    if (!sent) {
        return base::fail(sent.error().kind, fmt::format("search service down: {}", sent.error().message));
    }
    return std::move(answer);
}

// The blocking form of submit: it waits for the loop to reach this question and finish it, behind
// those already queued.
Answer SearchService::query_with_filters(std::string_view question, std::optional<std::uint64_t> limit,
                                         const SearchFilters& filters, Snippets snippets) const {
    auto answer = submit(question, limit, filters, snippets);
    if (!answer) return base::failed(answer);
    auto reply = answer->wait();
    // The reply's sender went away without an answer, which differs from a search that ran and
    // failed: that one arrives as a reply.
    if (!reply) return base::fail(base::ErrorKind::closed, "search task dropped: channel closed");
    return std::move(*reply);
}

}  // namespace korvex::search::service

/*
 * Runs the embedding service on a thread of its own: it makes vectors for texts, passages and
 * pictures, and stores them. start_embed_configured starts the thread, serve gets the database
 * open with retries, and Service::run makes one pass at once and then further ones through
 * serve_passes. A pass alternates budgeted text and passage work with a kinds step, and takes the
 * pictures last. Within a phase, walk selects batches from a queue of row ids and settle records
 * how each row went. Progress, failures and completion go out as events.
 */
#include "korvex/embed/service.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/embed/chunk.hpp"
#include "korvex/embed/names.hpp"
#include "korvex/embed/store.hpp"
#include "korvex/utils.hpp"
#include "velk_text/chars.hpp"

namespace korvex::embed::service {
namespace {

using base::sqlite::AsyncConnection;
using base::sqlite::Connection;
using db::file_store::FileStore;
using store::EmbeddingStore;
using vector::service::ModelId;
using vector::service::ModelState;
using vector::service::VectorService;

constexpr std::string_view log_target = "korvex::embed::service";
constexpr std::size_t representative_chars = 5000;
// What one batch's texts may hold together; a longer text comes alone.
constexpr std::size_t batch_text_bytes = std::size_t{8} << 20;

// One file's work failed: its error as the log shows it.
using Outcome = base::Result<void>;

// Passes an error on with what added to its context, and turns a vector of the wrong length into
// an error, so that it does not reach the store.
base::Result<std::vector<float>> sized(base::Result<std::vector<float>> vector, std::string_view what,
                                       std::size_t dimensions) {
    if (!vector) return std::unexpected(std::move(vector.error()).context(what));
    if (vector->size() != dimensions)
        return base::fail(base::ErrorKind::internal, fmt::format("{} dim {} != {}", what, vector->size(), dimensions));
    return vector;
}

// Made, started and run by serve on the service thread, so its members are used without a lock.
// start must succeed before run, because ro_ and store_ are null until then.
class Service {
public:
    Service(EmbedOptions options, VectorService vectors, base::BroadcastSender<EmbedEvent> events)
        : options_(std::move(options)), vectors_(std::move(vectors)), events_(std::move(events)) {
        // With a limit of 0 a batch would be empty and the queue would not advance, so walk could
        // go round without end.
        options_.batch_limit = std::max<std::uint64_t>(options_.batch_limit, 1);
        options_.timer_secs = std::max<std::uint32_t>(options_.timer_secs, 1);
    }

    base::Result<void> start(const std::filesystem::path& db_path);
    void run(base::Receiver<EmbedCmd>& commands, std::stop_token stop);

private:
    // A phase's queue, listed when the phase first runs in a pass and walked
    // once: a batch reads the texts of its own files only.
    struct Queue {
        // Unset means not listed yet in this pass, which differs from a list that came back empty.
        std::optional<std::vector<std::int64_t>> rowids;
        // Counts the ids taken from the list, not those that succeeded, so a row that failed is
        // not taken again in the same pass.
        std::size_t next = 0;
    };
    struct Pass {
        Queue texts;
        Queue passages;
        Queue pictures;
        std::uint64_t processed = 0;
        std::uint64_t errors = 0;
        base::Clock::time_point cycle_start{};
        // Set by time_is_up and cleared at the start of each round in run_pass; while set, it
        // makes the round skip what is left of the text and passage work.
        bool out_of_time = false;
        // False once the kinds step has nothing more to embed; the text and passage phases then
        // run to the end of their queues.
        bool budget_on = true;
    };
    enum class Phase { text, passages, pictures };

    void run_pass(bool redo);
    // False when the pass must end (a selection failed).
    bool text_phase(Pass& pass, bool redo);
    bool passage_phase(Pass& pass, bool redo);
    bool picture_phase(Pass& pass, bool redo);
    template <class Row>
    base::Result<std::vector<Row>> select(Phase phase, bool redo, Queue& queue);
    // Walks a phase's queue batch by batch; false when the pass must end.
    template <class Row, class Work>
    bool walk(Pass& pass, Phase phase, bool redo, Work&& work);
    // False when the model went missing during the work.
    template <class Row, class Work>
    bool settle(Pass& pass, ModelId model, const Row& row, std::string_view failure_log, Work&& work);
    bool time_is_up(Pass& pass) const;
    // A model that did not load makes none of its vectors: its files wait
    // for it, said once, rather than each failing and being selected again.
    bool waits_for(ModelId model);

    Outcome embed_one_text(const db::file_store::TextPair& row);
    Outcome embed_passages(const db::file_store::TextPair& row);
    Outcome embed_one_image(const db::file_store::WorkPair& row);

    // A selection that failed ends the pass: logged and reported.
    bool selection_failed(std::string_view what, const base::Error& error) {
        base::log::error(log_target, "[EmbedService] {} selection failed: {}", what, error.message);
        events_.send(stage::Failed{fmt::format("{} selection failed: {}", what, error.message)});
        return false;
    }
    void progress(std::uint64_t selected, const Pass& pass) {
        events_.send(stage::Progress{selected, pass.processed, pass.errors});
    }

    EmbedOptions options_;
    VectorService vectors_;
    base::BroadcastSender<EmbedEvent> events_;
    std::shared_ptr<AsyncConnection> ro_;
    std::unique_ptr<EmbeddingStore> store_;
    utils::RetryMemo retries_;
    // Models already warned about. It is not cleared between passes, so the warning comes once in
    // the life of the service.
    std::set<ModelId> missing_said_;
    // A stop ends the pass between batches, so a quit need not wait for it.
    std::stop_token stop_;
    std::uint64_t pass_number_ = 0;
};

// The members are set only after both connections have opened, so a failed try leaves nothing half
// done and serve can call this again.
base::Result<void> Service::start(const std::filesystem::path& db_path) {
    auto connections = db::open_for_service(db_path);
    if (!connections) return base::failed(connections);
    ro_ = std::move(connections->ro);
    store_ = std::make_unique<EmbeddingStore>(std::move(connections->rw));
    return {};
}

void Service::run(base::Receiver<EmbedCmd>& commands, std::stop_token stop) {
    stop_ = stop;
    const auto pass = [this](bool redo) {
        run_pass(redo);
        // What the pass freed, on this thread and the model's, goes back to
        // the system instead of waiting in the allocator for the next pass.
        base::heap::give_back_freed();
    };
    // Work that is already waiting is done before the first command or timer is looked at.
    pass(false);
    base::log::info(log_target, "Embed service started");
    stage::serve_passes(commands, *options_.clock, std::chrono::seconds(options_.timer_secs), stop, pass);
    base::log::info(log_target, "[EmbedService] shut down");
}

bool Service::time_is_up(Pass& pass) const {
    // Once set, the flag holds for the rest of the round, even though the time is measured again
    // on each call.
    if (pass.budget_on && options_.clock->now() - pass.cycle_start >= options_.pass_budget) pass.out_of_time = true;
    return pass.out_of_time;
}

// Each round gives texts and passages up to the pass budget and then runs one kinds step, so a
// long queue cannot hold back the kinds. If time runs out during the texts and the kinds step is
// done, the next round has no budget: it finishes both queues, runs the kinds step again and
// leaves the loop.
void Service::run_pass(bool redo) {
    ++pass_number_;
    Pass pass;
    while (!stop_.stop_requested()) {
        pass.cycle_start = options_.clock->now();
        pass.out_of_time = false;
        // A failed selection ends the whole pass, pictures included, and no Complete event is
        // sent; the Failed event has already gone out.
        if (!text_phase(pass, redo)) return;
        if (!pass.out_of_time && !passage_phase(pass, redo)) return;
        // Without the model the person's own kinds are still matched.
        const names::Embed embed = waits_for(ModelId::text) ? names::Embed{} : [this](const std::string& text) {
            return vectors_.embed_text(text);
        };
        auto step = names::kinds_pass(*store_, embed, options_.batch_limit, names_per_step);
        // A failed kinds step is counted but does not end the pass. It is treated as having no
        // more to do, so an error that keeps coming back cannot hold the loop.
        if (!step) {
            base::log::error(log_target, "[EmbedService] kinds failed: {}", step.error().message);
            ++pass.errors;
        }
        const bool more = step && *step == names::Step::more;
        pass.budget_on = more;
        // Leaves only when the kinds have nothing more and no phase was cut short in this round.
        if (!more && !pass.out_of_time) break;
    }
    picture_phase(pass, redo);
}

template <class Row>
base::Result<std::vector<Row>> Service::select(Phase phase, bool redo, Queue& queue) {
    return ro_->call_wait([&](Connection& connection) -> base::Result<std::vector<Row>> {
        FileStore files(connection);
        // Listed once per pass, so the walk has a fixed end; files that come in later wait for the
        // next pass.
        if (!queue.rowids) {
            auto listed = phase == Phase::text       ? files.text_embedding_queue(store::text_model, redo)
                          : phase == Phase::passages ? files.passages_queue(store::text_model, redo)
                                                     : files.image_embedding_queue(store::image_model, redo);
            if (!listed) return base::failed(listed);
            queue.rowids = std::move(*listed);
        }
        const auto rowids = std::span<const std::int64_t>(*queue.rowids);
        if constexpr (std::same_as<Row, db::file_store::WorkPair>) {
            // first() must not ask for more than is left, hence the minimum: 250 ids with a limit
            // of 100 give batches of 100, 100 and 50.
            const auto batch = rowids.subspan(queue.next)
                                   .first(std::min<std::size_t>(rowids.size() - queue.next, options_.batch_limit));
            queue.next += batch.size();
            return files.needing_image_embedding_among(store::image_model, redo, batch);
        } else {
            // Rows carry whole texts, so a batch ends at its bytes as well as
            // its rows: a run of long texts must not be held at once.
            std::vector<Row> rows;
            std::size_t bytes = 0;
            // The size is tested before each read, so the last text may carry the batch over the
            // limit: of three texts of 5 MiB, two come now and the third in the next batch. A text
            // larger than the limit still gets through.
            while (queue.next < rowids.size() && rows.size() < options_.batch_limit && bytes < batch_text_bytes) {
                const auto one = rowids.subspan(queue.next++, 1);
                auto found = phase == Phase::text ? files.needing_text_embedding_among(store::text_model, redo, one)
                                                  : files.needing_passages_among(store::text_model, redo, one);
                if (!found) return base::failed(found);
                for (auto& row : *found) {
                    bytes += row.text.size();
                    rows.push_back(std::move(row));
                }
            }
            return rows;
        }
    });
}

bool Service::waits_for(ModelId model) {
    // Only a failed model makes files wait. The state is asked for on every call, so work goes on
    // if the model is no longer failed.
    if (vectors_.state(model) != ModelState::failed) return false;
    if (missing_said_.insert(model).second) {
        base::log::warn(log_target, "[EmbedService] the {} model did not load; its files wait for it",
                        model == ModelId::image ? "picture" : "meaning");
    }
    return true;
}

template <class Row, class Work>
bool Service::settle(Pass& pass, ModelId model, const Row& row, std::string_view failure_log, Work&& work) {
    // A skipped row counts as neither processed nor an error, and the walk goes on to the next
    // one.
    if (retries_.should_skip(row.id, pass_number_)) return true;
    if (Outcome done = work(row); done) {
        retries_.forget(row.id);
        ++pass.processed;
    } else if (waits_for(model)) {
        // The fault lies with the model and not the row, so no failure is recorded against the row
        // and the error count stays as it is.
        return false;
    } else {
        std::string_view shown = row.id;
        if constexpr (std::same_as<Row, db::file_store::WorkPair>) shown = row.path;
        base::log::error(log_target, "[EmbedService] {} failed for {}: {}", failure_log, shown, done.error().message);
        retries_.record_failure(row.id, pass_number_);
        ++pass.errors;
    }
    return true;
}

template <class Row, class Work>
bool Service::walk(Pass& pass, Phase phase, bool redo, Work&& work) {
    const ModelId model = phase == Phase::pictures ? ModelId::image : ModelId::text;
    Queue& queue = phase == Phase::text ? pass.texts : phase == Phase::passages ? pass.passages : pass.pictures;
    const std::string_view name = phase == Phase::text ? "text" : phase == Phase::passages ? "passages" : "image";
    const std::string_view failure_log = phase == Phase::text       ? "text embed"
                                         : phase == Phase::passages ? "passages"
                                                                    : "image embed";
    // The model is checked before selecting, so a missing one leaves the queue unlisted and its
    // position unmoved.
    while (!stop_.stop_requested() && !waits_for(model)) {
        auto rows = select<Row>(phase, redo, queue);
        if (!rows) return selection_failed(name, rows.error());
        for (const auto& row : *rows) {
            // Leaves the rest of the batch; the loop condition then asks about the model again
            // before another batch is selected.
            if (!settle(pass, model, row, failure_log, work)) break;
        }
        // The total covers all three queues and grows as they are walked; it is not the number of
        // files waiting.
        progress(pass.texts.next + pass.passages.next + pass.pictures.next, pass);
        // Pictures are not held to the budget: the kind step comes before them.
        if (queue.next == queue.rowids->size() || (phase != Phase::pictures && time_is_up(pass))) return true;
    }
    // A stop or a missing model is not a failed selection, so the pass may go on to its next step.
    return true;
}

bool Service::text_phase(Pass& pass, bool redo) {
    return walk<db::file_store::TextPair>(pass, Phase::text, redo,
                                          [this](const auto& row) { return embed_one_text(row); });
}

bool Service::passage_phase(Pass& pass, bool redo) {
    return walk<db::file_store::TextPair>(pass, Phase::passages, redo,
                                          [this](const auto& row) { return embed_passages(row); });
}

// Ends the pass and reports the totals of all three phases. A stop comes through here too, since
// walk then returns true at once.
bool Service::picture_phase(Pass& pass, bool redo) {
    if (!walk<db::file_store::WorkPair>(pass, Phase::pictures, redo,
                                        [this](const auto& row) { return embed_one_image(row); }))
        return false;
    events_.send(stage::Complete{pass.processed, pass.errors});
    return true;
}

Outcome Service::embed_one_text(const db::file_store::TextPair& row) {
    // Whitespace is normalised first, so that runs of blanks do not use up the character
    // allowance.
    const std::string text = utils::representative_passage(utils::normalize_ws(row.text), representative_chars);
    auto vector = sized(vectors_.embed_text(text), "text embedding", text_dimensions);
    if (!vector) return base::failed(vector);
    return base::with_context(
        store_->upsert_text(row.id, std::string(store::text_model), std::move(*vector), "semantic_text"),
        "store text embedding");
}

Outcome Service::embed_passages(const db::file_store::TextPair& row) {
    // The stored start and end count characters of this normalised text, not bytes of row.text.
    // Code that cuts a passage out again has to normalise and decode in the same way.
    const std::u32string text = velk_text::to_chars(utils::normalize_ws(row.text));
    std::vector<store::Passage> passages;
    const auto spans = chunk::passages(std::u32string_view(text), chunk::passage_units, chunk::passage_overlap_units,
                                       chunk::passages_per_file);
    for (const auto& span : spans) {
        const std::u32string_view piece = std::u32string_view(text).substr(span.start, span.end - span.start);
        auto vector = sized(vectors_.embed_text(velk_text::to_utf8(piece)), "passage embedding", text_dimensions);
        // One failed piece gives up the file before anything is written, so the passages stored
        // earlier stay as they were.
        if (!vector) return base::failed(vector);
        // The size before the push is the passage's number, so they run 0, 1, 2 in text order.
        passages.push_back({static_cast<std::uint32_t>(passages.size()), span.start, span.end, std::move(*vector)});
    }
    // A blank text has no spans, so this is then called with an empty list.
    return base::with_context(store_->replace_passages(row.id, std::move(passages)), "store passages");
}

Outcome Service::embed_one_image(const db::file_store::WorkPair& row) {
    auto vector = vectors_.embed_image(row.path);
    if (!vector) return std::unexpected(std::move(vector.error()).context("image embedding"));
    if (vector->empty()) return base::fail(base::ErrorKind::internal, "image embedding empty");
    if (vector->size() != image_dimensions) {
        return base::fail(base::ErrorKind::internal,
                          fmt::format("image embedding dim {} != {}", vector->size(), image_dimensions));
    }
    // Goes through the same store call as the texts; the model name and the last argument tell the
    // two apart.
    return base::with_context(
        store_->upsert_text(row.id, std::string(store::image_model), std::move(*vector), "image_similarity"),
        "store image embedding");
}

void serve(EmbedOptions options, VectorService vectors, base::Receiver<EmbedCmd> commands,
           base::BroadcastSender<EmbedEvent> events, stage::Health& health, std::stop_token stop) {
    const auto report = [&events](const std::string& message) { events.send(stage::Failed{message}); };
    // Bound to the clock itself and not to options, which is moved into the service below while
    // the clock is still in use.
    const base::Clock& clock = *options.clock;
    auto db_path = db::database_path(options.db_path);
    const auto have_path = [&]() -> base::Result<void> {
        return db_path ? base::Result<void>() : base::failed(db_path);
    };
    if (!stage::start_retrying("Embed service", have_path, report, health, clock, stop)) return;
    Service service(std::move(options), std::move(vectors), events);
    if (stage::start_retrying(
            "Embed service", [&] { return service.start(*db_path); }, report, health, clock, stop))
        service.run(commands, stop);
}

}  // namespace

// Returns without waiting for the database to open. Events and health are shared with the thread,
// so the handle can follow a start that is still being retried.
EmbedHandle start_embed_configured(EmbedOptions options, VectorService vectors) {
    auto [sender, receiver] = base::unbounded_channel<EmbedCmd>();
    auto events = base::broadcast<EmbedEvent>(stage::event_capacity);
    auto health = std::make_shared<stage::Health>();
    // The lambda owns all it uses, since the thread outlives this call. It is mutable because the
    // captures are moved on into serve, which is possible only once.
    std::jthread service([options = std::move(options), vectors = std::move(vectors), commands = std::move(receiver),
                          events, health](std::stop_token stop) mutable {
        serve(std::move(options), std::move(vectors), std::move(commands), std::move(events), *health, std::move(stop));
    });
    return EmbedHandle(std::move(sender), std::move(events), std::move(service), std::move(health));
}

}  // namespace korvex::embed::service

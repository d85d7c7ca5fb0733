#include "korvex/enricher/service.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/field_store.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/enricher/store.hpp"
#include "velk_text/chars.hpp"

namespace korvex::enricher::service {
namespace {

namespace fs = std::filesystem;
using base::sqlite::AsyncConnection;
using base::sqlite::Connection;
using db::field_store::Field;
using db::file_store::EnrichItem;
using store::SystemTag;

constexpr std::string_view log_target = "korvex::enricher::service";
constexpr std::string_view place_extractor = "geocode_v1";
constexpr float camera_confidence = 0.95f;

// The tags a file's path, format and camera decide: the kinds of its format,
// its origin, and "origin:camera" for a photo with a camera make (so a photo
// in a screenshots folder carries two origins).
std::vector<SystemTag> tags_of(const EnrichItem& item, const classify::FormatKinds& by_format) {
    const std::string extension = base::extension_of(item.path);
    std::vector<SystemTag> tags = classify::classify_format(by_format, extension);
    if (auto origin = classify::classify_origin(base::to_valid_utf8(item.path), extension)) {
        tags.push_back(std::move(*origin));
    }
    if (item.camera_make && !velk_text::trim_space(*item.camera_make).empty()) {
        tags.push_back({"origin:camera", std::string(classify::extractor_tag), camera_confidence});
    }
    return tags;
}

// The place fields, each only when the place has it, and its short words;
// nothing for a place with none of city, state and country.
std::vector<Field> place_fields(const geocode::PlaceName& place) {
    if (!place.locality && !place.administrative_area && !place.country) return {};
    std::vector<Field> fields;
    const auto add = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) fields.emplace_back(std::string(key), *value);
    };
    add("city", place.locality);
    add("state", place.administrative_area);
    add("country", place.country);
    add("country_code", place.iso_country_code);
    fields.emplace_back("place_name", geocode::words(place));
    return fields;
}

// What one file gets, decided before anything is written.
struct Enrichment {
    const EnrichItem* item;
    std::vector<SystemTag> tags;
    std::vector<Field> place;  // none: nothing to write
};

// Tags first and the marker last, in the caller's transaction.
base::Result<void> write_one(Connection& connection, const Enrichment& file) {
    const EnrichItem& item = *file.item;
    if (auto tagged = store::replace_system_tags(connection, item.id, file.tags); !tagged) {
        base::log::error("korvex::enricher", "tagging failed for {}: {}", item.path, tagged.error().message);
        return std::unexpected(std::move(tagged.error()).context("tagging"));
    }
    if (!file.place.empty()) {
        auto written = db::field_store::write_fields(connection, item.id, std::string(place_extractor), file.place);
        if (!written) return std::unexpected(std::move(written.error()).context("write place"));
    }
    auto marked = db::field_store::write_fields(connection, item.id, std::string(classify::extractor_tag),
                                                {{"classified_at", static_cast<double>(item.content_indexed_at)}});
    if (!marked) return std::unexpected(std::move(marked.error()).context("write enrichment marker"));
    return {};
}

// A batch in one transaction (one commit, not three per file), each file
// under a savepoint of its own: a file that fails leaves nothing of itself
// behind, and the others stand. The outcome of each file, in order; an error
// when the transaction itself fails, which fails them all.
base::Result<std::vector<base::Result<void>>> write_batch(Connection& connection,
                                                          const std::vector<Enrichment>& batch) {
    auto transaction = connection.begin_immediate();
    if (!transaction) return base::failed(transaction);
    std::vector<base::Result<void>> outcomes;
    outcomes.reserve(batch.size());
    for (const Enrichment& file : batch) {
        auto savepoint = connection.savepoint("enrich_file");
        if (!savepoint) return base::failed(savepoint);
        auto written = write_one(connection, file);
        auto closed = written ? savepoint->release() : savepoint->rollback();
        if (!closed) return base::failed(closed);
        outcomes.push_back(std::move(written));
    }
    if (auto committed = transaction->commit(); !committed) return base::failed(committed);
    return outcomes;
}

class Service {
public:
    Service(EnricherOptions options, base::BroadcastSender<EnrichEvent> events)
        : options_(std::move(options)), events_(std::move(events)) {
        options_.batch_size = std::max<std::uint64_t>(options_.batch_size, 1);
        options_.interval_secs = std::max<std::uint32_t>(options_.interval_secs, 1);
        if (!options_.place_names) options_.place_names = geocode::platform::name_of;
    }

    base::Result<void> start(const fs::path& db_path);
    void run(base::Receiver<EnricherCmd>& commands, std::stop_token stop);

private:
    void run_pass();
    Enrichment plan(const EnrichItem& item) const;

    EnricherOptions options_;
    base::BroadcastSender<EnrichEvent> events_;
    std::shared_ptr<AsyncConnection> ro_;
    std::shared_ptr<AsyncConnection> rw_;
};

base::Result<void> Service::start(const fs::path& db_path) {
    auto connections = db::open_for_service(db_path);
    if (!connections) return base::failed(connections);
    ro_ = std::move(connections->ro);
    rw_ = std::move(connections->rw);
    return {};
}

void Service::run(base::Receiver<EnricherCmd>& commands, std::stop_token stop) {
    run_pass();
    base::log::info(log_target, "Enricher service started");
    stage::serve_passes(commands, *options_.clock, std::chrono::seconds(options_.interval_secs), stop,
                        [this](bool) { run_pass(); });
    base::log::info(log_target, "[EnricherService] shut down");
}

Enrichment Service::plan(const EnrichItem& item) const {
    Enrichment planned{&item, tags_of(item, options_.by_format), {}};
    if (item.gps_lat && item.gps_lon && !item.has_place_name) {
        if (const auto place = geocode::named_by(options_.place_names, *item.gps_lat, *item.gps_lon))
            planned.place = place_fields(*place);
    }
    return planned;
}

void Service::run_pass() {
    const auto selection_failed = [this](const base::Error& error) {
        base::log::error(log_target, "[EnricherService] selection failed: {}", error.message);
        events_.send(stage::Failed{"selection failed: " + error.message});
    };
    // A start over classified files asks once, instead of walking every file.
    auto waiting = ro_->call_wait([](Connection& connection) {
        return db::file_store::FileStore(connection).any_needing_enrichment(classify::extractor_tag);
    });
    if (!waiting) return selection_failed(waiting.error());
    std::uint64_t taken = 0;
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;
    // Each selection starts after the last file taken: a file that failed
    // waits for the next pass instead of coming back, or hiding the rest.
    db::file_store::EnrichPlace after;
    while (*waiting) {
        auto items = ro_->call_wait([&](Connection& connection) {
            return db::file_store::FileStore(connection)
                .needing_enrichment(classify::extractor_tag, static_cast<std::int64_t>(options_.batch_size), after);
        });
        if (!items) return selection_failed(items.error());
        if (items->empty()) break;
        after = items->back().place();
        taken += items->size();
        std::vector<Enrichment> batch;
        batch.reserve(items->size());
        for (const EnrichItem& item : *items) batch.push_back(plan(item));
        const auto outcomes = rw_->call_wait([&](Connection& connection) { return write_batch(connection, batch); });
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& outcome = outcomes ? (*outcomes)[i] : base::Result<void>(base::failed(outcomes));
            if (outcome) {
                ++processed;
                continue;
            }
            base::log::error(log_target, "[EnricherService] enrich failed for {}: {}", batch[i].item->path,
                             outcome.error().message);
            ++errors;
        }
        events_.send(stage::Progress{taken, processed, errors});
    }
    events_.send(stage::Complete{processed, errors});
}

void serve(EnricherOptions options, base::Receiver<EnricherCmd> commands, base::BroadcastSender<EnrichEvent> events,
           stage::Health& health, std::stop_token stop) {
    const auto report = [&events](const std::string& message) { events.send(stage::Failed{message}); };
    const base::Clock& clock = *options.clock;
    auto db_path = db::database_path(options.db_path);
    Service service(std::move(options), events);
    const auto start = [&]() -> base::Result<void> {
        if (!db_path) return base::failed(db_path);
        return service.start(*db_path);
    };
    if (stage::start_retrying("Enricher service", start, report, health, clock, stop)) service.run(commands, stop);
}

}  // namespace

EnricherHandle start_enricher_configured(EnricherOptions options) {
    auto [sender, receiver] = base::unbounded_channel<EnricherCmd>();
    auto events = base::broadcast<EnrichEvent>(stage::event_capacity);
    auto health = std::make_shared<stage::Health>();
    std::jthread service(
        [options = std::move(options), commands = std::move(receiver), events, health](std::stop_token stop) mutable {
            serve(std::move(options), std::move(commands), std::move(events), *health, std::move(stop));
        });
    return EnricherHandle(std::move(sender), std::move(events), std::move(service), std::move(health));
}

}  // namespace korvex::enricher::service

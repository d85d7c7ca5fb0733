#include "korvex/engine/engine.hpp"

#include <atomic>
#include <memory>
#include <variant>

#include "base/log.hpp"
#include "base/runtime.hpp"

#include "korvex/browsing/store.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/kinds/asked.hpp"
#include "korvex/kinds/catalog.hpp"
#include "korvex/labels/asked.hpp"
#include "korvex/utils.hpp"

namespace korvex::engine {

namespace {

using extractor::service::ExtractorEvent;

// Wakes the later stages for each completed extraction pass that calls for
// it, until the broadcast closes or stop is asked for. Lost events may have
// held a completion, so a lag wakes them too.
void wake_after_passes(base::BroadcastReceiver<ExtractorEvent>& events, ExtractionWakes& wakes,
                       const std::vector<PassRequester>& after_pass, std::stop_token stop) {
    for (;;) {
        auto event = events.recv(stop);
        bool wake = false;
        if (event) {
            const auto* complete = std::get_if<extractor::service::Complete>(&*event);
            wake = complete && wakes.on_complete(complete->processed);
        } else if (base::lagged(event.error())) {
            wake = true;
        } else {
            return;
        }
        if (wake)
            for (const auto& request : after_pass) request();
    }
}

// Search asks the embedding model service for its questions' vectors.
class ServiceModels final : public search::embed::QueryModels {
public:
    explicit ServiceModels(vector::service::VectorService service) : service_(std::move(service)) {}

    bool query_ready() override { return service_.query_ready(); }
    base::Result<std::vector<float>> embed_text(std::string_view text) override {
        return service_.embed_text(std::string(text));
    }
    base::Result<std::vector<float>> embed_clip_text(std::string_view text) override {
        return service_.embed_clip_text(std::string(text));
    }
    bool wait_loaded() override { return service_.wait_loaded().has_value(); }

private:
    vector::service::VectorService service_;
};

// FTS5's integrity check reads the whole index, so it runs here, after the
// start, rather than on the way to the first window, and only after a run
// that did not stop cleanly: nothing else leaves an index unsound. Then pages
// get back the entries a change of the text rule or the check took: their
// words live in the copies beside the database. `checked` is set once done.
std::jthread spawn_index_check(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> checked) {
    return std::jthread([path = std::move(path), checked = std::move(checked)] {
        auto connection = db::open_sync(path);
        auto clean = connection ? db::take_clean_stop(*connection) : base::failed(connection);
        if (!clean) {
            base::log::error("korvex::engine", "[korvex] the last stop could not be read: {}", clean.error().message);
            return;
        }
        if (!*clean) {
            if (auto mended = db::text_index::mend(*connection); !mended) {
                base::log::error("korvex::engine", "[korvex] the text index check failed: {}", mended.error().message);
                return;
            }
        }
        auto pages = browsing::write_missing_entries(*connection, path.parent_path());
        if (!pages) {
            base::log::error("korvex::engine", "[korvex] the pages' index entries were not written: {}",
                             pages.error().message);
            return;
        }
        if (*pages > 0)
            base::log::info("korvex::engine", "[korvex] {} pages' index entries written from their copies", *pages);
        checked->store(true);
    });
}

}  // namespace

std::optional<ChainReading> chain_reading(const stage::Event& event) {
    if (const auto* progress = std::get_if<stage::Progress>(&event)) return ChainReading{progress->processed, false};
    if (const auto* complete = std::get_if<stage::Complete>(&event)) return ChainReading{complete->processed, true};
    return std::nullopt;
}

namespace {

PassRequester enrichment_pass(const LaterStages& stages) {
    return [enricher = stages.enricher] { (void)enricher->run_pass(); };
}
PassRequester embedding_pass(const LaterStages& stages) {
    return [embedder = stages.embedder] { (void)embedder->run_pass(false); };
}

}  // namespace

std::vector<PassRequester> downstream_of_extraction(const LaterStages& stages) {
    return {[ocr = stages.ocr] { (void)ocr->run_pass(false); }, enrichment_pass(stages), embedding_pass(stages)};
}

std::vector<std::jthread> spawn_stage_chains(const LaterStages& stages, const base::Clock& clock) {
    std::vector<std::jthread> chains;
    chains.push_back(spawn_chain<stage::Event>(stages.ocr->subscribe(), chain_reading,
                                               {enrichment_pass(stages), embedding_pass(stages)}, clock));
    chains.push_back(
        spawn_chain<stage::Event>(stages.enricher->subscribe(), chain_reading, {embedding_pass(stages)}, clock));
    return chains;
}

bool ExtractionWakes::on_complete(std::uint64_t processed) {
    int owed = owed_.load();
    while (owed > 0 && !owed_.compare_exchange_weak(owed, owed - 1)) {}
    return processed > 0 || owed > 0;
}

std::jthread spawn_seam_pump(base::Receiver<std::string> seam, SeamTargets targets,
                             base::BroadcastReceiver<ExtractorEvent> events, std::vector<PassRequester> after_pass,
                             const base::Clock& clock) {
    return std::jthread([seam = std::move(seam), targets = std::move(targets), events = std::move(events),
                         after_pass = std::move(after_pass), &clock](std::stop_token stop) mutable {
        ExtractionWakes wakes;
        // Declared after what it uses, so it is stopped and joined first.
        std::jthread waking([&](std::stop_token watch) { wake_after_passes(events, wakes, after_pass, watch); });
        for (;;) {
            auto first = seam.recv(stop);
            if (!first) return;
            targets.extract_file(std::move(*first));
            // Gathering: every id at once, and a pass once they stop coming.
            for (;;) {
                auto next = seam.recv_until(clock, clock.now() + seam_quiet, stop);
                if (next) {
                    targets.extract_file(std::move(*next));
                    continue;
                }
                if (next.error() != base::RecvFailure::timeout) return;
                break;
            }
            wakes.asked();
            if (!targets.run_pass()) return;
        }
    });
}

base::Result<Engine> Engine::start(EngineOptions options) {
    const auto path = db::database_path(options.db_path);
    if (!path) return base::failed(path);
    {
        auto connection = db::open_sync(*path);
        if (!connection) return std::unexpected(std::move(connection.error()).context("open database"));
        if (auto applied = db::schema::init(*connection); !applied) {
            return std::unexpected(std::move(applied.error()).context("initialize schema"));
        }
        db::device::DeviceStore devices(*connection);
        if (auto registered = devices.register_current(*path); !registered) {
            return std::unexpected(std::move(registered.error()).context("register current device"));
        }
    }

    // The models load on their own threads meanwhile; search answers by words until they are ready.
    auto vectors = vector::service::VectorService::start(std::move(options.vector),
                                                         {.reader_program = options.extractor.reader_program});
    if (!vectors) return std::unexpected(std::move(vectors.error()).context("start VectorService"));

    // The links among the files waiting to be read are judged by the folders
    // the scanner reads, so those are held before extraction starts.
    if (!options.scanner) {
        auto saved = scanner::config::ScannerConfig::load_prepared(scanner::config::config_path_for(*path));
        if (saved) options.scanner = std::move(*saved);  // else the scanner meets the failure itself
    }
    std::vector<scanner::watched::Hold> held;
    if (options.scanner) {
        for (const auto& root : options.scanner->enabled_roots()) held.emplace_back(root.path);
    }

    Engine engine;
    engine.vectors = std::make_shared<vector::service::VectorService>(std::move(*vectors));
    // The process's one pool for blocking work: extraction and the scanner share it.
    const auto blocking = std::make_shared<base::BlockingPool>();
    options.extractor.db_path = *path;
    options.extractor.blocking = blocking;
    options.ocr.reader_program = options.extractor.reader_program;
    engine.extractor = std::make_shared<extractor::service::ExtractorHandle>(
        extractor::service::start_extractor_configured(std::move(options.extractor)));

    options.ocr.db_path = *path;
    engine.ocr = std::make_shared<recognition::OcrHandle>(recognition::start_ocr_configured(std::move(options.ocr)));
    options.enricher.db_path = *path;
    if (options.enricher.by_format.empty()) options.enricher.by_format = kinds::CATALOG().by_format;
    engine.enricher = std::make_shared<enricher::service::EnricherHandle>(
        enricher::service::start_enricher_configured(std::move(options.enricher)));
    options.embed.db_path = *path;
    engine.embedder = std::make_shared<embed::service::EmbedHandle>(
        embed::service::start_embed_configured(std::move(options.embed), *engine.vectors));

    options.search.db_path = *path;
    if (!options.search.models) options.search.models = std::make_shared<ServiceModels>(*engine.vectors);
    if (!options.search.catalogues.kinds) options.search.catalogues.kinds = kinds::kinds_asked;
    if (!options.search.catalogues.labels) options.search.catalogues.labels = labels::labels_asked;
    auto started = search::service::SearchService::start(std::move(options.search));
    auto ready = started.ready.wait();
    if (!ready)
        return base::fail(base::ErrorKind::internal, "start SearchService: SearchService dropped ready channel");
    if (!*ready) return std::unexpected(std::move(ready->error()).context("start SearchService"));
    engine.search = std::make_shared<search::service::SearchService>(std::move(started.service));

    const LaterStages later{engine.ocr, engine.enricher, engine.embedder};
    auto [seam, seam_rx] = base::unbounded_channel<std::string>();
    const auto extraction = engine.extractor;
    engine.seam_pump_ = spawn_seam_pump(
        std::move(seam_rx),
        {.extract_file = [extraction](std::string id) { (void)extraction->extract_file(std::move(id)); },
         .run_pass = [extraction] { return extraction->run_pass(false).has_value(); }},
        extraction->subscribe(), downstream_of_extraction(later));
    engine.chains_ = spawn_stage_chains(later);
    engine.db_path_ = *path;
    engine.mending_ = spawn_index_check(*path, engine.index_checked_);

    scanner::service::ScannerOptions scanning;
    scanning.config = std::move(options.scanner);
    scanning.db_path = *path;
    scanning.orchestrator = std::move(seam);
    scanning.blocking = blocking;
    scanning.held = std::move(held);
    engine.scanner = std::make_shared<scanner::service::ScannerHandle>(
        scanner::service::start_scanner_configured(std::move(scanning)));
    return engine;
}

std::vector<StartFailure> Engine::start_failures() const {
    std::vector<StartFailure> failures;
    if (auto failure = scanner->start_failure()) failures.push_back({"scanner", std::move(*failure)});
    if (auto failure = extractor->start_failure()) failures.push_back({"extraction", std::move(*failure)});
    if (auto failure = embedder->start_failure()) failures.push_back({"embedding", std::move(*failure)});
    return failures;
}

base::Result<bool> Engine::record_clean_stop() const {
    if (!index_checked_->load()) return false;
    auto connection = db::open_sync(db_path_);
    if (!connection) return base::failed(connection);
    if (auto recorded = db::record_clean_stop(*connection); !recorded) return base::failed(recorded);
    return true;
}

bool Chain::on_event(const std::optional<ChainReading>& reading, base::Clock::time_point now) {
    if (!reading) return false;
    if (reading->processed > highest_) armed_ = true;
    if (reading->done) {
        highest_ = 0;
        return armed_ && fire(now);
    }
    highest_ = std::max(highest_, reading->processed);
    if (armed_ && (!last_fired_ || now - *last_fired_ >= gap_)) return fire(now);
    return false;
}

bool Chain::fire(base::Clock::time_point now) {
    armed_ = false;
    last_fired_ = now;
    return true;
}

}  // namespace korvex::engine

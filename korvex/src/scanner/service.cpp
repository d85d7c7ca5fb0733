/*
 * Runs the scanner on a thread of its own: it prepares the database, walks and watches the
 * configured folders, then answers commands and follows mounted volumes until its command channel
 * closes. Files travel as work items through one channel, whose sending end goes to the walks, the
 * watcher and the validator and whose receiving end goes to the cataloguer. Rescans and progress
 * reports can come from outside the command loop, so their state has mutexes. Shutting down ends
 * the sources of work before the cataloguer.
 */
#include "korvex/scanner/service.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/compute.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/db/file_store.hpp"
#include "korvex/scanner/cataloger.hpp"
#include "korvex/scanner/discover.hpp"
#include "korvex/scanner/file_filter.hpp"
#include "korvex/scanner/never_read.hpp"
#include "korvex/scanner/util.hpp"
#include "korvex/scanner/validator.hpp"
#include "korvex/scanner/watched.hpp"
#include "korvex/scanner/watcher.hpp"

namespace korvex::scanner::service {
namespace {

namespace fs = std::filesystem;
using config::ScannerConfig;
constexpr std::string_view log_target = "korvex::scanner::service";

// File names on Linux are plain bytes and need not be UTF-8, so they are made valid before they
// reach the log.
std::string shown(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// A path that cannot be resolved is used as given, so a folder already deleted from disk can still
// be named in a remove command.
fs::path canonical_or_given(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

// The schema must exist before the device is registered in it. The connection is closed on return,
// and a failed attempt leaves none behind for the next try.
base::Result<void> init_db(const fs::path& db_path) {
    auto connection = db::open_sync(db_path);
    if (!connection) return base::fail(connection.error().kind, "Failed to open DB: " + connection.error().message);
    if (auto schema = db::schema::init(*connection); !schema) {
        return base::fail(schema.error().kind, "Failed to initialize schema: " + schema.error().message);
    }
    if (auto device = db::device::DeviceStore(*connection).register_current(db_path); !device) {
        return base::fail(device.error().kind, "Failed to register device: " + device.error().message);
    }
    return {};
}

// Members are built in the order they are declared and destroyed in reverse. The cataloguer and
// validator are built from the path, clock, metrics and channel, so those must stay declared above
// them.
class ScannerService {
public:
    ScannerService(ScannerConfig config, fs::path db_path, ScannerOptions& options)
        : config_(std::move(config)),
          db_path_(std::move(db_path)),
          volumes_(std::move(options.volumes)),
          held_early_(std::move(options.held)),
          home_(std::move(options.home)),
          clock_(options.clock),
          discover_(work_.first, base::compute::global(), metrics_),
          blocking_(options.blocking ? std::move(options.blocking) : std::make_shared<base::BlockingPool>()),
          cataloger_(std::move(work_.second),
                     cataloger::Options{
                         db_path_, config_.rate_limit_files_per_sec, {volumes_}, clock_, [this] { send_caught_up(); }},
                     metrics_, std::move(options.orchestrator)),
          validator_(db_path_, work_.first, config_.validation_interval_secs, *clock_) {
        // The watcher is only built here; it gets its folders in start, once their paths are
        // canonical.
        if (config_.enable_watching) {
            watcher_ = std::make_unique<watcher::Watcher>(
                work_.first, filter_, [this](std::vector<fs::path> roots) { rescan(std::move(roots)); }, *clock_);
        }
    }

    // Shut-down runs whether or not start succeeded, so it must cope with stages that never
    // started. The receiver is owned here and goes when the run is over, after which new commands
    // fail as closed.
    void run(base::Receiver<ScannerCmd> commands, base::BroadcastSender<ScannerEvent> events, stage::Health& health,
             std::stop_token stop) {
        // A stop asked for during the first walk ends the walk too.
        const std::stop_callback end_walk(stop, [this] { walk_stop_.request_stop(); });
        if (start(events, health, stop)) run_phase(commands, events);
        shut_down();
    }

private:
    // Returns false when the database could not be prepared or the roots could not be watched; the
    // command loop is then never entered.
    bool start(base::BroadcastSender<ScannerEvent>& events, stage::Health& health, std::stop_token stop) {
        base::log::info(log_target, "Starting scanner service");
        const auto report = [&events](const std::string& message) { events.send(Error{message}); };
        if (!stage::start_retrying("Scanner service", [this] { return init_db(db_path_); }, report, health, *clock_,
                                   std::move(stop))) {
            return false;
        }
        // Done before the cataloguer and validator start, so neither of them works on the rows
        // during this pass.
        forget_unread();
        // Later commands resolve their paths the same way, so a root configured through a link
        // still matches when it is added again or removed by its real name.
        for (auto& root : config_.scan_directories) root.path = canonical_or_given(root.path);
        base::log::info(log_target, "Loaded {} scan directories", config_.scan_directories.size());
        const auto roots = config_.enabled_roots();
        // Before any item is catalogued: a link is judged by the folders held.
        for (const auto& root : roots) hold(root.path);
        // Let go only now that the roots have their own holds, so a folder in both is held without
        // a gap.
        held_early_.clear();
        cataloger_.start();
        validator_.start();

        // Watching starts before the walk, so a file that changes while the walk is under way is
        // not missed. A failure here ends the start, whereas folders added later only log a
        // warning.
        if (watcher_ && !roots.empty()) {
            if (auto watched = watcher_->watch_directories(config::paths_of(roots)); !watched) {
                health.failed(watched.error().message);
                return failed(events, watched.error().message);
            }
        }
        if (!roots.empty()) {
            base::log::info(log_target, "Starting scan of {} directories", roots.size());
            for (const auto& [path, stats] :
                 discover_.scan_directories(roots, filter_, *blocking_, walk_stop_.get_token())) {
                base::log::info(log_target, "Scanned {:?}: {} files, {} skipped", shown(path), stats.files_found,
                                stats.skipped);
            }
        }
        base::log::warn(log_target, "Photos library not read: {}", "there is no Photos library on Linux");
        base::log::info(log_target, "Scanner service started");
        // Says that the first walk is over, not that its files are catalogued: the cataloguer may
        // still be working through the queue.
        events.send(Complete{});
        return true;
    }

    bool failed(base::BroadcastSender<ScannerEvent>& events, const std::string& message) {
        base::log::error(log_target, "Scanner service failed to start: {}", message);
        events.send(Error{message});
        return false;
    }

    // Every catalogued row came through this filter, so while its path rules
    // stay those of the last pass and no never-read place is held, a path
    // the last pass kept is still kept by its rules: only what lies on disk
    // is looked at again.
    void forget_unread() {
        // Called on the spot, so each step can leave early with its error and all failures are
        // handled in one place below.
        auto forgotten = [&]() -> base::Result<std::size_t> {
            auto connection = db::open_sync(db_path_);
            if (!connection) return std::unexpected(connection.error());
            db::file_store::FileStore store(*connection);
            // No digest while something is held: the policy can change what is kept without any
            // change to the rule text, so every row must be judged in full.
            const auto digest =
                never_read::nothing_held() ? std::optional(base::blake3_hex(util::path_rules_text())) : std::nullopt;
            auto last = store.forgetting_rules();
            if (!last) return std::unexpected(last.error());
            // The digest must be present as well as equal, since two empty optionals compare equal
            // and would pass for unchanged rules.
            const bool unchanged = digest && *last == digest;
            auto count = store.forget_unread(filter::RulesSkip(*filter_, unchanged));
            if (!count) return count;
            if (!unchanged) {
                // Stored only after the pass succeeded, so a failed pass is done in full again
                // next time. An empty digest is stored too, which makes the pass after a held
                // policy a full one.
                if (auto kept = store.set_forgetting_rules(digest); !kept) return std::unexpected(kept.error());
            }
            return count;
        }();
        // A failure is only logged; the scanner starts with the old rows still in place.
        if (!forgotten) {
            base::log::warn(log_target, "Could not forget what is no longer read: {}", forgotten.error().message);
        } else if (*forgotten > 0) {
            base::log::info(log_target, "Forgot {} files the scanner no longer reads", *forgotten);
        }
    }

    // Progress goes out every period, and at once when the cataloguer has
    // caught up, so its last figures are not a period late.
    void send_caught_up() {
        // The cataloguer may call this before the command loop has begun or after it has ended;
        // the sender is then empty and nothing goes out.
        const std::scoped_lock held(progress_mutex_);
        if (progress_events_) progress_events_->send(Progress{metrics_->snapshot()});
    }

    void run_phase(base::Receiver<ScannerCmd>& commands, base::BroadcastSender<ScannerEvent>& events) {
        // The thread sends through its own copy of the sender. Its destructor asks it to stop and
        // joins it, so no periodic progress is sent once this method has returned.
        std::jthread progress([this, events](std::stop_token stop) mutable {
            while (clock_->sleep_for(progress_period, stop)) events.send(Progress{metrics_->snapshot()});
        });
        {
            const std::scoped_lock held(progress_mutex_);
            progress_events_ = events;
        }
        const auto done = [this] {
            const std::scoped_lock held(progress_mutex_);
            progress_events_.reset();
        };
        // The first deadline is already due, so volumes and the home folder are looked at straight
        // away unless a command is waiting.
        auto next_tick = clock_->now();
        while (true) {
            // Gives a command, a closed channel or a timeout; the timeout is what drives the
            // periodic tick.
            auto command = commands.recv_until(*clock_, next_tick);
            if (const auto* add = command ? std::get_if<AddDirectory>(&*command) : nullptr) {
                add_directory(add->path, events);
            } else if (command) {
                // Relies on there being just two kinds of command: a third would make std::get
                // throw here, so it needs its own branch above.
                remove_directory(std::get<RemoveDirectory>(*command).path);
            } else if (command.error() == base::RecvFailure::closed) {
                done();
                return;
            } else {
                tick();
                // Keeps a steady pace but never catches up in a burst. With a period of 10, a tick
                // due at 100 that ends at 135 gives the later of 110 and 135, so one tick follows
                // at once instead of three.
                next_tick = std::max(next_tick + volume_period, clock_->now());
            }
        }
    }

    // A failed add does not end the service: it is logged, sent out as an event, and the loop goes
    // on.
    void add_directory(const fs::path& given, base::BroadcastSender<ScannerEvent>& events) {
        base::log::info(log_target, "Scanner: add directory {:?}", shown(given));
        if (auto added = add_and_scan(canonical_or_given(given)); !added) {
            base::log::error(log_target, "Scanner: add directory failed: {}", added.error().message);
            events.send(Error{added.error().message});
        }
    }

    // Works on the service's own list of roots, the hold and the watch. Rows already catalogued
    // are not touched here.
    void remove_directory(const fs::path& given) {
        const fs::path path = canonical_or_given(given);
        base::log::info(log_target, "Scanner: remove directory {:?}", shown(path));
        std::erase_if(config_.scan_directories, [&](const config::ScanDirectory& root) { return root.path == path; });
        held_.erase(path);
        if (!watcher_) return;
        if (auto unwatched = watcher_->unwatch_directory(path); !unwatched)
            base::log::warn(log_target, "Scanner: {}", unwatched.error().message);
    }

    // A known root, enabled or not, is just held and walked again; a new one is also saved and
    // watched first.
    base::Result<void> add_and_scan(const fs::path& path) {
        const auto roots = config::paths_of(config_.scan_directories);
        if (std::ranges::find(roots, path) != roots.end()) {
            base::log::info(log_target, "add_and_scan_directory: {:?}, already configured, triggering re-scan only",
                            shown(path));
            hold(path);  // a disabled root was not held
        } else {
            const config::ScanDirectory root{path, true, config::DirectorySource::user_added};
            config_.scan_directories.push_back(root);
            // Re-read under the settings lock, so changes made since start are kept.
            auto saved = ScannerConfig::update(config::config_path_for(db_path_), [&](ScannerConfig& stored) {
                // The stored settings may already name the folder even though this service's copy
                // did not, so it is looked for again to avoid a duplicate.
                if (std::ranges::find(stored.scan_directories, path, &config::ScanDirectory::path) ==
                    stored.scan_directories.end())
                    stored.scan_directories.push_back(root);
            });
            if (!saved) return base::fail(saved.error().kind, "Failed to save config: " + saved.error().message);
            base::log::info(log_target, "add_and_scan_directory: added {:?} to config", shown(path));
            // Held before the walk, because links found on the way are judged by the folders held
            // at that time.
            hold(path);
            if (watcher_) {
                if (auto watched = watcher_->watch_directories({path}); !watched) {
                    base::log::warn(log_target, "add_and_scan_directory: failed to watch {:?}: {}", shown(path),
                                    watched.error().message);
                }
            }
        }
        auto stats = walk(path, filter_);
        if (!stats) return std::unexpected(stats.error());
        base::log::info(log_target, "add_and_scan_directory: scan of {:?} complete \u2014 {} files queued, {} skipped",
                        shown(path), stats->files_found, stats->skipped);
        return {};
    }

    // Volumes go before the rest of the home folder. Both walk on the loop's time, so commands
    // wait until they are done.
    void tick() {
        if (config_.read_volumes) follow_volumes();
        if (config_.read_home && !home_read_) read_home_rest();
    }

    // Compares the mounted volumes with those already read: ones that went are let go first, then
    // new ones are held, watched and walked. A volume that comes back counts as new and is read
    // again.
    void follow_volumes() {
        const auto mounted = volumes_.volumes();
        for (auto it = volumes_read_.begin(); it != volumes_read_.end();) {
            if (std::ranges::find(mounted, *it) != mounted.end()) {
                ++it;
                continue;
            }
            base::log::info(log_target, "Volume unmounted, its files kept: {:?}", shown(*it));
            held_.erase(*it);
            // The result is dropped because the volume is already gone and there is nothing more
            // to undo.
            if (watcher_) (void)watcher_->unwatch_directory(*it);
            // Must come last, as erasing ends the life of the path the lines above still use.
            it = volumes_read_.erase(it);
        }
        for (const auto& volume : mounted) {
            // Marked as read before the walk, so a volume whose walk fails is not tried again at
            // every tick, only after it was unmounted and mounted anew.
            if (!volumes_read_.insert(volume).second) continue;
            base::log::info(log_target, "Volume mounted, reading it: {:?}", shown(volume));
            hold(volume);
            if (watcher_) {
                if (auto watched = watcher_->watch_directories({volume}); !watched) {
                    base::log::warn(log_target, "Volume {:?} not watched: {}", shown(volume), watched.error().message);
                }
            }
            auto stats = walk(volume, filter_);
            if (!stats) {
                base::log::warn(log_target, "Volume {:?} not read: {}", shown(volume), stats.error().message);
            } else {
                base::log::info(log_target, "Read volume {:?}: {} files, {} skipped", shown(volume), stats->files_found,
                                stats->skipped);
            }
        }
    }

    void read_home_rest() {
        home_read_ = true;  // tried once per service, whatever happens
        if (!home_) return;
        const auto covered = config::paths_of(config_.scan_directories);
        // When the home folder is itself a configured root, there is no rest to read.
        if (std::ranges::find(covered, *home_) != covered.end()) return;
        const auto rest = std::make_shared<filter::HomeRestFilter>(covered, filter_);
        // The home folder is held for link checks and walked once, but it is not given to the
        // watcher.
        hold(*home_);
        auto stats = walk(*home_, rest);
        if (!stats) {
            base::log::warn(log_target, "The rest of {:?} not read: {}", shown(*home_), stats.error().message);
        } else {
            base::log::info(log_target, "Read the rest of {:?}: {} files, {} skipped", shown(*home_),
                            stats->files_found, stats->skipped);
        }
    }

    // Makes a hold only when the folder has none, so holding it twice is harmless and a single
    // erase lets it go.
    void hold(const fs::path& folder) { held_.try_emplace(folder, folder); }

    // One thing at a time: the loop waits while the pool walks.
    base::Result<discover::DiscoverStats> walk(const fs::path& root, std::shared_ptr<const filter::FileFilter> filter) {
        auto walked = blocking_
                          ->submit([this, root, filter = std::move(filter)] {
                              return discover_.scan_directory(root, filter, walk_stop_.get_token());
                          })
                          .wait();
        // Two failures are kept apart: no answer from the pool at all becomes an internal error
        // here, while the walk's own error is inside the answer and is passed on.
        if (!walked) return base::fail(base::ErrorKind::internal, "the walk of " + shown(root) + " ended unanswered");
        return std::move(*walked);
    }

    // Events were lost: the roots are walked again, beside the loop. The pool
    // is shared, so the service keeps what it needs to wait for its own walks.
    void rescan(std::vector<fs::path> roots) {
        // Clears out finished rescans before adding new ones, so the list does not grow with every
        // loss of events.
        const std::lock_guard lock(rescans_mutex_);
        std::erase_if(rescans_, [](auto& done) {
            // Only "empty" means a walk is still running. An answer, or a channel closed without
            // one, means there is nothing left to wait for.
            const auto answer = done.try_get();
            return answer || answer.error() != base::RecvFailure::empty;
        });
        for (auto& root : roots) {
            rescans_.push_back(blocking_->submit([this, root = std::move(root)] {
                (void)discover_.scan_directory(root, filter_, walk_stop_.get_token());
            }));
        }
    }

    // After the watcher stopped: no rescan comes any more.
    void wait_for_rescans() {
        std::vector<base::OneshotReceiver<std::monostate>> running;
        {
            // The list is taken out under the lock and waited for outside it, so the mutex is not
            // held while walks finish.
            const std::lock_guard lock(rescans_mutex_);
            running.swap(rescans_);
        }
        for (auto& done : running) (void)done.wait();
    }

    // The order matters: walks are told to end, the watcher stops so that no new rescan begins,
    // and running rescans, which use this object, are waited for. The validator also has the
    // sending end of the work channel, so it stops before the cataloguer.
    void shut_down() {
        base::log::info(log_target, "Shutting down Scanner service");
        // Needed here as well as in the stop callback, since a closed command channel ends the
        // loop without a stop request.
        walk_stop_.request_stop();
        if (watcher_) {
            watcher_->stop();
            watcher_.reset();
        }
        wait_for_rescans();
        validator_.stop();
        cataloger_.stop();
        // Read after the cataloguer has stopped, so the figures are final.
        base::log::info(log_target, "Cataloger finished: {} indexed, {} validated", metrics_->files_indexed.load(),
                        metrics_->files_validated.load());
        base::log::info(log_target, "Scanner service shut down successfully");
    }

    ScannerConfig config_;
    // The folders read, held for the cataloguer's and the extractor's link
    // checks; let go only after everything that catalogues has stopped.
    std::map<fs::path, watched::Hold> held_;
    fs::path db_path_;
    places::Volumes volumes_;
    // Holds passed in by the caller, covering the time until start has its own.
    std::vector<watched::Hold> held_early_;
    std::optional<fs::path> home_;
    const base::Clock* clock_;
    std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
    std::mutex progress_mutex_;
    std::optional<base::BroadcastSender<ScannerEvent>> progress_events_;  // while the service runs
    std::shared_ptr<const filter::FileFilter> filter_ = std::make_shared<filter::DefaultFileFilter>();
    std::pair<base::Sender<types::FileWorkItem>, base::Receiver<types::FileWorkItem>> work_ =
        base::unbounded_channel<types::FileWorkItem>();
    // One stop for every walk, the first one and rescans included; once asked for, it cannot be
    // taken back.
    std::stop_source walk_stop_;
    discover::Discover discover_;
    std::shared_ptr<base::BlockingPool> blocking_;
    std::mutex rescans_mutex_;
    // One receiver for each rescan not yet seen to finish; guarded by the mutex above.
    std::vector<base::OneshotReceiver<std::monostate>> rescans_;
    cataloger::Cataloger cataloger_;
    validator::Validator validator_;
    // Null when watching is off and again after shut-down, so each use checks it first.
    std::unique_ptr<watcher::Watcher> watcher_;
    std::set<fs::path> volumes_read_;
    bool home_read_ = false;
};

// Moves a given config out of the options, so it can be called only once for them. Without one,
// the settings that belong to the database path are loaded.
base::Result<ScannerConfig> config_for(ScannerOptions& options, const fs::path& db_path) {
    if (options.config) return std::move(*options.config);
    return ScannerConfig::load_prepared(config::config_path_for(db_path));
}

// The scanner words its gone error in its own way, whatever the queue said.
base::Result<void> as_sent(base::Result<void> sent) {
    if (!sent) return base::fail(base::ErrorKind::closed, "scanner reactor is gone: channel closed");
    return {};
}

}  // namespace

// Success only means the command was queued. What goes wrong while adding the folder arrives later
// as an Error event.
base::Result<void> ScannerHandle::add_directory(fs::path path) {
    return as_sent(stage_->send(AddDirectory{std::move(path)}));
}

base::Result<void> ScannerHandle::remove_directory(fs::path path) {
    return as_sent(stage_->send(RemoveDirectory{std::move(path)}));
}

base::BroadcastReceiver<ScannerEvent> ScannerHandle::subscribe() const { return stage_->subscribe(); }

std::optional<std::string> ScannerHandle::start_failure() const { return stage_->start_failure(); }

void ScannerHandle::stop() { stage_->stop(); }

// Returns without waiting for the database or the first walk, which happen on the new thread.
// Callers that must not miss early events can pass in a channel they already subscribed to.
ScannerHandle start_scanner_configured(ScannerOptions options) {
    auto [commands, command_rx] = base::unbounded_channel<ScannerCmd>();
    auto events = options.events ? std::move(*options.events) : base::broadcast<ScannerEvent>(event_capacity);
    const fs::path db_path = options.db_path ? *options.db_path : db::get_db_path();
    // Must come before the options are moved into the thread. A load error is not returned here
    // but carried along, so the caller gets a handle either way.
    auto config = config_for(options, db_path);
    auto health = std::make_shared<stage::Health>();
    std::jthread service([config = std::move(config), db_path, options = std::move(options),
                          command_rx = std::move(command_rx), events, health](std::stop_token stop) mutable {
        if (!config) {
            base::log::error(log_target, "Failed to create scanner service: {}", config.error().message);
            health->failed(config.error().message);
            events.send(Error{config.error().message});
            return;  // the receiver goes: later commands find the channel closed
        }
        // The service lives just for this statement, so it is built, run and destroyed on this
        // thread, while the options it was built from are still there.
        ScannerService(std::move(*config), db_path, options).run(std::move(command_rx), events, *health, stop);
    });
    return ScannerHandle(std::make_shared<ScannerHandle::Stage>("scanner", std::move(commands), std::move(events),
                                                                std::move(service), std::move(health)));
}

}  // namespace korvex::scanner::service

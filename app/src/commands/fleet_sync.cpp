/*
 * Runs the commands that found, join, inspect and leave a group of devices synced through a relay
 * server, and starts or stops the background sync loop. Handlers push their work onto a blocking
 * pool and wait; each piece of work opens courier.db afresh, works out the relay address and talks
 * to the relay with this device's key. Starter owns the loop and is shared by the commands and the
 * thread that resumes sync at startup. The loop's signal in the host state marks whether it is
 * running. Joining and founding save the identity before the loop is started, while a reset stops
 * the loop before it touches any file.
 */
#include "velk_terminal/commands/fleet_sync.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/identity/roster.hpp"
#include "tamsel/types.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::fleet_sync {
namespace {

namespace keys = tamsel::identity::keys;
using nlohmann::ordered_json;
using router::Answer;
using router::Args;
using tamsel::client::TamselClient;
using velk_terminal::fleet::driver::FleetDriver;
using tamsel::state::CourierState;
using tamsel::types::Retention;

base::Result<void> refuse(std::string_view text) {
    return base::fail(base::ErrorKind::invalid_input, std::string(text));
}

// Prefixes the failure with where the address came from, since it may be an offer, the environment
// or the stored setting.
base::Result<void> usable_server(std::string_view server, std::string_view from) {
    return base::with_context(base::http::check_address(server), fmt::format("relay address from {}", from));
}

// Turns each command into work on the pool. No state handle is kept between calls: what lasts is
// in courier.db, in the engine's database or in the Starter.
class Commands {
public:
    explicit Commands(std::shared_ptr<Starter> starter)
        : starter_(std::move(starter)), services_(starter_->services()) {}

    // Answers true when the loop runs, including when it already did, and false when there was
    // nothing to open it with.
    Answer start(const Args&) {
        return blocking([&]() -> base::Result<ordered_json> {
            auto started = starter_->start();
            if (!started) return base::failed(started);
            return ordered_json(*started);
        });
    }

    // Founds a new group and answers with its recovery phrase, which the page has to show now.
    Answer start_fresh(const Args&) {
        return blocking([&]() -> base::Result<ordered_json> {
            auto phrase = found_group();
            if (!phrase) return base::failed(phrase);
            // The phrase is the group's only way back: a thread that failed
            // to start can be started again, the phrase cannot be shown again.
            if (auto started = starter_->start(); !started)
                base::log::error(log_target, "fleet: {}", started.error().message);
            return ordered_json(std::move(*phrase));
        });
    }

    // Invites another device. The wrapped identity goes to the relay under the offer's id, and the
    // offer's text goes back to the page; the joining device needs both, the text to find the
    // message and to unwrap it.
    Answer create_offer(const Args&) {
        return blocking([&]() -> base::Result<ordered_json> {
            auto state = open();
            if (!state) return base::failed(state);
            auto identity = state->load_profile_identity();
            if (!identity) return base::failed(identity);
            if (!*identity) return base::failed(refuse(invite_needs_group));
            auto server = resolve_server(*state);
            if (!server) return base::failed(server);
            // One instant serves both the offer and its wrapping, so the lifetime is counted from
            // a single time.
            const auto at = static_cast<std::int64_t>(now());
            auto offer = keys::EnrollOffer::make(*server, (*identity)->profile_id(), at, offer_lifetime);
            auto wrapped = offer.wrap(**identity, at);
            if (!wrapped) return base::failed(wrapped);
            auto client = client_for(*state, *server, (*identity)->profile_id());
            if (!client) return base::failed(client);
            // Published before the text is returned, so an offer the page can show is already
            // there to be pulled. join_group builds the same channel name.
            if (auto published = client->publish("enroll." + offer.offer_id, 1, Retention::compact, *wrapped);
                !published)
                return base::failed(published);
            return ordered_json(keys::write_offer(offer));
        });
    }

    // Unlike start_fresh, this reports a loop that failed to start, as there is no phrase to lose.
    // The membership is saved by then, so fleet_start is the command to go on with.
    Answer join(const Args& args) {
        router::ArgReader read(args);
        auto text = read.required<std::string>("offerJson");
        if (read.failed()) return read.error();
        return blocking([&]() -> base::Result<ordered_json> {
            auto joined = join_group(text);
            if (!joined) return base::failed(joined);
            if (auto started = starter_->start(); !started) return base::failed(started);
            return ordered_json(nullptr);
        });
    }

    Answer home_server(const Args&) {
        return blocking([&]() -> base::Result<ordered_json> {
            auto state = open();
            if (!state) return base::failed(state);
            auto server = resolve_server(*state);
            if (!server) return base::failed(server);
            return ordered_json(std::move(*server));
        });
    }

    // Lists the active devices of the roster with the number of files the local engine database
    // holds for each. A device outside any group gets an error.
    Answer devices(const Args&) {
        return blocking([&]() -> base::Result<ordered_json> {
            auto state = open();
            if (!state) return base::failed(state);
            auto identity = member(*state);
            if (!identity) return base::failed(identity);
            auto roster = state->load_roster(identity->profile_id());
            if (!roster) return base::failed(roster);
            auto counts = file_counts();
            if (!counts) return base::failed(counts);
            const std::string self = this_device();
            ordered_json list = ordered_json::array();
            // A member may have no roster stored yet; the page then gets an empty list, not an
            // error.
            if (!*roster) return list;
            for (const auto* device : (*roster)->active_devices()) {
                const auto files = counts->find(device->device_id);
                list.push_back({{"device_id", device->device_id},
                                {"device_type", device->device_type},
                                {"enrolled_at", device->enrolled_at},
                                {"files", files == counts->end() ? 0 : files->second},
                                {"is_this", device->device_id == self},
                                {"name", device->name},
                                {"revoked", false}});
            }
            return list;
        });
    }

    Answer unlink(const Args& args) {
        router::ArgReader read(args);
        auto device = read.required<std::string>("deviceId");
        if (read.failed()) return read.error();
        return blocking([&]() -> base::Result<ordered_json> {
            if (auto done = unlink_device(device); !done) return base::failed(done);
            return ordered_json(nullptr);
        });
    }

    Answer reset(const Args&) {
        return blocking([&]() -> base::Result<ordered_json> {
            auto id = reset_device();
            if (!id) return base::failed(id);
            return ordered_json(std::move(*id));
        });
    }

private:
    // The work runs on the blocking pool; the command's task waits for it.
    template <class Work>
    Answer blocking(Work&& work) {
        // The commands' lambdas capture locals by reference. That holds because this waits for the
        // result before the caller's frame ends.
        auto done = pool_.submit(std::forward<Work>(work)).wait();
        // Two layers of failure: the outer means the work never gave a result, the inner is the
        // work's own error. Both pass through err, so each is logged as well as answered.
        if (!done) return std::unexpected(err("the fleet command's work was dropped"));
        if (!*done) return std::unexpected(err(std::move(done->error().message)));
        return std::move(**done);
    }

    base::Result<CourierState> open() const {
        return velk_terminal::fleet::fleet_loop::open_state(services_.host, state_db_path(services_));
    }
    std::string this_device() const { return velk_terminal::fleet::driver::engine_device_id(services_.korvex_db); }

    // Pairs the device's key with a profile for one relay. The profile is a parameter because
    // found_group and join_group need a client before any identity is saved.
    base::Result<TamselClient> client_for(CourierState& state, const std::string& server,
                                          const std::string& profile) const {
        auto key = state.device_key(this_device());
        if (!key) return base::failed(key);
        return TamselClient(server, profile, std::move(*key));
    }

    // Guard for commands that need a group: a missing identity becomes a refusal, and the identity
    // is moved out to the caller.
    static base::Result<keys::ProfileIdentity> member(CourierState& state) {
        auto identity = state.load_profile_identity();
        if (!identity) return base::failed(identity);
        if (!*identity) return base::failed(refuse(not_member));
        return std::move(**identity);
    }

    // The opposite guard, for founding and joining: one device holds one identity, and a second
    // group would overwrite it.
    static base::Result<void> standalone(CourierState& state) {
        auto identity = state.load_profile_identity();
        if (!identity) return base::failed(identity);
        if (*identity) return refuse(already_member);
        return {};
    }

    // Relay work comes first and local saves last. If registering or publishing fails, nothing is
    // saved here, the device is still standalone and the command can be run again; each run mints
    // a new identity.
    base::Result<std::string> found_group() {
        auto state = open();
        if (!state) return base::failed(state);
        if (auto alone = standalone(*state); !alone) return base::failed(alone);
        auto server = resolve_server(*state);
        if (!server) return base::failed(server);
        const auto identity = keys::ProfileIdentity::mint();
        // Yields two halves: the sealed copy, which goes to the relay, and the phrase, which is
        // only returned to the caller.
        auto escrowed = keys::escrow(identity);
        if (!escrowed) return base::failed(escrowed);
        auto client = client_for(*state, *server, identity.profile_id());
        if (!client) return base::failed(client);
        if (auto registered = client->register_device(); !registered) return base::failed(registered);
        if (auto published = client->publish("escrow", 1, Retention::compact, escrowed->sealed); !published)
            return base::failed(published);
        // From here on the device counts as a member, so a second attempt is refused.
        if (auto saved = state->save_profile_identity(identity); !saved) return base::failed(saved);
        if (auto saved = state->save_home_server(*server); !saved) return base::failed(saved);
        return std::move(escrowed->phrase);
    }

    // Turns an offer's text into membership. The identity is saved only after it has been pulled
    // and unwrapped, so a bad, expired or missing offer leaves the device standalone.
    base::Result<void> join_group(std::string_view text) {
        auto offer = keys::read_offer(text);
        if (!offer) return base::failed(offer);
        // The address comes from text someone pasted in, so it is checked before anything connects
        // to it.
        if (auto usable = usable_server(offer->server, "the offer"); !usable) return usable;
        auto state = open();
        if (!state) return base::failed(state);
        if (auto alone = standalone(*state); !alone) return alone;
        auto client = client_for(*state, offer->server, offer->profile_id);
        if (!client) return base::failed(client);
        if (auto registered = client->register_device(); !registered) return registered;
        auto pulled = client->pull("enroll." + offer->offer_id, 0);
        if (!pulled) return base::failed(pulled);
        // Nothing under the offer's id means there is no identity to unwrap; front() below relies
        // on this check.
        if (pulled->empty()) return refuse(offer_missing);
        auto identity = offer->unwrap(pulled->front().payload, static_cast<std::int64_t>(now()));
        if (!identity) return base::failed(identity);
        if (auto saved = state->save_profile_identity(*identity); !saved) return saved;
        // The offer's server is stored as home, so later starts reach the relay the group lives on
        // unless VELK_SYNC_SERVER overrides it.
        return state->save_home_server(offer->server);
    }

    // Counts come from the engine's database, not courier.db, hence the separate connection.
    base::Result<std::map<std::string, std::int64_t, std::less<>>> file_counts() const {
        auto db = korvex::db::open_sync(services_.korvex_db);
        if (!db) return base::failed(db);
        return korvex::db::device::file_counts(*db);
    }

    // Removes another device from the group in a fixed order: revoke in memory, set the marker,
    // save the roster, drop the device's files locally, tell the relay. Once the roster is saved,
    // a failure leaves the marker set, so the fleet-sync thread can finish the rest.
    base::Result<void> unlink_device(const std::string& device) {
        auto state = open();
        if (!state) return base::failed(state);
        auto identity = member(*state);
        if (!identity) return base::failed(identity);
        auto server = resolve_server(*state);
        if (!server) return base::failed(server);
        const std::string& profile = identity->profile_id();
        auto stored = state->load_roster(profile);
        if (!stored) return base::failed(stored);
        if (!*stored) return refuse(no_roster);
        const std::string self = this_device();
        // A device can't unlink itself; leaving is reset_device's job, which also discards the
        // identity and the key.
        if (device == self) return refuse(unlink_self);
        auto& roster = **stored;
        // The shape of the id is tested before the roster is asked, and both failures give the
        // same refusal.
        if (!tamsel::types::is_device_id(device) || !roster.is_active(device))
            return refuse(fmt::format("no active device {} in this portfolio", device));
        // Changes only the copy loaded above; nothing lasts until save_roster.
        if (auto revoked = roster.revoke(*identity, device, static_cast<std::int64_t>(now())); !revoked) return revoked;
        // cfg hands this same lock to the sync driver. It is held to the end of the function,
        // relay calls included.
        const std::lock_guard unlinking(*services_.host.unlinking);
        // Marked before the roster changes: whatever stops this before the
        // relay is told, a crash included, leaves it to the fleet-sync thread.
        if (auto marked = state->save_unfinished_unlink(profile); !marked) return marked;
        // With the roster unsaved nothing was unlinked, so the marker is taken back; left in place
        // it would announce unfinished work that doesn't exist.
        if (auto saved = state->save_roster(profile, roster); !saved) {
            (void)state->take_unfinished_unlink(profile);
            return saved;
        }
        auto db = korvex::db::open_sync(services_.korvex_db);
        if (!db) return base::failed(db);
        auto dropped = korvex::db::device::drop_files_of(*db, device);
        // Returning here keeps the marker: the roster is already saved and the relay still has to
        // hear of it.
        if (!dropped) return base::failed(dropped);

        auto client = client_for(*state, *server, profile);
        if (!client) return base::failed(client);
        if (auto told = tell_relay(*state, *client, *identity, roster); !told) return told;
        base::log::info(log_target, "[fleet] unlinked {}; dropped {} files locally", device, *dropped);
        return {};
    }

    // The membership, then the sealed roster and a new key for the devices
    // left; what fails waits behind the marker for the fleet-sync thread,
    // which finishes it before it publishes anything. Told, the marker goes.
    base::Result<void> tell_relay(CourierState& state, const TamselClient& client,
                                  const keys::ProfileIdentity& identity,
                                  const tamsel::identity::roster::Roster& roster) {
        const std::string& profile = identity.profile_id();
        // Any failure to send counts as offline. The membership is queued and the unlink reported
        // as done, with the marker still set; only a failure to queue is an error.
        if (auto sent = client.put_membership(roster.membership_view()); !sent) {
            if (auto queued = state.save_pending_membership(
                    profile, tamsel::identity::roster::write_membership(roster.membership_view()));
                !queued)
                return queued;
            base::log::info(log_target, "[fleet] offline: membership update queued");
            return {};
        }
        auto finished = velk_terminal::fleet::driver::publish_unlink(state, client, identity);
        // Both an error and a false result leave the marker for the next sync, and only the error
        // is logged. The command succeeds either way, since the local unlink is complete.
        if (!finished || !*finished) {
            if (!finished)
                base::log::warn(log_target, "[fleet] unlink left for the next sync: {}", finished.error().message);
            return {};
        }
        // Reached only when the relay has everything. Clearing the marker earlier would lose the
        // work if publishing then failed.
        if (auto taken = state.take_unfinished_unlink(profile); !taken) return base::failed(taken);
        // Wakes a running loop; with no signal set the loop isn't running and there is nothing to
        // wake.
        if (const auto wake = services_.host.state->fleet_signal.get()) (void)wake->send(std::monostate{});
        return {};
    }

    // Makes the device standalone under a new id, which it returns. Clearing the identity and
    // removing the key are best effort, but a file that can't be deleted stops the reset before
    // the id is rotated.
    base::Result<std::string> reset_device() {
        // The loop holds the old identity and an open courier.db: it goes first.
        starter_->stop();
        const auto path = state_db_path(services_);
        // The state lives only inside this statement, so courier.db is closed again before its
        // files are removed.
        if (auto state = open(); state) (void)state->clear_identity();
        // A new device id needs a new relay key, so roster, channels and rows agree.
        if (auto secrets = services_.host.secrets()) (void)secrets->remove(tamsel::state::device_key_item);
        // SQLite may keep -wal and -shm files beside the database; leaving them could mix old
        // pages into a new courier.db. The empty suffix is the database itself.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            auto file = path;
            file += suffix;
            std::error_code error;
            // Removing a file that doesn't exist sets no error, so a device that never joined
            // passes through.
            if (std::filesystem::remove(file, error); error)
                return base::fail(base::ErrorKind::io, error.message(), error.value());
        }
        auto id = korvex::db::device::rotate_device_id(services_.korvex_db);
        if (!id) return base::failed(id);
        base::log::info(log_target, "[fleet] reset: device rotated to {}", *id);
        return id;
    }

    // Declared before services_ on purpose: members are initialised in this order, and services_
    // refers into the object this pointer keeps alive.
    std::shared_ptr<Starter> starter_;
    const Services& services_;
    base::BlockingPool pool_{8};
};

using Binding = router::Binding<Commands>;
// The names the page calls. handle_all ties each to a method on the one shared Commands object.
constexpr Binding bindings[] = {
    {"fleet_start", &Commands::start},
    {"fleet_start_fresh", &Commands::start_fresh},
    {"fleet_create_offer", &Commands::create_offer},
    {"fleet_join", &Commands::join},
    {"fleet_home_server", &Commands::home_server},
    {"fleet_devices", &Commands::devices},
    {"fleet_unlink", &Commands::unlink},
    {"fleet_reset", &Commands::reset},
};

// A device without courier.db never joined, or left: it is standalone.
base::Result<bool> holds_identity(const Services& services) {
    const auto path = state_db_path(services);
    std::error_code error;
    // An error while checking counts as no file, so the answer is false and not a failure.
    if (!std::filesystem::exists(path, error)) return false;
    auto state = velk_terminal::fleet::fleet_loop::open_state(services.host, path);
    if (!state) return base::failed(state);
    auto identity = state->load_profile_identity();
    if (!identity) return base::failed(identity);
    return identity->has_value();
}

// False means no group or nothing to run, which is final; an error means it may work later.
// resume_at_start retries on that difference.
base::Result<bool> resume_once(Starter& starter) {
    auto member = holds_identity(starter.services());
    if (!member || !*member) return member;
    return starter.start();
}

}  // namespace

// Starts the loop unless it is already running. Everything happens under lock_, so two callers at
// once, such as the resume thread and a command, can't start two loops.
base::Result<bool> Starter::start() {
    std::lock_guard lock(lock_);
    // The signal stands for a running loop, which makes a repeated start harmless and cheap: no
    // database is opened.
    if (services_.host.state->fleet_signal.get()) return true;
    auto state = velk_terminal::fleet::fleet_loop::open_state(services_.host, state_db_path(services_));
    if (!state) return base::failed(state);
    auto server = resolve_server(*state);
    if (!server) return base::failed(server);
    auto identity = state->load_profile_identity();
    if (!identity) return base::failed(identity);
    auto stored = state->home_server();
    if (!stored) return base::failed(stored);
    // A member with no stored home server gets the resolved one written down, so later starts use
    // the same relay even when VELK_SYNC_SERVER is no longer set.
    if (*identity && !*stored)
        if (auto saved = state->save_home_server(*server); !saved) return base::failed(saved);
    // The state moves into the driver, so everything needed from it has to be read before this.
    auto opened = FleetDriver::open_with_state(cfg(services_, *server), std::move(*state));
    if (!opened) return base::failed(opened);
    // No driver without an error: there is nothing to sync, and the caller gets false.
    if (!*opened) return false;
    // emplace's argument is evaluated before the old value is destroyed, so without this the new
    // loop would be spawned while the old handle still existed.
    running_.reset();
    running_.emplace(velk_terminal::fleet::fleet_loop::spawn_fleet_loop(services_.host, std::move(**opened)));
    return true;
}

// Takes the same lock as start, so a stop can't fall in the middle of one.
void Starter::stop() {
    std::lock_guard lock(lock_);
    running_.reset();
    // Cleared after the loop's handle is gone; a leftover signal would make the next start answer
    // true without starting anything.
    services_.host.state->fleet_signal.set(nullptr);
}

// Tries at startup to resume sync and repeats only after errors, with back_off between tries. The
// thread holds its own share of the starter, so the services and clock it refers to outlive the
// loop below.
std::jthread resume_at_start(std::shared_ptr<Starter> starter) {
    return std::jthread([starter = std::move(starter)](std::stop_token stop) {
        base::name_this_thread("fleet-resume");
        const base::Clock& clock = *starter->services().host.clock;
        while (!stop.stop_requested()) {
            auto resumed = resume_once(*starter);
            // Any answer ends the thread, false included: a standalone device has nothing to
            // resume.
            if (resumed) return;
            base::log::warn(log_target, "[fleet] sync did not start: {}; trying again in {} s", resumed.error().message,
                            velk_terminal::fleet::fleet_loop::back_off.count());
            // The stop token goes along, so a stop request can reach the wait as well as the
            // loop's condition.
            clock.sleep_for(velk_terminal::fleet::fleet_loop::back_off, stop);
        }
    });
}

std::filesystem::path state_db_path(const Services& services) { return services.data_root / "courier.db"; }

// Picks the relay address: the environment first, then the stored home server, then the default.
// An unusable address is an error and never falls through to the next choice, so a typing mistake
// can't quietly send the device to another relay.
base::Result<std::string> resolve_server(CourierState& state) {
    if (const char* set = std::getenv("VELK_SYNC_SERVER")) {
        const std::string trimmed = velk_text::trim_space(set);
        // A variable set to blanks counts as unset: "  " trims to nothing and the stored server is
        // used.
        if (!trimmed.empty()) {
            if (auto usable = usable_server(trimmed, "VELK_SYNC_SERVER"); !usable) return base::failed(usable);
            return trimmed;
        }
    }
    auto stored = state.home_server();
    if (!stored) return base::failed(stored);
    // The built-in default is returned without the address check the other two sources go through.
    if (!*stored) return std::string(default_server);
    if (auto usable = usable_server(**stored, "the stored home server"); !usable) return base::failed(usable);
    return std::move(**stored);
}

// Passes on the unlinking lock that unlink_device takes, so the driver and that command share one
// lock.
velk_terminal::fleet::driver::FleetConfig cfg(const Services& services, std::string server) {
    return {std::move(server), services.korvex_db, state_db_path(services), services.host.unlinking};
}

std::uint64_t now() { return static_cast<std::uint64_t>(base::unix_seconds()); }

// Logs the text and hands it back, so the log and the page's answer carry the same reason.
std::string err(std::string text) {
    base::log::error(log_target, "fleet: {}", text);
    return text;
}

// The Commands object shares the caller's Starter, so a loop resumed at startup and one started by
// a command are the same loop.
base::Result<void> register_fleet_sync_commands(router::Router& router, std::shared_ptr<Starter> starter) {
    return router::handle_all(router, std::make_shared<Commands>(std::move(starter)), bindings);
}

}  // namespace velk_terminal::commands::fleet_sync

#include "velk_terminal/fleet/driver.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/device.hpp"
#include "korvex/partition/apply.hpp"
#include "korvex/partition/export.hpp"
#include "tamsel/envelope.hpp"
#include "tamsel/identity/rotation.hpp"
#include "velk_terminal/fleet/envelope.hpp"
#include "velk_terminal/fleet/keychain.hpp"
#include "velk_terminal/fleet/vault_codec.hpp"

namespace velk_terminal::fleet::driver {
namespace {

namespace keys = tamsel::identity::keys;
namespace roster = tamsel::identity::roster;
namespace rotation = tamsel::identity::rotation;
namespace apply = korvex::partition::apply;
namespace export_ = korvex::partition::export_;
using tamsel::types::ChannelHead;
using tamsel::types::Retention;

constexpr std::string_view log_target = "fleet";
constexpr std::string_view catalog_prefix = "catalog.";
constexpr std::string_view vault_prefix = "vault.";
constexpr std::int64_t catalogue_schema = 2;

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class F>
auto with_vault(SharedVault& vault, F&& work) -> base::Result<std::invoke_result_t<F, drusk::manager::VaultManager&>> {
    auto done = vault.with(std::forward<F>(work));
    if (!done) return base::fail(base::ErrorKind::internal, std::string(vault_poisoned));
    return std::move(*done);
}

// A channel's failure to note while the others go on; the first one wins.
void note(std::optional<base::Error>& first, base::Error error, std::string_view channel) {
    base::log::warn(log_target, "[fleet] {} left at its cursor: {}", channel, error.message);
    if (!first) first = std::move(error);
}

// A stamped batch names the device that sealed it, which must be the one
// whose channel carried it.
base::Result<vault_codec::Opened> open_vault(std::string_view channel_device, std::string_view envelope,
                                             keys::Key key) {
    auto opened = vault_codec::open(envelope, key);
    if (!opened) return base::failed(opened);
    if (opened->stamp && opened->stamp->device_id != channel_device)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("refusing device {}'s vault snapshot from the channel of device {}",
                                      opened->stamp->device_id, channel_device));
    return opened;
}

std::optional<std::uint64_t> stamped_seq(const vault_codec::Opened& opened) {
    if (!opened.stamp) return std::nullopt;
    return opened.stamp->seq;
}

// Parts close near this much encoded text: what a publish holds at once.
constexpr std::size_t part_bytes = std::size_t{4} << 20;

// What the catalogue channel holds since the last whole catalogue: the epoch
// it was sent under, the last part's seq, and the sealed bytes of the whole
// catalogue and of the change parts sent after it. Kept as a mark of its own
// beside the channel's; none (an earlier build's channel, or a publish that
// did not finish) asks for a whole catalogue.
struct Chain {
    std::uint64_t epoch = 0;
    std::uint64_t last_seq = 0;
    std::uint64_t whole_bytes = 0;
    std::uint64_t change_bytes = 0;

    std::string text() const { return fmt::format("{}:{}:{}:{}", epoch, last_seq, whole_bytes, change_bytes); }
    static std::optional<Chain> read(std::string_view rest) {
        Chain chain;
        std::array<std::uint64_t*, 4> numbers = {&chain.epoch, &chain.last_seq, &chain.whole_bytes,
                                                 &chain.change_bytes};
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const auto colon = rest.find(':');
            const auto field = rest.substr(0, colon);
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *numbers[i]);
            if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
            if ((colon == std::string_view::npos) != (i + 1 == numbers.size())) return std::nullopt;
            if (colon != std::string_view::npos) rest = rest.substr(colon + 1);
        }
        return chain;
    }
};

std::string chain_mark(std::string_view channel) { return std::string(channel) + "/parts"; }

}  // namespace

std::string engine_device_id(const std::filesystem::path& db_path) {
    if (auto text = base::read_file(korvex::db::device::device_id_file(db_path), 256); text) {
        std::string id(*text);
        std::erase_if(id, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
        if (!id.empty()) return id;
    }
    return korvex::db::device::current_device_id();
}

base::Result<bool> publish_unlink(tamsel::state::CourierState& state, const tamsel::client::TamselClient& client,
                                  const keys::ProfileIdentity& identity, std::stop_token stop) {
    const std::string& profile = identity.profile_id();
    auto stored = state.load_roster(profile);
    if (!stored) return base::failed(stored);
    if (!*stored) return base::fail(base::ErrorKind::not_found, "no roster to publish");
    const auto& current = **stored;
    auto sealed = current.seal(identity.profile_key());
    if (!sealed) return base::failed(sealed);
    // 409: this version, or a later one, is on the relay already.
    if (auto published = client.publish("roster", current.version, Retention::retain, base::byte_span(*sealed), stop);
        !published && published.error().code != 409) {
        base::log::warn(log_target, "[fleet] roster not published (converges on next sync): {}",
                        published.error().message);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> survivors;
    for (const auto* device : current.active_devices()) survivors.emplace_back(device->device_id, device->pubkey_b64);
    auto stored_epoch = state.load_key_epoch(profile);
    if (!stored_epoch) return base::failed(stored_epoch);
    const std::uint64_t epoch = *stored_epoch ? (*stored_epoch)->epoch + 1 : 1;
    auto rotated = rotation::KeyRotation::rotate(identity, epoch, survivors);
    if (!rotated) {
        base::log::warn(log_target, "[fleet] key rotation failed (converges on next sync): {}",
                        rotated.error().message);
        return false;
    }
    // A key is kept only once the others can have it: else this device
    // would seal what nobody else opens.
    if (auto published = client.publish("keys", epoch, Retention::retain,
                                        base::byte_span(rotation::write_rotation(rotated->rotation)), stop);
        !published) {
        base::log::warn(log_target, "[fleet] key rotation not published (converges on next sync): {}",
                        published.error().message);
        return false;
    }
    if (auto saved = state.save_key_epoch(profile, epoch, rotated->segment_key.bytes); !saved)
        return base::failed(saved);
    if (auto marked = state.set_applied_seq(profile, "keys", epoch); !marked) return base::failed(marked);
    base::log::info(log_target, "[fleet] rotated segment key to epoch {} for {} survivor(s)", epoch, survivors.size());
    return true;
}

base::Result<std::optional<FleetDriver>> FleetDriver::open(FleetConfig config) {
    auto state = velk_terminal::fleet::open_state(config.state_path);
    if (!state) return base::failed(state);
    return open_with_state(std::move(config), std::move(*state));
}

base::Result<std::optional<FleetDriver>> FleetDriver::open_with_state(FleetConfig config,
                                                                      tamsel::state::CourierState state) {
    auto identity = state.load_profile_identity();
    if (!identity) return base::failed(identity);
    if (!*identity) return std::optional<FleetDriver>();

    const std::string device_id = engine_device_id(config.db_path);
    auto key = state.device_key(device_id);
    if (!key) return base::failed(key);
    // The stored key keeps its id; one that names another device would put
    // two ids on the roster, channels and rows.
    if (key->device_id() != device_id)
        return base::fail(base::ErrorKind::invalid_input,
                          fmt::format("relay key is stored for device {}, but the engine names this device {}",
                                      key->device_id(), device_id));
    keys::Secret<32> secret;
    std::ranges::copy(key->secret(), secret.bytes.begin());
    const std::string pubkey = key->pubkey_b64();

    tamsel::client::TamselClient client(config.server, (*identity)->profile_id(), *key);
    if (auto registered = client.register_device(); !registered)
        return std::unexpected(std::move(registered.error()).context("register with courier"));

    FleetDriver driver(std::move(config), std::move(**identity), std::move(client), device_id, secret,
                       std::move(state));

    auto pulled = driver.client_.pull("roster", 0, driver.stop_);
    if (!pulled) return base::failed(pulled);
    roster::Roster current;
    auto stored = driver.state_.load_roster(driver.profile());
    if (!stored) return base::failed(stored);
    if (!pulled->empty()) {
        auto opened = roster::Roster::open(as_text(pulled->back().payload), driver.identity_.profile_key());
        if (!opened) return base::failed(opened);
        // A replayed older roster must not undo a stored removal.
        current = (*stored && !opened->supersedes(**stored) && **stored != *opened) ? **stored : *opened;
    } else {
        current = *stored ? **stored : roster::Roster::make(driver.identity_);
    }

    if (current.is_removed(device_id)) {
        if (auto healed = driver.self_heal(); !healed) return base::failed(healed);
        return std::optional<FleetDriver>();
    }
    const bool listed = std::ranges::any_of(current.devices, [&](const auto& d) { return d.device_id == device_id; });
    if (!listed) {
        if (auto enrolled = current.enroll(driver.identity_, device_id, korvex::db::device::device_display_name(),
                                           "desktop", pubkey, base::unix_seconds());
            !enrolled)
            return base::failed(enrolled);
        if (auto sent = driver.client_.put_membership(current.membership_view(), driver.stop_); !sent)
            return base::failed(sent);
        auto sealed = current.seal(driver.identity_.profile_key());
        if (!sealed) return base::failed(sealed);
        if (auto published = driver.client_.publish(
                "roster", current.version, Retention::retain,
                std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
            !published)
            return base::failed(published);
    }
    if (auto saved = driver.state_.save_roster(driver.profile(), current); !saved) return base::failed(saved);
    if (!listed) base::log::info(log_target, "[fleet] enrolled {} on the roster (v{})", device_id, current.version);
    return std::optional<FleetDriver>(std::move(driver));
}

base::Result<tamsel::state::KeyEpoch> FleetDriver::current_key() {
    auto stored = state_.load_key_epoch(profile());
    if (!stored) return base::failed(stored);
    if (*stored) return std::move(**stored);
    tamsel::state::KeyEpoch base_key;
    std::ranges::copy(identity_.profile_key(), base_key.segment_key.bytes.begin());
    return base_key;
}

base::Result<std::optional<keys::Secret<32>>> FleetDriver::key_for(std::string_view envelope) {
    auto epoch = tamsel::envelope::epoch_of(envelope);
    if (!epoch) return base::failed(epoch);
    if (*epoch == 0) {
        keys::Secret<32> base_key;
        std::ranges::copy(identity_.profile_key(), base_key.bytes.begin());
        return std::optional(std::move(base_key));
    }
    return state_.epoch_key(profile(), *epoch);
}

base::Result<void> FleetDriver::flush_pending_membership() {
    auto queued = state_.pending_membership(profile());
    if (!queued) return base::failed(queued);
    if (!*queued) return {};
    auto doc = roster::read_membership(**queued);
    if (!doc) return base::failed(doc);
    if (auto sent = client_.put_membership(*doc, stop_); !sent) return sent;
    base::log::info(log_target, "[fleet] pushed queued membership v{}", doc->version);
    return state_.drop_pending_membership(profile(), **queued);
}

base::Result<bool> FleetDriver::finish_unlink() {
    const std::lock_guard unlinking(*config_.unlinking);
    auto unfinished = state_.unfinished_unlink(profile());
    if (!unfinished) return base::failed(unfinished);
    if (!*unfinished) return false;
    // The relay learns of the removal before the roster and the key change.
    auto flushed = flush_pending_membership();
    auto finished = flushed ? publish_unlink(state_, client_, identity_, stop_) : base::Result<bool>(false);
    if (!finished) return base::failed(finished);
    if (!*finished)
        return base::fail(base::ErrorKind::network, "an unlink is not finished on the relay; nothing is published");
    if (auto taken = state_.take_unfinished_unlink(profile()); !taken) return base::failed(taken);
    return true;
}

base::Result<bool> FleetDriver::key_step(SyncReport& report) {
    auto applied = state_.applied_seq(profile(), "keys");
    if (!applied) return base::failed(applied);
    auto pulled = client_.pull("keys", applied->value_or(0), stop_);
    if (!pulled) return base::failed(pulled);
    for (const auto& segment : *pulled) {
        if (segment.seq <= applied->value_or(0)) continue;
        if (auto parsed = rotation::read_rotation(segment.payload); parsed) {
            auto stored = state_.load_key_epoch(profile());
            if (!stored) return base::failed(stored);
            std::optional<std::uint64_t> stored_epoch;
            if (*stored) stored_epoch = (*stored)->epoch;
            if (parsed->supersedes(stored_epoch)) {
                auto key = parsed->unwrap_for(device_id_, std::span<const std::uint8_t, 32>(device_secret_.bytes));
                if (!key) {
                    base::log::warn(log_target, "[fleet] rotation record rejected: {}", key.error().message);
                } else if (*key) {
                    if (auto saved = state_.save_key_epoch(profile(), parsed->epoch, (*key)->bytes); !saved)
                        return base::failed(saved);
                    base::log::info(log_target, "[fleet] adopted key epoch {}", parsed->epoch);
                    report.key_rotated = true;
                }
            }
        }
        if (auto set = state_.set_applied_seq(profile(), "keys", segment.seq); !set) return base::failed(set);
    }
    return report.key_rotated;
}

base::Result<void> FleetDriver::roster_step(const ChannelHead& head, SyncReport& report) {
    auto applied = state_.applied_seq(profile(), "roster");
    if (!applied) return base::failed(applied);
    if (head.head_seq <= applied->value_or(0)) return {};
    auto pulled = client_.pull("roster", applied->value_or(0), stop_);
    if (!pulled) return base::failed(pulled);
    for (const auto& segment : *pulled) {
        if (segment.seq <= applied->value_or(0)) continue;
        auto opened = roster::Roster::open(as_text(segment.payload), identity_.profile_key());
        if (!opened) return base::failed(opened);
        auto stored = state_.load_roster(profile());
        if (!stored) return base::failed(stored);
        if (*stored && **stored == *opened) {
            // Already held, from opening or an earlier pass.
        } else if (*stored && !opened->supersedes(**stored)) {
            // A replay or a fork: kept out, and never looked at again.
            base::log::warn(log_target, "[fleet] roster v{} does not extend the stored one; ignored", opened->version);
        } else {
            std::set<std::string, std::less<>> known;
            if (*stored)
                for (const auto& revocation : (*stored)->revocations) known.insert(revocation.device_id);
            auto db = korvex::db::open_sync(config_.db_path);
            if (!db) return base::failed(db);
            for (const auto& revocation : opened->revocations) {
                if (known.contains(revocation.device_id) || revocation.device_id == device_id_) continue;
                auto dropped = korvex::partition::apply::drop_device(*db, revocation.device_id);
                if (!dropped) return base::failed(dropped);
                base::log::info(log_target, "[fleet] unlinked {}; dropped {} files", revocation.device_id, *dropped);
            }
            if (auto saved = state_.save_roster(profile(), *opened); !saved) return base::failed(saved);
            ++report.applied;
        }
        if (auto set = state_.set_applied_seq(profile(), "roster", segment.seq); !set) return base::failed(set);
    }
    return {};
}

base::Result<bool> FleetDriver::accepts(const std::string& channel, std::uint64_t seq,
                                        std::optional<std::uint64_t> sealed_seq) {
    auto accepted = state_.accepted_seq(profile(), channel);
    if (!accepted) return base::failed(accepted);
    if (tamsel::state::newer_than_accepted(*accepted, sealed_seq)) return true;
    base::log::warn(log_target, "[fleet] {} seq {} refused: its snapshot is sealed as {}, not newer than {} applied",
                    channel, seq, sealed_seq ? std::to_string(*sealed_seq) : "unnumbered", **accepted);
    return false;
}

bool FleetDriver::struck_out(const std::string& channel, std::uint64_t seq) {
    auto found = strikes_.find(channel);
    if (found == strikes_.end() || found->second.seq != seq || found->second.passes < max_failed_passes) return false;
    base::log::warn(log_target, "[fleet] skipping {} seq {} after {} failed passes", channel, seq, max_failed_passes);
    strikes_.erase(found);
    return true;
}

void FleetDriver::strike(const std::string& channel, std::uint64_t seq) {
    auto& entry = strikes_[channel];
    if (entry.seq != seq) entry = {seq, 0};
    ++entry.passes;
}

base::Result<bool> FleetDriver::apply_catalogue(const std::string& channel, const tamsel::client::Pulled& segment,
                                                SyncReport& report) {
    auto key = key_for(as_text(segment.payload));
    if (!key) return base::failed(key);
    if (!*key) {
        base::log::info(log_target, "[fleet] {} seq {} waits for its key epoch", channel, segment.seq);
        return false;
    }
    auto opened = envelope::open_catalogue(as_text(segment.payload), catalogue_schema, (*key)->bytes);
    if (!opened) return base::failed(opened);
    auto* part = std::get_if<korvex::partition::format::PartitionPart>(&*opened);
    const std::uint64_t sealed_seq =
        part ? part->head.seq : std::get<korvex::partition::format::PartitionSnapshot>(*opened).seq;
    auto fresh = accepts(channel, segment.seq, sealed_seq);
    if (!fresh) return base::failed(fresh);
    if (!*fresh) return true;
    if (part && part->head.follows) {
        auto accepted = state_.accepted_seq(profile(), channel);
        if (!accepted) return base::failed(accepted);
        if (*accepted != part->head.follows) {
            base::log::warn(log_target, "[fleet] {} seq {} refused: its part follows {}, not {} applied", channel,
                            segment.seq, *part->head.follows,
                            *accepted ? std::to_string(**accepted) : std::string("nothing"));
            return true;
        }
    }
    apply::Origin origin{channel.substr(catalog_prefix.size()), std::nullopt};
    auto stored = state_.load_roster(profile());
    if (!stored) return base::failed(stored);
    if (*stored) {
        origin.active_devices.emplace();
        for (const auto* device : (*stored)->active_devices()) origin.active_devices->push_back(device->device_id);
    }
    auto db = korvex::db::open_sync(config_.db_path);
    if (!db) return base::failed(db);
    if (part) {
        auto written = apply::apply_part(*db, *part, origin);
        if (!written) return base::failed(written);
        if (auto set = state_.set_accepted(profile(), channel, segment.seq, sealed_seq); !set) return base::failed(set);
        base::log::info(log_target, "[fleet] applied a part of {} ({} files, {} gone)", part->head.device.name,
                        written->files_written, written->files_deleted);
    } else {
        const auto& snapshot = std::get<korvex::partition::format::PartitionSnapshot>(*opened);
        auto written = apply::apply_snapshot(*db, snapshot, origin);
        if (!written) return base::failed(written);
        if (auto set = state_.set_accepted(profile(), channel, segment.seq, sealed_seq); !set) return base::failed(set);
        base::log::info(log_target, "[fleet] applied {} ({} files)", snapshot.device.name, snapshot.files.size());
    }
    ++report.applied;
    return true;
}

base::Result<void> FleetDriver::catalogue_step(const ChannelHead& head, SyncReport& report) {
    auto applied = state_.applied_seq(profile(), head.channel);
    if (!applied) return base::failed(applied);
    if (head.head_seq <= applied->value_or(0)) return {};
    auto pulled = client_.pull(head.channel, applied->value_or(0), stop_);
    if (!pulled) return base::failed(pulled);
    for (const auto& segment : *pulled) {
        if (segment.seq <= applied->value_or(0)) continue;
        if (struck_out(head.channel, segment.seq)) {
            if (auto set = state_.set_applied_seq(profile(), head.channel, segment.seq); !set) return base::failed(set);
            continue;
        }
        auto done = apply_catalogue(head.channel, segment, report);
        if (!done) {
            strike(head.channel, segment.seq);
            return base::failed(done);
        }
        if (!*done) return {};
    }
    return {};
}

base::Result<SyncReport> FleetDriver::sync_once(std::uint64_t since, std::uint64_t wait, SharedVault* vault) {
    SyncReport report;
    if (auto done = run_pass(since, wait, vault, report); !done) {
        // What the failed pass applied, merged or adopted is told with the
        // next pass that succeeds, so nothing it did goes unreported.
        carried_.applied += report.applied;
        carried_.vaults_merged += report.vaults_merged;
        carried_.key_rotated = carried_.key_rotated || report.key_rotated;
        return base::failed(done);
    }
    report.applied += carried_.applied;
    report.vaults_merged += carried_.vaults_merged;
    report.key_rotated = report.key_rotated || carried_.key_rotated;
    carried_ = {};
    return report;
}

base::Result<void> FleetDriver::run_pass(std::uint64_t since, std::uint64_t wait, SharedVault* vault,
                                         SyncReport& report) {
    (void)flush_pending_membership();
    auto finished = finish_unlink();
    if (!finished) return base::failed(finished);
    report.key_rotated = *finished;
    auto answer = client_.wait(since, wait, stop_);
    if (!answer) return base::failed(answer);
    report.event = answer->event;
    const std::string own_catalogue = std::string(catalog_prefix) + device_id_;

    if (std::ranges::any_of(answer->heads, [](const auto& head) { return head.channel == "keys"; }))
        if (auto keyed = key_step(report); !keyed) return base::failed(keyed);
    // Roster first, so a revoked device's snapshot is never applied after it.
    for (const auto& head : answer->heads)
        if (head.channel == "roster")
            if (auto followed = roster_step(head, report); !followed) return base::failed(followed);

    std::optional<base::Error> first;
    for (const auto& head : answer->heads) {
        if (head.channel.size() <= catalog_prefix.size() || !head.channel.starts_with(catalog_prefix) ||
            head.channel == own_catalogue)
            continue;
        if (auto done = catalogue_step(head, report); !done) note(first, std::move(done.error()), head.channel);
    }
    if (vault) {
        VaultIntake intake;
        auto pulled = pull_vaults_into(answer->heads, *vault, intake);
        report.vaults_merged = intake.merged;
        report.vaults_deferred = intake.deferred;
        if (!pulled && !first) first = std::move(pulled.error());
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
}

base::Result<bool> FleetDriver::removal_confirmed() {
    auto stored = state_.load_roster(profile());
    if (!stored) return base::failed(stored);
    std::optional<roster::Roster> current = std::move(*stored);
    // A revoked key may still read the roster; a relay that cannot be asked
    // leaves the stored one to decide.
    if (auto pulled = client_.pull("roster", 0, stop_); pulled && !pulled->empty()) {
        auto opened = roster::Roster::open(as_text(pulled->back().payload), identity_.profile_key());
        if (opened && (!current || opened->supersedes(*current))) current = std::move(*opened);
    }
    return current && current->is_removed(device_id_);
}

base::Result<void> FleetDriver::self_heal() {
    auto db = korvex::db::open_sync(config_.db_path);
    if (!db) return base::failed(db);
    auto dropped = korvex::partition::apply::drop_other_devices(*db, device_id_);
    if (!dropped) return base::failed(dropped);
    // Best effort: the identity and epoch keys out of the store, then the file.
    (void)state_.clear_identity();
    std::error_code ignored;
    std::filesystem::remove(config_.state_path, ignored);
    base::log::info(log_target,
                    "[fleet] this device was unlinked; self-healed to standalone ({} foreign files dropped)", *dropped);
    return {};
}

base::Result<void> FleetDriver::publish_own_partition() {
    if (auto finished = finish_unlink(); !finished) return base::failed(finished);
    auto db = korvex::db::open_sync(config_.db_path);
    if (!db) return base::failed(db);
    const std::string channel = std::string(catalog_prefix) + device_id_;
    auto fingerprint = export_::fingerprint(*db, device_id_);
    if (!fingerprint) return base::failed(fingerprint);
    auto key = current_key();
    if (!key) return base::failed(key);
    const std::string mark = fmt::format("{}:e{}", *fingerprint, key->epoch);
    auto stored = state_.published_mark(profile(), channel);
    if (!stored) return base::failed(stored);
    if (*stored == mark) {
        base::log::debug(log_target, "[fleet] partition unchanged; skipping publish");
        return {};
    }
    auto chained = state_.published_mark(profile(), chain_mark(channel));
    if (!chained) return base::failed(chained);
    const auto chain = *chained ? Chain::read(**chained) : std::nullopt;
    // Changes only follow a whole catalogue sent under this epoch, and only
    // while the change parts kept on the relay weigh less than it does.
    const bool whole = !chain || chain->epoch != key->epoch || chain->change_bytes > chain->whole_bytes;
    // Cleared first: a publish that does not finish leaves the next to send
    // a whole catalogue, as readers cannot follow a part that was never sent.
    if (auto cleared = state_.set_published_mark(profile(), chain_mark(channel), ""); !cleared) return cleared;
    auto recording = korvex::db::open_sync(config_.db_path);
    if (!recording) return base::failed(recording);
    Chain next{key->epoch, whole ? 0 : chain->last_seq, whole ? 0 : chain->whole_bytes,
               whole ? 0 : chain->change_bytes};
    std::optional<std::uint64_t> follows = whole ? std::nullopt : std::optional(chain->last_seq);
    const auto send = [&](korvex::partition::format::PartHead& head,
                          std::span<const std::string> bundles) -> base::Result<void> {
        auto seq = state_.next_publish_seq(profile(), channel);
        if (!seq) return base::failed(seq);
        head.seq = *seq;
        head.follows = follows;
        auto sealed = envelope::seal_part(head, bundles, catalogue_schema, key->epoch, key->segment_key.bytes);
        if (!sealed) return base::failed(sealed);
        // A whole catalogue's first part lets the relay drop all before it;
        // everything after stays until the next one.
        const auto retention = whole && !head.follows ? Retention::compact : Retention::retain;
        if (auto published = client_.publish(channel, *seq, retention, base::byte_span(*sealed), stop_); !published)
            return published;
        follows = *seq;
        next.last_seq = *seq;
        (whole ? next.whole_bytes : next.change_bytes) += sealed->size();
        return {};
    };
    auto sent = export_::send_parts(*db, *recording, device_id_,
                                    whole ? export_::Sending::whole : export_::Sending::changes, part_bytes, send);
    if (!sent) return base::failed(sent);
    if (auto chained_now = state_.set_published_mark(profile(), chain_mark(channel), next.text()); !chained_now)
        return chained_now;
    if (auto marked = state_.set_published_mark(profile(), channel, mark); !marked) return marked;
    base::log::info(log_target, "[fleet] published {} files at seq {} ({}: {} sent, {} gone, in {} part(s))",
                    sent->listed, next.last_seq, whole ? "whole" : "changes", sent->files, sent->gone, sent->parts);
    return {};
}

base::Result<void> FleetDriver::publish_vault(SharedVault& vault) {
    if (auto finished = finish_unlink(); !finished) return base::failed(finished);
    auto batch = with_vault(vault, [](drusk::manager::VaultManager& manager) { return manager.changes_since(0); });
    if (!batch) return base::failed(batch);
    if (!*batch) return std::unexpected(batch->error().to_error());
    if ((*batch)->records.empty()) {
        base::log::debug(log_target, "[fleet] vault has nothing to publish");
        return {};
    }
    const std::string channel = std::string(vault_prefix) + device_id_;
    auto key = current_key();
    if (!key) return base::failed(key);
    const std::string mark = fmt::format("{}:e{}", (*batch)->cursor, key->epoch);
    auto stored = state_.published_mark(profile(), channel);
    if (!stored) return base::failed(stored);
    if (*stored == mark) {
        base::log::debug(log_target, "[fleet] vault unchanged; skipping publish");
        return {};
    }
    auto seq = state_.next_publish_seq(profile(), channel);
    if (!seq) return base::failed(seq);
    auto sealed = vault_codec::seal_epoch(**batch, {device_id_, *seq}, key->epoch, key->segment_key.bytes);
    if (!sealed) return base::failed(sealed);
    if (auto published =
            client_.publish(channel, *seq, Retention::compact,
                            std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()), stop_);
        !published)
        return published;
    if (auto marked = state_.set_published_mark(profile(), channel, mark); !marked) return marked;
    base::log::info(log_target, "[fleet] published vault snapshot ({} records) at seq {}", (*batch)->records.size(),
                    *seq);
    return {};
}

base::Result<VaultIntake> FleetDriver::pull_vaults(const std::vector<ChannelHead>& heads, SharedVault& vault) {
    VaultIntake intake;
    if (auto pulled = pull_vaults_into(heads, vault, intake); !pulled) return base::failed(pulled);
    return intake;
}

base::Result<void> FleetDriver::pull_vaults_into(const std::vector<ChannelHead>& heads, SharedVault& vault,
                                                 VaultIntake& intake) {
    const std::string own = std::string(vault_prefix) + device_id_;
    std::optional<base::Error> first;
    for (const auto& head : heads) {
        if (head.channel.size() <= vault_prefix.size() || !head.channel.starts_with(vault_prefix) ||
            head.channel == own)
            continue;
        auto applied = state_.applied_seq(profile(), head.channel);
        if (!applied) return base::failed(applied);
        if (head.head_seq <= applied->value_or(0)) continue;
        auto unlocked = with_vault(vault, [](drusk::manager::VaultManager& manager) { return manager.is_unlocked(); });
        if (!unlocked) return base::failed(unlocked);
        if (!*unlocked) {
            ++intake.deferred;
            continue;
        }
        auto pulled = client_.pull(head.channel, applied->value_or(0), stop_);
        if (!pulled) {
            note(first, std::move(pulled.error()), head.channel);
            continue;
        }
        for (const auto& segment : *pulled) {
            if (segment.seq <= applied->value_or(0)) continue;
            if (struck_out(head.channel, segment.seq)) {
                if (auto set = state_.set_applied_seq(profile(), head.channel, segment.seq); !set)
                    return base::failed(set);
                continue;
            }
            auto key = key_for(as_text(segment.payload));
            if (!key) {
                strike(head.channel, segment.seq);
                note(first, std::move(key.error()), head.channel);
                break;
            }
            if (!*key) {
                base::log::info(log_target, "[fleet] {} seq {} waits for its key epoch", head.channel, segment.seq);
                break;
            }
            auto opened = open_vault(std::string_view(head.channel).substr(vault_prefix.size()),
                                     as_text(segment.payload), (*key)->bytes);
            if (!opened) {
                strike(head.channel, segment.seq);
                note(first, std::move(opened.error()), head.channel);
                break;
            }
            auto fresh = accepts(head.channel, segment.seq, stamped_seq(*opened));
            if (!fresh) return base::failed(fresh);
            if (!*fresh) continue;
            auto merged = with_vault(vault,
                                     [&](drusk::manager::VaultManager& manager)
                                         -> std::optional<drusk::vault::VaultResult<drusk::sync::MergeReport>> {
                                         if (!manager.is_unlocked()) return std::nullopt;
                                         return manager.apply(opened->batch);
                                     });
            if (!merged) return base::failed(merged);
            if (!*merged) {
                ++intake.deferred;
                break;
            }
            if (!**merged) {
                strike(head.channel, segment.seq);
                note(first, (**merged).error().to_error(), head.channel);
                break;
            }
            if (auto set = state_.set_accepted(profile(), head.channel, segment.seq, stamped_seq(*opened)); !set)
                return base::failed(set);
            const auto& report = ***merged;
            base::log::info(log_target,
                            "[fleet] merged vault snapshot from {} (seq {}): {} entries adopted, {} kept local, {} "
                            "conflicts preserved, {} skipped",
                            head.channel, segment.seq, report.entries_applied, report.entries_kept_local,
                            report.conflicts_preserved, report.records_skipped);
            ++intake.merged;
        }
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace velk_terminal::fleet::driver

#pragma once
// This device's member of one sync group on the relay: opening (enrolment on
// the roster, or the heal back to standalone when the roster shows it
// removed), one sync pass (key rotations, roster, other devices' catalogues
// and vaults) and publishing its own catalogue and vault. Runs on one thread;
// every call blocks.
//
// A segment opens with the key of the epoch its envelope names; one whose
// epoch this device never held waits, cursor kept. A catalogue or vault
// segment that fails keeps its channel's cursor while the other channels go
// on, and the pass then answers the first failure. One is applied only when
// its publisher's sequence number, inside the seal, is above the one last
// applied from that channel: the relay's own numbering proves nothing.
// Rosters and rotations are adopted only when they supersede what is stored,
// so a replay changes nothing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tamsel/client.hpp"
#include "tamsel/identity/keys.hpp"
#include "tamsel/state.hpp"
#include "tamsel/types.hpp"
#include "velk_terminal/core/shared_vault.hpp"

namespace velk_terminal::fleet::driver {

inline constexpr std::string_view vault_poisoned = "vault state mutex poisoned";
inline constexpr int max_failed_passes = 5;

// The engine's id for this database: the id file beside it, which every
// engine process on this data folder shares.
std::string engine_device_id(const std::filesystem::path& db_path);

// Tells the relay of an unlink already in the stored roster: the sealed
// roster, then a new key epoch for the devices left, kept only once
// published. False when something is left for a later pass.
base::Result<bool> publish_unlink(tamsel::state::CourierState& state, const tamsel::client::TamselClient& client,
                                  const tamsel::identity::keys::ProfileIdentity& identity, std::stop_token stop = {});

struct FleetConfig {
    std::string server;
    std::filesystem::path db_path;
    std::filesystem::path state_path;
    // Held while an unlink is carried out or finished, so the command and the
    // fleet-sync thread never both tell the relay of one.
    std::shared_ptr<std::mutex> unlinking = std::make_shared<std::mutex>();
};

struct SyncReport {
    std::uint64_t event = 0;
    std::uint64_t applied = 0;
    std::uint64_t vaults_merged = 0;
    std::uint64_t vaults_deferred = 0;
    bool key_rotated = false;
};

struct VaultIntake {
    std::uint64_t merged = 0;
    std::uint64_t deferred = 0;
};

class FleetDriver {
public:
    // Nothing when this device holds no profile identity, or when it found
    // itself removed and healed.
    static base::Result<std::optional<FleetDriver>> open(FleetConfig config);
    static base::Result<std::optional<FleetDriver>> open_with_state(FleetConfig config,
                                                                    tamsel::state::CourierState state);

    // What a failed pass applied, merged or adopted joins the report of the
    // next pass that succeeds.
    base::Result<SyncReport> sync_once(std::uint64_t since, std::uint64_t wait, SharedVault* vault);
    base::Result<void> flush_pending_membership();
    // Whether the roster, pulled or else the stored one, shows this device
    // removed: what a refusal must be checked against before any heal.
    base::Result<bool> removal_confirmed();
    base::Result<void> self_heal();
    base::Result<void> publish_own_partition();
    base::Result<void> publish_vault(SharedVault& vault);
    base::Result<VaultIntake> pull_vaults(const std::vector<tamsel::types::ChannelHead>& heads, SharedVault& vault);

    const std::string& device_id() const { return device_id_; }
    const std::string& profile_id() const { return identity_.profile_id(); }
    const FleetConfig& config() const { return config_; }
    // Every relay call from now on ends early once `stop` is asked.
    void stop_on(std::stop_token stop) { stop_ = std::move(stop); }

private:
    FleetDriver(FleetConfig config, tamsel::identity::keys::ProfileIdentity identity,
                tamsel::client::TamselClient client, std::string device_id,
                tamsel::identity::keys::Secret<32> device_secret, tamsel::state::CourierState state)
        : config_(std::move(config)),
          identity_(std::move(identity)),
          client_(std::move(client)),
          device_id_(std::move(device_id)),
          device_secret_(std::move(device_secret)),
          state_(std::move(state)) {}

    const std::string& profile() const { return identity_.profile_id(); }
    // The stored epoch and its key, else epoch 0 and the profile key.
    base::Result<tamsel::state::KeyEpoch> current_key();
    // The key of the epoch `envelope` names; nothing when never held.
    base::Result<std::optional<tamsel::identity::keys::Secret<32>>> key_for(std::string_view envelope);
    // An unlink left unfinished is finished before anything is published;
    // true when this call finished one (a new key epoch to republish under).
    base::Result<bool> finish_unlink();
    base::Result<void> run_pass(std::uint64_t since, std::uint64_t wait, SharedVault* vault, SyncReport& report);
    // Counts what merged into `intake` even when a channel then fails.
    base::Result<void> pull_vaults_into(const std::vector<tamsel::types::ChannelHead>& heads, SharedVault& vault,
                                        VaultIntake& intake);
    base::Result<bool> key_step(SyncReport& report);
    base::Result<void> roster_step(const tamsel::types::ChannelHead& head, SyncReport& report);
    base::Result<void> catalogue_step(const tamsel::types::ChannelHead& head, SyncReport& report);
    // False when the segment waits for its epoch's key.
    base::Result<bool> apply_catalogue(const std::string& channel, const tamsel::client::Pulled& segment,
                                       SyncReport& report);
    // Whether a snapshot whose seal holds `sealed_seq` is newer than what was
    // applied from the channel's publisher. A refusal is logged and leaves
    // the cursor, so a replay never stands in for what the publisher has yet
    // to send.
    base::Result<bool> accepts(const std::string& channel, std::uint64_t seq, std::optional<std::uint64_t> sealed_seq);
    // A segment that failed max_failed_passes passes is passed over, so one
    // bad snapshot cannot hold its channel for ever.
    bool struck_out(const std::string& channel, std::uint64_t seq);
    void strike(const std::string& channel, std::uint64_t seq);

    struct Strikes {
        std::uint64_t seq = 0;
        int passes = 0;
    };

    FleetConfig config_;
    tamsel::identity::keys::ProfileIdentity identity_;
    tamsel::client::TamselClient client_;
    std::string device_id_;
    tamsel::identity::keys::Secret<32> device_secret_;
    tamsel::state::CourierState state_;
    std::map<std::string, Strikes, std::less<>> strikes_;
    std::stop_token stop_;
    SyncReport carried_;
};

}  // namespace velk_terminal::fleet::driver

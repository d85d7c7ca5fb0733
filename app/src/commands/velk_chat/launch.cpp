/*
 * Brings this machine onto the chat service after the app starts, without anyone asking for it.
 * After a first wait it tries a limited number of times to load the account and get a link from
 * the holder. The first try that succeeds names the account if it has no name, asks the paired
 * devices for their facts and starts the holdings, if there are any, on the link's client.
 */
#include "velk_terminal/commands/velk_chat/launch.hpp"

#include "base/ascii.hpp"
#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/commands/velk_chat/device_steps.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;

// The account's name: its own, or this machine's once the service took it ("" when it did not).
std::string named(const LaunchServices& services, const session::Account& account, const live::Held& link) {
    // A name made only of blanks counts as none.
    if (!base::trim_ascii(account.display_name).empty()) return account.display_name;
    std::string name = services.machine_name();
    v0::Request::Kind kind;
    kind.set_set_profile(v0::SetProfile{.display_name = name,
                                        .client_msg_id = base::uuid_text(morva::proto::ids::new_id())});
    if (auto done = link.client->ok(std::move(kind)); !done) {
        base::log::info(log_target, "[velk] {} could not be named: {}", base::device_words::this_device,
                        done.error().display());
        return {};
    }
    // The store is read again because the account passed in was loaded before the request. A name
    // saved meanwhile stays, and if the session is gone nothing is written.
    auto& store = services.holder->services().store;
    auto kept = session::load(store);
    if (kept && *kept && base::trim_ascii((*kept)->display_name).empty()) {
        (*kept)->display_name = name;
        if (auto saved = session::save(store, **kept); !saved)
            base::log::info(log_target, "[velk] the name was not kept: {}", saved.error());
    }
    return name;
}

// The attempt's link, or why there is none yet.
std::expected<std::pair<session::Account, std::shared_ptr<live::Held>>, std::string> attempt(
    const LaunchServices& services) {
    // The account is read first, so a machine with no account never asks the holder for a link.
    auto account = session::account(services.holder->services().store);
    if (!account) return std::unexpected(std::move(account.error()));
    if (!*account) return std::unexpected(std::string("no account"));
    auto link = services.holder->held();
    if (!link) return std::unexpected(std::move(link.error()));
    return std::pair{std::move(**account), std::move(*link)};
}

// Each paired device is asked for its facts in its own chat, one after another.
void ask_paired_devices(const LaunchServices& services, const live::Held& link) {
    if (!services.open_app_db) return;
    // The list is read on a pool of one thread, and this function goes on only with its result.
    base::BlockingPool reading{1};
    auto devices = on_pool<std::vector<paired::Device>>(reading, [&] { return listed_devices(services.open_app_db); });
    if (!devices) {
        base::log::info(log_target, "[velk] {}'s devices could not be read: {}", base::device_words::this_device,
                        devices.error());
        return;
    }
    for (const auto& device : *devices) {
        auto asked = velk_terminal::velk_chat::chats::messages::send(
            *link.client, device.chat_id, velk_terminal::velk_chat::devices_chat::facts::ask_facts_text(), {}, 0);
        // A device that cannot be asked is logged and the next one still gets its question.
        if (!asked)
            base::log::info(log_target, "[velk] {} could not be asked what it holds: {}", device.name,
                            asked.error().message);
    }
}

}  // namespace

// With attempts = 3, at most tries 0, 1 and 2 run. A sleep that returns false ends the whole
// launch, whether it was the first wait or one between tries.
void hold_on_launch(const LaunchServices& services, std::stop_token stop) {
    const auto& schedule = services.schedule;
    if (!services.clock->sleep_for(schedule.first_wait, stop)) return;
    for (int tried = 0; tried < schedule.attempts; ++tried) {
        auto reached = attempt(services);
        if (reached) {
            const auto& [account, link] = *reached;
            // Past this point no failure leads to another try: naming and asking log their own
            // trouble and the loop returns.
            const std::string name = named(services, account, *link);
            base::log::info(log_target, "[velk] {} is {} ({}): reachable by its devices",
                            base::device_words::this_device, name, link->principal_id);
            ask_paired_devices(services, *link);
            if (services.holdings) services.holdings->start(link->client);
            return;
        }
        base::log::info(log_target, "[velk] not reachable yet: {}", reached.error());
        if (!services.clock->sleep_for(schedule.between, stop)) return;
    }
}

void Launches::start() {
    std::lock_guard lock(lock_);
    // The run reads services_ through `this`, so this object must stay alive and in place until
    // the run has ended.
    running_.emplace_back([this](std::stop_token stop) { hold_on_launch(services_, stop); });
}

}  // namespace velk_terminal::commands::velk_chat

#include "velk_terminal/velk_chat/devices_chat/known_devices.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "velk_terminal/velk_chat/account_link/live.hpp"
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"

namespace velk_terminal::velk_chat::devices_chat::known_devices {
namespace {

struct Slot {
    std::mutex lock;
    std::optional<Known> known;
};

Slot& slot() {
    static Slot known_devices_slot;
    return known_devices_slot;
}

bool reusable(const Known& known, std::string_view account_id, std::int64_t now) {
    // A time ahead of now means the clock was set back: asked afresh.
    return known.account_id == account_id && now >= known.at_ms && now - known.at_ms <= fresh_ms;
}

std::expected<Known, std::string> asked(const account_link::live::Held& link, std::int64_t now) {
    auto chat_id = link.client->open_devices_chat();
    if (!chat_id) return std::unexpected(chat_id.error().display());
    auto rows = devices::load(*link.client, now);
    if (!rows) return std::unexpected(std::move(rows.error().message));
    const auto current = std::ranges::find(*rows, true, &devices::DeviceRow::current);
    if (current == rows->end()) return std::unexpected(not_among_text);
    Known known{.account_id = link.principal_id,
                .chat_id = std::move(*chat_id),
                .this_device = current->device_id,
                .names = {},
                .at_ms = now};
    for (auto& row : *rows) known.names.insert_or_assign(std::move(row.device_id), std::move(row.name));
    return known;
}

}  // namespace

std::expected<Known, std::string> known_devices(const account_link::live::Held& link,
                                                const std::function<std::int64_t()>& now_ms) {
    auto& kept = slot();
    // Held across both requests: the callers waiting here reuse this answer.
    const std::lock_guard hold(kept.lock);
    const std::int64_t now = now_ms();
    if (kept.known && reusable(*kept.known, link.principal_id, now)) return *kept.known;
    auto known = asked(link, now);
    if (known) kept.known = *known;
    return known;
}

void forget() {
    auto& kept = slot();
    const std::lock_guard hold(kept.lock);
    kept.known.reset();
}

}  // namespace velk_terminal::velk_chat::devices_chat::known_devices

#include "velk_terminal/activity/sending.hpp"

#include <algorithm>
#include <optional>

#include "base/log.hpp"
#include "velk_terminal/activity/record.hpp"
#include "velk_terminal/commands/history.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::activity::sending {

namespace v0 = morva::proto::v0;
using commands::team::HeldLink;

namespace {

constexpr const char* log_target = "velk_terminal::activity";

struct Lang {
    std::mutex lock;
    std::optional<std::string> text;
};

Lang& lang_slot() {
    static Lang slot;
    return slot;
}

std::unexpected<std::string> text_of(const base::Error& error) { return std::unexpected(error.message); }

Outcome<void> expect_ok(const HeldLink& link, v0::Request::Kind kind) {
    auto answer = commands::history::request(link, std::move(kind));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->ok()) return commands::history::unexpected_answer(*answer);
    return {};
}

// A batch carries up to twice the account's limit: consecutive requests of at most 500.
Outcome<void> record(const HeldLink& link, const std::vector<v0::Activity>& items, std::string_view lang) {
    for (std::size_t start = 0; start < items.size(); start += items_per_request) {
        const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + items_per_request));
        v0::Request::Kind kind;
        kind.set_record_activity(v0::RecordActivity{
            .items = std::vector<v0::Activity>(items.begin() + static_cast<std::ptrdiff_t>(start), end),
            .lang = std::string(lang)});
        if (auto done = expect_ok(link, std::move(kind)); !done) return done;
    }
    return {};
}

Outcome<record::Next> build(const Services& services) {
    auto app = services.open_app_db();
    if (!app) return text_of(app.error());
    auto engine = services.open_engine_ro();
    auto batch = record::next(*app, engine ? &*engine : nullptr);
    if (!batch) return text_of(batch.error());
    return std::move(*batch);
}

}  // namespace

void remember_lang(std::string_view lang) {
    std::string trimmed = velk_text::trim_space(lang);
    if (trimmed.empty()) return;
    auto& slot = lang_slot();
    const std::lock_guard hold(slot.lock);
    slot.text = std::move(trimmed);
}

std::string loop_lang() {
    auto& slot = lang_slot();
    const std::lock_guard hold(slot.lock);
    return slot.text.value_or("en");
}

std::mutex& sending() {
    static std::mutex lock;
    return lock;
}

Outcome<std::uint64_t> send(const Services& services, const HeldLink& link, std::string_view lang) {
    std::uint64_t count = 0;
    for (;;) {
        auto batch = build(services);
        if (!batch) return std::unexpected(std::move(batch.error()));
        if (batch->used_up()) return count;
        if (auto recorded = record(link, batch->items, lang); !recorded) return std::unexpected(recorded.error());
        auto app = services.open_app_db();
        if (!app) return text_of(app.error());
        if (auto kept = record::sent(*app, *batch); !kept) return text_of(kept.error());
        count += batch->items.size();
    }
}

Outcome<void> tell_deletions(const Services& services, const HeldLink& link) {
    for (;;) {
        auto app = services.open_app_db();
        if (!app) return text_of(app.error());
        auto ids = record::untold(*app);
        if (!ids) return text_of(ids.error());
        if (ids->empty()) return {};
        v0::Request::Kind kind;
        kind.set_delete_activity(v0::DeleteActivity{.activity_ids = *ids, .all = false});
        if (auto done = expect_ok(link, std::move(kind)); !done) return done;
        auto again = services.open_app_db();
        if (!again) return text_of(again.error());
        if (auto told = record::forget_ids(*again, *ids, true); !told) return text_of(told.error());
    }
}

Outcome<void> tell_now(const Services& services) {
    if (!services.signed_in()) return {};
    auto held = services.held();
    if (!held) return std::unexpected(std::move(held.error()));
    return tell_deletions(services, [held = *held] { return held; });
}

Outcome<std::uint64_t> cycle(const Services& services, std::string_view lang) {
    const std::lock_guard hold(sending());
    auto held = services.held();
    if (!held) return std::unexpected(std::move(held.error()));
    const HeldLink link = [held = *held] { return held; };
    if (auto told = tell_deletions(services, link); !told) return std::unexpected(std::move(told.error()));
    return send(services, link, lang);
}

void log_outcome(const Outcome<std::uint64_t>& outcome) {
    if (!outcome)
        base::log::debug(log_target, "[activity] not sent this round: {}", outcome.error());
    else if (*outcome > 0)
        base::log::info(log_target, "[activity] {} sent", *outcome);
}

Loop::Loop(Services services, const base::Clock& clock, Report report)
    : services_(std::move(services)),
      clock_(clock),
      report_(std::move(report)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

void Loop::run(std::stop_token stop) {
    while (clock_.sleep_for(loop_every, stop)) {
        const std::string lang = loop_lang();
        if (!services_.signed_in()) continue;
        report_(cycle(services_, lang));
    }
}

}  // namespace velk_terminal::activity::sending

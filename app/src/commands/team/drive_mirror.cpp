#include "velk_terminal/commands/team/drive_mirror.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/device_words.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "korvex/connectors/drive.hpp"
#include "korvex/connectors/feishu.hpp"
#include "korvex/connectors/m365.hpp"
#include "korvex/discover/mail.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/commands/team/finish.hpp"

namespace velk_terminal::commands::team {

namespace {

namespace fs = std::filesystem;
namespace connectors = korvex::connectors;
namespace v0 = morva::proto::v0;

std::atomic<bool> mirroring{false};

// Labels of letters, digits and "-", at least two: never a separator or "..".
bool plain_domain(std::string_view domain) {
    std::size_t labels = 0;
    std::size_t label = 0;
    for (const char c : domain) {
        if (c == '.') {
            if (label == 0) return false;
            ++labels;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0 && labels >= 1;
}

std::string text_of(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// The provider's drive service as the mail-provider catalogue names it.
std::string_view drive_address_of(std::string_view provider) {
    const std::string_view name = provider == "feishu"      ? "Feishu"
                                  : provider == "microsoft" ? "Microsoft 365"
                                                            : "Google Workspace";
    for (const auto& mail_provider : korvex::discover::mail::providers()) {
        if (mail_provider.name != name) continue;
        for (const auto& place : mail_provider.places) {
            if (place.kind == korvex::discover::Kind::cloud_drive) return place.at;
        }
    }
    return {};
}

using Copy = std::expected<connectors::Mirrored, std::string> (*)(connectors::Fetch&, std::string_view,
                                                                const fs::path&, const connectors::NeverRead&);

Copy copy_of(std::string_view provider) {
    if (provider == "feishu") return connectors::feishu::mirror_except;
    if (provider == "microsoft") return connectors::m365::mirror_except;
    return connectors::drive::mirror_except;
}

}  // namespace

nlohmann::ordered_json DriveMirrored::to_json() const {
    return {{"root", root}, {"written", written}, {"unchanged", unchanged}, {"held", held}, {"failed", failed}};
}

std::optional<Mirroring> Mirroring::start() {
    if (mirroring.exchange(true)) return std::nullopt;
    return Mirroring();
}

Mirroring::~Mirroring() {
    if (held_) mirroring.store(false);
}

fs::path drive_mirror_root_for(const fs::path& korvex_db, std::string_view email, std::string_view provider) {
    const fs::path base = (korvex_db.has_parent_path() ? korvex_db.parent_path() : korvex_db) / "team-drives";
    const auto domain = korvex::discover::domain_of(email);
    return connectors::mirror_root(base, domain && plain_domain(*domain) ? *domain : "work", provider);
}

std::vector<korvex::discover::Source> with_mirror_of(std::vector<korvex::discover::Source> sources,
                                                     const std::optional<std::string>& root, std::string_view provider) {
    if (!root) return sources;
    const std::string_view address = drive_address_of(provider);
    for (auto& source : sources) {
        if (source.at != address) continue;
        source.at = *root;
        source.how = korvex::discover::How::ready;
        source.seen += fmt::format("; mirrored on {} with your own access", base::device_words::this_device);
    }
    return sources;
}

std::optional<std::string> DriveMirror::team_check() {
    if (!services_.access.held) return std::nullopt;
    auto link = services_.access.held();
    if (!link || !*link) return std::nullopt;
    v0::Request::Kind ask;
    ask.set_list_team();
    const auto answer = (*link)->client->request(std::move(ask));
    if (answer && answer->team_members()) {
        if (services_.access.team) services_.access.team->set_off_team(false);
        return std::nullopt;
    }
    // Only FORBIDDEN saying "taken off" is that; an account that never had a
    // work e-mail on the service is refused as well, and keeps its drive.
    if (answer || why_not(answer.error()) != taken_off_text) return std::nullopt;
    if (drive_access(*services_.access.store)) {
        (void)services_.access.store->remove(drive_access_item);
        if (services_.access.team) services_.access.team->set_off_team(true);
    }
    return std::string(off_team_text);
}

std::expected<DriveMirrored, std::string> DriveMirror::mirror_now() {
    const auto guard = Mirroring::start();
    if (!guard) return std::unexpected(std::string(mirroring_text));
    if (auto off = team_check()) return std::unexpected(std::move(*off));
    auto renewed = work_access_for(services_.access, false);
    if (!renewed) return std::unexpected(std::move(renewed.error()));
    const std::string& provider = renewed->access.provider;
    const fs::path root = drive_mirror_root_for(services_.korvex_db_path(), renewed->access.email, provider);
    const std::string api = services_.access.registrations.api_base(provider);
    auto bearer = connectors::Bearer::for_api(api, std::move(renewed->access_token), services_.access.reach);
    if (!bearer) return std::unexpected(std::move(bearer.error()));
    std::vector<std::string> never_read;
    if (services_.access.team)
        if (const auto file = services_.access.team->in_force()) never_read = file->never_read;
    const auto filter = connectors::NeverRead::from_team_as(never_read, connectors::provider_of(provider).prefix);
    auto copied = pool_.submit([&] { return copy_of(provider)(*bearer, api, root, filter); }).wait();
    if (!copied) return std::unexpected(std::string("the copy was stopped before it ended"));
    if (!*copied) return std::unexpected(std::move(copied->error()));
    const auto& mirrored = **copied;
    if (auto added = services_.add_root(root); !added) return std::unexpected(added.error().message);
    base::log::info(log_target, "[team] {} mirrored: {} written, {} unchanged, {} held, {} failed", provider,
                    mirrored.written, mirrored.unchanged, mirrored.held, mirrored.failed.size());
    for (const auto& line : mirrored.failed) base::log::debug(log_target, "[team] not copied: {}", line);
    return DriveMirrored{.root = text_of(root),
                         .written = mirrored.written,
                         .unchanged = mirrored.unchanged,
                         .held = mirrored.held,
                         .failed = mirrored.failed.size()};
}

void DriveMirror::keep_team_drives_fresh(const base::Clock& clock, std::stop_token stop) {
    if (!clock.sleep_for(first_mirror_after, stop)) return;
    do {
        if (drive_access(*services_.access.store)) {
            if (auto run = mirror_now(); !run)
                base::log::info(log_target, "[team] the team's drives were not copied now: {}", run.error());
        }
    } while (clock.sleep_for(mirror_every, stop));
}

base::Result<void> register_drive_mirror_commands(router::Router& router, std::shared_ptr<DriveMirror> mirror) {
    return router.handle("team_drive_mirror", [mirror](const router::Args&) -> router::Answer {
        auto run = mirror->mirror_now();
        if (!run) return std::unexpected(std::move(run.error()));
        return run->to_json();
    });
}

}  // namespace velk_terminal::commands::team

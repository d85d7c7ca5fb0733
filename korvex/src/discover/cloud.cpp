#include "korvex/discover/cloud.hpp"

#include <algorithm>
#include <utility>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "velk_text/chars.hpp"

namespace korvex::discover::cloud {

namespace {

namespace fs = std::filesystem;

constexpr std::pair<std::string_view, std::string_view> cloud_storage_clients[] = {
    {"GoogleDrive", "Google Drive"}, {"OneDrive", "OneDrive"}, {"Dropbox", "Dropbox"},
    {"Box", "Box"},                  {"pCloud", "pCloud"},     {"SynologyDrive", "Synology Drive"},
};

constexpr std::pair<std::string_view, std::string_view> home_clients[] = {
    {"Dropbox", "Dropbox"},
    {"SynologyDrive", "Synology Drive"},
    {"Nutstore Files", "Nutstore"},
    {"Google Drive", "Google Drive"},
};

constexpr std::string_view cloud_storage = "Library/CloudStorage";
constexpr std::string_view icloud_drive = "Library/Mobile Documents/com~apple~CloudDocs";

bool same_ascii(std::string_view a, std::string_view b) { return base::ascii_lower(a) == base::ascii_lower(b); }

// Names of the folders in `folder` (links followed), sorted; nothing when unreadable.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return names;
    for (const auto& entry : entries) {
        std::error_code kind_error;
        if (!entry.is_directory(kind_error) || kind_error) continue;
        names.push_back(base::to_valid_utf8(entry.path().filename().native()));
    }
    std::ranges::sort(names);
    return names;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char32_t c : velk_text::to_chars(velk_text::lower_text(text))) {
        if (u_isalnum(static_cast<UChar32>(c))) {
            velk_text::append_char(word, c);
        } else if (!word.empty()) {
            words.push_back(std::exchange(word, {}));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::optional<Drive> drive_of(std::string_view folder_name) {
    const auto dash = folder_name.find('-');
    const std::string_view prefix = folder_name.substr(0, dash);
    std::optional<std::string> account;
    if (dash != std::string_view::npos) {
        std::string rest = velk_text::trim_space(folder_name.substr(dash + 1));
        if (!rest.empty()) account = std::move(rest);
    }
    const auto client = std::ranges::find_if(cloud_storage_clients, [&](const auto& row) { return same_ascii(row.first, prefix); });
    if (client == std::end(cloud_storage_clients)) return std::nullopt;
    if (account && same_ascii(*account, prefix)) account.reset();
    return Drive{.label = std::string(client->second), .account = std::move(account)};
}

bool is_teams_account(std::string_view account, std::optional<std::string_view> domain) {
    if (!domain) return false;
    if (const auto at = account.rfind('@'); at != std::string_view::npos) return is_teams(account.substr(at + 1), domain);
    const std::string_view label = domain->substr(0, domain->find('.'));
    if (label.size() <= 2) return false;
    const auto words = words_of(account);
    return std::ranges::find(words, label) != words.end();
}

std::vector<Source> drives_from(const fs::path& home, const std::vector<std::string>& cloud_storage_names,
                                const std::vector<std::string>& home_names, bool icloud,
                                std::optional<std::string_view> domain) {
    std::vector<Source> places;
    for (const auto& name : cloud_storage_names) {
        const auto drive = drive_of(name);
        if (!drive) continue;
        places.push_back(Source{
            .name = drive->account ? fmt::format("{} · {}", drive->label, *drive->account) : drive->label,
            .at = base::to_valid_utf8((home / cloud_storage / name).native()),
            .seen = fmt::format("synced to ~/Library/CloudStorage/{}", name),
            .team = drive->account && is_teams_account(*drive->account, domain),
            .how = How::ready,
            .kind = Kind::cloud_drive});
    }
    for (const auto& name : home_names) {
        const auto client = std::ranges::find_if(home_clients, [&](const auto& row) { return row.first == name; });
        if (client == std::end(home_clients)) continue;
        const bool found_already =
            std::ranges::any_of(places, [&](const Source& place) { return place.name.starts_with(client->second); });
        if (found_already) continue;
        places.push_back(Source{.name = std::string(client->second),
                                .at = base::to_valid_utf8((home / name).native()),
                                .seen = fmt::format("synced to ~/{}", name),
                                .team = false,
                                .how = How::ready,
                                .kind = Kind::cloud_drive});
    }
    if (icloud) {
        places.push_back(Source{.name = "iCloud Drive",
                                .at = base::to_valid_utf8((home / icloud_drive).native()),
                                .seen = "iCloud Drive is on",
                                .team = false,
                                .how = How::ready,
                                .kind = Kind::cloud_drive});
    }
    return places;
}

std::vector<Source> on_this_mac(const fs::path& home, std::optional<std::string_view> domain) {
    if (home.empty()) return {};
    std::error_code error;
    const bool icloud = fs::is_directory(home / icloud_drive, error);
    return drives_from(home, folder_names(home / cloud_storage), folder_names(home), icloud, domain);
}

}  // namespace korvex::discover::cloud

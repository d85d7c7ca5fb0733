#pragma once
// What the team's cloud-drive copies share: where each provider's copy lies
// under a base folder, how a cloud name becomes one safe local name, and
// which places of a copy the team file says are never read. Pure functions.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::connectors {

struct Provider {
    std::string_view id;      // "google", "microsoft", "feishu"
    std::string_view folder;  // the copy's folder name
    std::string_view prefix;  // how team-file entries inside the copy begin
};

inline constexpr Provider providers[] = {
    {"google", "Google Drive", "drive:"},
    {"microsoft", "Microsoft 365", "m365:"},
    {"feishu", "Feishu", "feishu:"},
};

// base / team folder / the provider's folder ("Google Drive" for an id not
// in the table).
std::filesystem::path mirror_root(const std::filesystem::path& base, std::string_view team_folder,
                                  std::string_view provider_id);

// The team file's never-read entries that lie inside the copies: for each
// domain and each provider in order, base / domain / folder / the entry's
// relative path.
std::vector<std::filesystem::path> never_read_in_mirrors(const std::vector<std::string>& never_read,
                                                         const std::vector<std::string>& domains,
                                                         const std::filesystem::path& base);

namespace drive {

// One path component: "/", ":", "\" and control characters become "_",
// white space is trimmed and leading dots dropped; "untitled" when nothing
// remains. Never holds a separator.
std::string safe_name(std::string_view name);

// A slash-separated cloud path as safe components; empty pieces vanish.
std::filesystem::path safe_relative_path(std::string_view cloud_path);

// What one copy must not take: relative paths inside it, and Google Drive
// folder ids from folder links.
struct NeverRead {
    std::vector<std::filesystem::path> places;
    std::vector<std::string> folders;

    // From the entries beginning with `prefix` (case-sensitive, after
    // trimming) and from Drive folder links.
    static NeverRead from_team_as(const std::vector<std::string>& never_read, std::string_view prefix);
    static NeverRead from_team(const std::vector<std::string>& never_read);
};

}  // namespace drive
}  // namespace korvex::connectors

#pragma once
// Cloud-drive folders that sync clients keep in the home folder: the
// per-account folders under "Library/CloudStorage", the older top-level
// folders some clients make ("Dropbox", "Google Drive", ...) and iCloud
// Drive. Each is a ready cloud_drive place; one whose account is the
// organisation's is marked as the team's. Missing folders give nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/discover/source.hpp"

namespace korvex::discover::cloud {

struct Drive {
    std::string label;                   // "Google Drive"
    std::optional<std::string> account;  // the text after the first "-", trimmed
    bool operator==(const Drive&) const = default;
};

// A "Library/CloudStorage" folder name: "GoogleDrive-ann@acme.com", "OneDrive-Personal".
std::optional<Drive> drive_of(std::string_view folder_name);

// An address is the team's by its domain; another account text when one of
// its words is the domain's first label (three bytes or more).
bool is_teams_account(std::string_view account, std::optional<std::string_view> domain);

// The pure part of on_this_mac: names as listed, each list sorted.
std::vector<Source> drives_from(const std::filesystem::path& home, const std::vector<std::string>& cloud_storage_names,
                                const std::vector<std::string>& home_names, bool icloud,
                                std::optional<std::string_view> domain);

std::vector<Source> on_this_mac(const std::filesystem::path& home, std::optional<std::string_view> domain);

}  // namespace korvex::discover::cloud

#pragma once
// Paths the scanner passes over for what they are, whatever the person's
// rules say, each with its reason in plain words:
//  - a name that is not valid UTF-8: the catalogue keeps paths as text, and
//    the text form of such a name may be another file's real name;
//  - a link whose target, every link in the chain followed, is missing or
//    lies outside every watched folder: reading it would carry a file from
//    elsewhere, a system one perhaps, into the catalogue.
// Kept process-wide in memory, as `refused` keeps the refused folders, and
// keyed by the path's exact bytes, so no shown form stands for another path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::scanner::skipped {

inline constexpr std::string_view name_not_utf8 = "the file's name is not valid UTF-8";
inline constexpr std::string_view link_leads_outside = "the link leads outside the watched folders";
inline constexpr std::string_view link_leads_nowhere = "the link leads nowhere";

struct Skip {
    std::filesystem::path path;
    std::string reason;
    bool operator==(const Skip&) const = default;
};

// Why the path must not be read, none when it may be. Only the path's last
// step is looked at for a link: the walk enters no folder link. Ask again
// right before every read, since a link can be turned elsewhere at any time.
std::optional<std::string_view> reason_for(const std::filesystem::path& path);
// As reason_for, for a path seen a moment ago not to be a link: no stat.
std::optional<std::string_view> reason_for_unlinked(const std::filesystem::path& path);

// Remembers the path with its reason, logged when it is new.
void note(const std::filesystem::path& path, std::string_view reason);
// The path is gone, or read after all.
void forget(const std::filesystem::path& path);
// Sorted component by component.
std::vector<Skip> list();

}  // namespace korvex::scanner::skipped

#pragma once
// The folders the scanner reads (its roots, the volumes it follows, the home
// folder whose rest it reads), kept process-wide in memory so that the
// cataloguer and the extractor can tell whether a link leads out of them.
// The scanner service holds each folder while it reads it; a folder held
// twice stays until both holds are gone.
//
// A folder is matched in the form it was given and in its real form (links
// resolved), so a root given through a link still holds the files below it.

#include <filesystem>
#include <optional>

namespace korvex::scanner::watched {

// Keeps one folder in the list for as long as it lives.
class Hold {
public:
    explicit Hold(std::filesystem::path folder);
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::optional<std::filesystem::path> folder_;  // none once moved from
};

// Whether one of the held folders is `real` or a leading part of it, whole
// components compared. `real` is taken as it is: resolve its links first.
bool holds(const std::filesystem::path& real);

}  // namespace korvex::scanner::watched

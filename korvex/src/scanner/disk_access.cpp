/*
 * Judges access to guarded folders under `home` by trying to list three of them, where one success
 * settles it as true and false needs a permission refusal with no success.
 */
#include "korvex/scanner/disk_access.hpp"

#include <array>
#include <string_view>
#include <system_error>

namespace korvex::scanner::access {

bool full_disk_access(const std::filesystem::path& home) {
    constexpr std::array<std::string_view, 3> guarded = {"Library/Safari", "Library/Mail", "Library/Messages"};
    bool refused = false;
    for (const auto folder : guarded) {
        std::error_code error;
        std::filesystem::directory_iterator listing(home / folder, error);
        if (!error) return true;
        refused = refused || error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
    }
    // If all three are merely missing, nothing was refused and the answer is true.
    return !refused;
}

}  // namespace korvex::scanner::access

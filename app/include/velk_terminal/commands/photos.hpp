#pragma once
// The photos view's library commands: whether the system Photos library may
// be read (this machine has none, so the answer is "unavailable"), asking
// for it, and the folder the organised copies go to by default.

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "velk_terminal/paths.hpp"
#include "velk_terminal/router.hpp"

namespace velk_terminal::commands::photos {

struct Services {
    std::function<std::optional<std::filesystem::path>()> pictures_dir = paths::pictures_dir;
    std::function<std::filesystem::path()> korvex_db_path{};
};

// `folder` joined with "Velk".
std::filesystem::path library_default(const std::filesystem::path& folder);

// Installs photos_library_access (the authorisation word, "empty" when the
// library may be read but offers nothing), photos_library_allow (asks, then
// records the library's photos; a scan that fails is logged and "empty") and
// photos_library_default (<Pictures>/Velk, or "This Mac has no Pictures
// folder.").
base::Result<void> register_photos_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::photos

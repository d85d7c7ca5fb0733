#pragma once
// The application's side of the shell's asset scheme: the one scope the
// photo and media commands admit files to for the life of the process, and
// the route that serves it, sized pictures made by a korvex-reader process.

#include <filesystem>

#include "base/runtime.hpp"
#include "platform/asset_scope.hpp"
#include "platform/shell.hpp"

namespace velk_terminal::asset_route {

platform::asset_scope::Scope& scope();

// Thumbnails from one reader process, started at the first ask and started
// again after it fails on a file.
platform::asset_scope::Thumbnailer reader_thumbnails(std::filesystem::path reader_program);

// Serves scope() on the shell's asset scheme; each request is answered on `pool`.
void install(platform::shell::Shell& shell, base::TaskPool& pool, platform::asset_scope::Thumbnailer thumbnails);

}  // namespace velk_terminal::asset_route

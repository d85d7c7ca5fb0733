#pragma once
// Media: recordings, songs, saved pages and the content engine's streams,
// and the two schemes that bring files and streams to the page.

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "platform/desktop_shell.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::startup {

// The asset scheme (files the scope admits, pictures' previews from the
// reader) and the stream scheme.
void install_media_schemes(platform::shell::Shell& shell, base::TaskPool& runtime);

struct CommandContext;
// Recordings and songs reach the page through the asset scope.
base::Result<void> media_area(router::Router& routes, const CommandContext& c);

}  // namespace velk_terminal::startup

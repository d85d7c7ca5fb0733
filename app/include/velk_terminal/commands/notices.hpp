#pragma once
// third_party_notices: the text of THIRD_PARTY_NOTICES.txt, which the build
// assembles from the licences of what the program links and embeds and puts
// beside it ("resources/" in the build folder, "../share/velk/" installed).
// Read on every call, never written.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::notices {

inline constexpr std::size_t max_notices_bytes = std::size_t{32} << 20;

// The notices beside the program in `program_folder`; the read error, or a
// refusal of text that is not UTF-8.
base::Result<std::string> third_party_notices(const std::filesystem::path& program_folder);

// `program_folder` gives the running program's folder; none when unknown.
base::Result<void> register_notices_commands(router::Router& router,
                                             std::function<std::optional<std::filesystem::path>()> program_folder);

}  // namespace velk_terminal::commands::notices

#pragma once
// The chat export's two commands: velk_chat_export_place proposes a free
// zip name in the Downloads folder, and velk_chat_export {to} writes every
// chat of the signed-in account into the zip at `to` (".zip" added when it
// lacks it), telling the page each step as "velk-chat-export" {stage, done,
// of} and answering {path, bytes, chats, messages, media, media_missing}.
// Nothing at the chosen path is ever replaced.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/device_words.hpp"
#include "base/error.hpp"
#include "morva/export_/run.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::velk_chat {

inline constexpr std::string_view export_event = "velk-chat-export";
inline const std::string no_downloads_folder_text =
    std::string(base::device_words::this_device_title) + " has no Downloads folder.";

// The event payload of one step, and the command's answer.
nlohmann::ordered_json step_json(const morva::export_::run::Progress& progress);
nlohmann::ordered_json done_json(const morva::export_::run::Done& done);

struct ExportServices {
    team::HeldLink held;
    // None when the person has no Downloads folder.
    std::function<std::optional<std::filesystem::path>()> downloads;
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
};

// Installs velk_chat_export_place and velk_chat_export.
base::Result<void> register_export_commands(router::Router& router, ExportServices services);

}  // namespace velk_terminal::commands::velk_chat

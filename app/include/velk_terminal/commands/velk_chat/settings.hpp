#pragma once
// How the messaging client is set up in this application: which service hosts
// it connects to, how it names itself in every Hello, how a phone number is
// shown while it is being signed in, and the interface command that sets the
// language of the chat words.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "morva/v0/frame.morva.hpp"
#include "velk_terminal/core/router.hpp"
#include "velk_terminal/velk_chat/chats/words.hpp"

namespace velk_terminal::commands::velk_chat::settings {

// The service this build connects to when VELK_MORVA_HOSTS is not set; blank
// here, so such a build uses the local development hosts.
inline constexpr std::string_view built_in_endpoint = "";

// The hosts from `variable` (VELK_MORVA_HOSTS's value) when it is set, valid
// UTF-8 and not blank, handed to hosts::hosts untrimmed; else the built-in
// endpoint, or the development hosts while that is blank. A malformed list is
// an error and never falls back.
std::expected<std::vector<std::string>, std::string> morva_hosts(std::optional<std::string> variable);
// The same with VELK_MORVA_HOSTS read now; nothing is cached.
std::expected<std::vector<std::string>, std::string> morva_hosts();

// This application as every Hello names it.
morva::proto::v0::ClientInfo client_info();

// A phone number shown without giving it away, counted in characters:
// "+86…78 (13 digits)" for "8613912345678"; "+… (4 digits)" for four or fewer.
std::string masked(std::string_view number);

// Unix milliseconds now; 0 before 1970.
std::int64_t now_ms();

// The page's language for a read that carries {lang} (as velk_chat_language
// takes it); nothing to change when it carries none.
std::optional<velk_terminal::velk_chat::chats::words::Language> page_language(const router::Args& args);

// Installs velk_chat_language: {lang} starting with "zh" is Chinese, with "ja"
// Japanese, anything else English; answers null.
base::Result<void> register_settings_commands(router::Router& router);

}  // namespace velk_terminal::commands::velk_chat::settings

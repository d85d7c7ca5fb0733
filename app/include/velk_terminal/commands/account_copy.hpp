#pragma once
// velk_account_copy {folder?}: everything the messaging service holds for
// the account, section by section, with the newest page of every chat's
// messages, written as one JSON file into `folder` when given, else the
// person's Downloads folder; answers its path.
//
// The file is one object, keys in byte order, two-space indented: "schema",
// "made_at" (local RFC 3339 with its offset), one key per section the service
// lists (all its pages' rows), and "messages". A section named like one of
// those keys takes its place, except that "messages" are always the rows of
// the chats. Nothing is written unless the whole copy was read, and a file
// already there is never replaced.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/device_words.hpp"
#include "morva/client/client.hpp"
#include "morva/v0/entry.morva.hpp"
#include "velk_terminal/commands/team/in_force.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::account_copy {

inline constexpr std::string_view schema = "velk-account/1";
// Pages read of one section at most; a service that never ends a section is cut there.
inline constexpr int most_pages = 10'000;
inline const std::string no_downloads_text =
    std::string(base::device_words::this_device_title) + " has no Downloads folder.";

// Where a command that saves a file writes it: the folder the page gave,
// which must be a whole path to a folder that exists, else the Downloads
// folder as the platform names it; without either, the refusal naming the
// Downloads folder (the page then asks for a folder).
std::expected<std::filesystem::path, std::string> destination(
    const std::optional<std::string>& given, const std::function<std::optional<std::filesystem::path>()>& downloads);

// "2026-12-27T18:03:04.25+01:00": local time, the fraction only as long as needed.
std::string local_rfc3339(std::chrono::system_clock::time_point at);
// "2026-12-27": the local date of `at`.
std::string local_date(std::chrono::system_clock::time_point at);

// The first path of "Velk account copy {date}.json", "... ({n}).json" for n
// from 2 upward, at which nothing is (a dangling link counts as something).
std::filesystem::path place(const std::filesystem::path& folder, std::string_view date);

// One message as the copy keeps it, keys in byte order.
nlohmann::json message_row(std::string_view chat_id, const morva::proto::v0::Entry& entry);

// The whole copy read over `client`; a failure names what could not be read.
std::expected<nlohmann::json, std::string> read_copy(const morva::client::Client& client, std::string made_at);

// The copy's file text.
std::string pretty(const nlohmann::json& copy);

// Writes `text` as a new file named by `place` in `folder` and answers its
// path: written under a temporary name first (created exclusively, never
// through a link), then linked to the free name, moving on to the next
// number when that name was taken meanwhile. A failure leaves neither file.
std::expected<std::filesystem::path, std::string> write_new(const std::filesystem::path& folder, std::string_view date,
                                                            std::string_view text);

struct Services {
    team::HeldLink held;
    // None when the person has no Downloads folder.
    std::function<std::optional<std::filesystem::path>()> downloads;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Installs velk_account_copy.
base::Result<void> register_account_copy_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::account_copy

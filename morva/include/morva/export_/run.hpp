#pragma once
// One chat export from start to finish: the account's chats, their history
// and media fetched through the messaging client, written by the archive
// writer into a hidden work folder beside the target, packed into a part
// file and moved to the target without replacing anything.
//
// Memory stays near one history page and one medium: history is read newest
// first in pages of 200 that are kept on disk (length-delimited entries) and
// replayed oldest first; each distinct medium is downloaded once per export
// and written out before the next. Requests go one at a time. The call
// blocks its thread; the work folder is gone when it returns, whatever the
// outcome, and so is the part file unless a broken copy had to keep it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "morva/client/client.hpp"
#include "morva/export_/placement.hpp"
#include "morva/v0/entry.morva.hpp"

namespace morva::export_::run {

inline constexpr std::uint32_t page_size = 200;

// Stages in the order a chat passes them: "chat" (its place from 1, of the
// chat count), "read" (messages fetched so far for the chat, 0), "fetched"
// (a medium's place from 1, of the chat's media), then once "zipping" (0, 0).
struct Progress {
    std::string_view stage;
    std::uint64_t done = 0;
    std::uint64_t of = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

struct Done {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    std::uint64_t chats = 0;
    std::uint64_t messages = 0;
    std::uint64_t media = 0;
    std::uint64_t media_missing = 0;
};

// Display names for one export: each account is asked for at most once.
class Names {
public:
    // The names of those of `ids` that have a profile; ids not asked before
    // are asked in byte order (the client batches them by 100).
    base::Result<std::map<std::string, std::string>> of(const client::Client& client, const std::set<std::string>& ids);

private:
    std::map<std::string, std::string> known_;
    std::set<std::string> asked_;
};

// The accounts a message names: its sender, and for a group notice the
// accounts the notice names.
std::vector<std::string> people(const proto::v0::Entry& entry);

struct Options {
    std::filesystem::path target;         // after placement::zip_named
    std::optional<std::string> chosen{};  // one chat id; none for the whole account
    std::int32_t offset_minutes = 0;
    std::function<void(const Progress&)> progress = [](const Progress&) {};
    const placement::Seams* seams = &placement::system_calls();
};

// The export, or the first failure's text: the client's display text, the
// archive's or the placement's, "the server answered a page of history with
// {answer}", "a message could not be kept: …", "a kept message could not be
// read back: …".
base::Result<Done> export_chats(const client::Client& client, const Options& options);

}  // namespace morva::export_::run

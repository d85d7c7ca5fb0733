#pragma once
// What the person's other devices and the paired devices bring this computer
// over the live link, worked as jobs one at a time by the lander: a picture
// or file dropped into the devices chat lands under Pictures or Documents in
// a folder named after the sender; a plain line of the devices chat shows as
// a notification while no window has focus; a machine line of a paired
// device is answered (its facts kept, its hits shown, this computer's facts,
// a search of its index or one of its own files sent back).
//
// Only paired devices are served, requests only in a one-to-one chat, and a
// file leaves only when it is a regular file of this device's own catalogue
// whose reading finished and found no secret; the bytes sent are those read
// from the one descriptor the check opened. Failures end one job and are
// logged; nothing is retried but a landing that failed, when the same
// message comes again, and a landing a stop or a crash cut short: each chat
// files land from keeps in velk.db the newest message that landed from it,
// and when the lander starts it reads the chat on from there and lands what
// did not.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/extractor/reader_pool.hpp"
#include "morva/client/event.hpp"
#include "morva/client/media.hpp"
#include "platform/notifications.hpp"
#include "velk_terminal/commands/files/search.hpp"
#include "velk_terminal/velk_chat/chats/files.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"

namespace korvex::search::service {
class SearchService;
}

namespace velk_terminal::velk_chat::account_link::live {
struct Held;
}

namespace velk_terminal::velk_chat::devices_chat::landing {

inline constexpr std::string_view landed_event = "velk-chat-landed";
inline constexpr std::string_view hits_event = "velk-device-hits";
inline constexpr std::string_view another_device = "Another device";
inline constexpr std::size_t search_limit = 8;
inline constexpr std::size_t longest_folder_bytes = 255;

// A message with a picture or file, from the person's own devices or from a paired device.
struct Arrival {
    std::string chat_id;
    std::uint64_t seq = 0;
    std::string from_account;
    std::string from_device;
    std::string to_device;  // empty: every device
    morva::client::media::Attachment attachment;
    bool operator==(const Arrival&) const = default;
};

// A line of the person's own devices that a notification may show.
struct Told {
    std::string chat_id;
    std::string from_device;
    std::string to_device;
    std::string line;
    bool operator==(const Told&) const = default;
};

using Job = std::variant<Arrival, Told, facts::Want>;

// A newly arrived, not redacted message with a picture or file, of any
// account but as sent by this device; the lander decides whose counts.
std::optional<Arrival> lands(const morva::client::Event& event, std::string_view own_account);
// A newly arrived, not redacted message of `own_account`: a text trimmed
// (none when blank or a machine line as received), "Photo" for a picture, a
// file's name; nothing for any other body.
std::optional<Told> line_of(const morva::client::Event& event, std::string_view own_account);
// Every job of one event, in the order they are worked: landing, telling, answering.
std::vector<Job> jobs_of(const morva::client::Event& event, std::string_view own_account);

// The process's memory of the arrivals taken care of (landed, or found not
// for this computer), so a message queued again is not landed twice.
bool landed_before(std::string_view chat_id, std::uint64_t seq);
void remember_landed(std::string_view chat_id, std::uint64_t seq);

// Each chat's mark in velk.db: the newest message whose file landed here,
// or that was the chat's newest when the lander first read it; none for a
// chat never read. A mark only grows.
base::Result<std::optional<std::uint64_t>> landed_mark(base::sqlite::Connection& app_db, std::string_view chat_id);
base::Result<void> mark_landed(base::sqlite::Connection& app_db, std::string_view chat_id, std::uint64_t seq);

// The sender's name as a folder: no hidden marks (velk_text), "/", ":" or "\",
// trimmed, no leading dots, trimmed again, at most 255 bytes of whole
// characters; "Velk" when nothing is left.
std::string folder_name(std::string_view device_name);
// Pictures for a MIME type starting with exactly "image/", else Documents,
// with the sender's folder; without the folder it needs, the refusal naming
// that one.
std::expected<std::filesystem::path, std::string> landing_dir(std::string_view mime, std::string_view device_name,
                                                              const std::optional<std::filesystem::path>& pictures,
                                                              const std::optional<std::filesystem::path>& documents);

// This computer's search results as they leave it: the certain ones, at most
// 8, shown by their place (an archive member by its archive), snippets
// without the bold markers and with identifiers masked.
std::vector<facts::Hit> told(const std::vector<commands::files::SharedFileSearchResult>& results,
                             const std::filesystem::path& home);

// The own-file check's answers.
struct Sendable {
    std::string path;               // as asked
    chats::files::FileToSend file;  // read from the descriptor the check opened
};
struct NotIndexed {};
struct HoldsSecret {};  // found a secret, or its reading has not finished or failed
using Own = std::variant<Sendable, NotIndexed, HoldsSecret>;

// Whether `path` may leave this computer: a row of `device_id` in korvex.db,
// read to its end without a secret, opened once without following a link (an
// archive member through its copy in `opened`), a regular file. A link, a
// folder or anything else that is not a regular file is NotIndexed.
std::expected<Own, std::string> own_file_in(base::sqlite::Connection& korvex, std::string_view path,
                                            const std::filesystem::path& opened, std::string_view device_id);

using OpenDb = std::function<base::Result<base::sqlite::Connection>()>;

// What the lander reaches the application through.
struct Services {
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    std::function<std::shared_ptr<korvex::search::service::SearchService>()> search;
    commands::files::MailTitles mail{};
    OpenDb open_app_db;
    OpenDb open_korvex_db_ro;
    std::function<std::string()> device_id;  // this device's catalogue id
    std::filesystem::path opened_dir;        // where archive members are copied to be opened
    // Makes previews of pictures sent; none when no reader can be started.
    std::function<korvex::extractor::reader_pool::ReaderPool*()> readers;
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<std::optional<std::filesystem::path>()> pictures_dir;
    std::function<std::optional<std::filesystem::path>()> documents_dir;
    std::shared_ptr<platform::notifications::Notifier> notifier;
    std::function<bool()> any_window_focused;  // a focus that cannot be read is none
    std::function<std::int64_t()> now_ms;
};

// One job's steps, each to its end.
std::expected<void, std::string> answer(const Services& services, const account_link::live::Held& link,
                                        const facts::Want& want);
// Lands the arrival or finds it not for this computer (both remembered, a
// landing in its chat's mark once the file has its name).
std::expected<void, std::string> land_now(const Services& services, const account_link::live::Held& link,
                                          const Arrival& arrival);
// For the chats files land from (the devices chat, each paired device's):
// lands, oldest first, every arrival past the chat's mark that this process
// has not taken care of, which is what came, or was cut short, while this
// computer was not listening; a chat without a mark gets its newest message
// as its mark. A landing that fails is logged and the next is tried.
std::expected<void, std::string> catch_up(const Services& services, const account_link::live::Held& link);
std::expected<void, std::string> tell(const Services& services, const account_link::live::Held& link, const Told& line);

// Catches up, then works the jobs one at a time until the channel is closed
// and empty, a stop is asked, or the link is gone when a job is taken (that
// job is dropped).
void run_lander(const Services& services, std::weak_ptr<account_link::live::Held> link, base::Receiver<Job> jobs,
                std::stop_token stop);

}  // namespace velk_terminal::velk_chat::devices_chat::landing

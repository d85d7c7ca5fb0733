#include "velk_terminal/commands/account_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "morva/v0/request.morva.hpp"
#include "morva/v0/response.morva.hpp"
#include "velk_terminal/velk_chat/chats/chats.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace velk_terminal::commands::account_copy {
namespace {

namespace fs = std::filesystem;
namespace v0 = morva::proto::v0;
using router::Answer;
using router::Args;

// Tries after a name was taken between the look and the link, before giving up.
constexpr int most_tries = 100;

std::tm local_tm(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// The service's refusal in its own words; the client's own failures as it words them.
std::string error_text(const morva::client::Error& error) {
    if (const auto* status = error.service_status()) return status->message;
    return error.display();
}

std::expected<v0::AccountCopy, std::string> page(const morva::client::Client& client, const std::string& section,
                                                 const std::string& after) {
    v0::Request::Kind ask;
    ask.set_export_account(v0::ExportAccount{.section = section, .after = after});
    auto answered = client.request(std::move(ask));
    if (!answered) return std::unexpected(error_text(answered.error()));
    if (const auto* copy = answered->account_copy()) return *copy;
    if (const auto* status = answered->error()) return std::unexpected(status->message);
    return std::unexpected("unexpected answer: " + v0::debug_string(*answered));
}

std::expected<nlohmann::json, std::string> section_rows(const morva::client::Client& client,
                                                        const std::string& section) {
    auto rows = nlohmann::json::array();
    std::string after;
    for (int pages = 0; pages < most_pages; ++pages) {
        auto got = page(client, section, after);
        if (!got) return std::unexpected(std::move(got.error()));
        if (!got->json.empty()) {
            auto read = base::parse_json(got->json);
            if (!read) return std::unexpected(fmt::format("{}: {}", section, read.error().message));
            if (!read->is_array()) return std::unexpected(fmt::format("{}: a page is not a list", section));
            for (auto& row : *read) rows.push_back(std::move(row));
        }
        if (got->next.empty()) break;
        after = std::move(got->next);
    }
    return rows;
}

std::expected<nlohmann::json, std::string> message_rows(const morva::client::Client& client) {
    auto chats = client.chats();
    if (!chats) return std::unexpected(error_text(chats.error()));
    auto rows = nlohmann::json::array();
    for (const auto& chat : *chats) {
        auto entries = velk_terminal::velk_chat::chats::messages::entries(client, chat.chat_id, 0);
        if (!entries) return std::unexpected(std::move(entries.error().message));
        std::ranges::stable_sort(*entries, {}, &v0::Entry::seq);
        for (const auto& entry : *entries) rows.push_back(message_row(chat.chat_id, entry));
    }
    return rows;
}

std::string_view kind_of(const v0::Entry& entry) {
    if (entry.redacted) return "deleted";
    if (!entry.body) return "";
    const auto& kind = entry.body->kind;
    if (kind.text()) return "text";
    if (kind.notice()) return "notice";
    if (kind.media()) return "media";
    if (kind.file()) return "file";
    if (kind.location()) return "location";
    if (kind.approval() || kind.approval_decision()) return "other";
    return "";
}

std::string error_of(int error) { return std::error_code(error, std::generic_category()).message(); }

// A hidden file in `folder` that only this call made, holding `text`.
std::expected<fs::path, std::string> written_aside(const fs::path& folder, std::string_view text) {
    const fs::path aside = folder / (".velk-account-copy-" + base::uuid_v4() + ".part");
    base::UniqueFd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("{}: {}", folder.string(), error_of(errno)));
    base::TempFileGuard guard(aside);
    if (!base::write_all(fd.get(), text) || ::fsync(fd.get()) != 0)
        return std::unexpected(fmt::format("{}: {}", aside.string(), error_of(errno)));
    guard.keep();
    return aside;
}

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    Answer copy(const Args& args) {
        router::ArgReader read(args);
        const auto given = read.optional<std::string>("folder");
        if (read.failed()) return read.error();
        auto link = services_.held();
        if (!link) return std::unexpected(std::move(link.error()));
        // Said before the copy is read, so the page can ask for a folder at once.
        const auto folder = destination(given, services_.downloads);
        std::error_code error;
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (!fs::is_directory(*folder, error)) return std::unexpected(no_downloads_text);
        const auto began = services_.now();
        auto made = read_copy(*(*link)->client, local_rfc3339(began));
        if (!made) return std::unexpected(std::move(made.error()));
        auto written = write_new(*folder, local_date(began), pretty(*made));
        if (!written) return std::unexpected(std::move(written.error()));
        return written->string();
    }

private:
    Services services_;
};

}  // namespace

std::expected<fs::path, std::string> destination(const std::optional<std::string>& given,
                                                const std::function<std::optional<fs::path>()>& downloads) {
    std::error_code error;
    if (given) {
        const fs::path folder(*given);
        // The core's working folder means nothing to the person: only a whole path.
        if (!folder.is_absolute()) return std::unexpected(fmt::format("{} is not a whole path.", *given));
        if (!fs::is_directory(folder, error)) return std::unexpected(fmt::format("{} is not a folder.", *given));
        return folder;
    }
    const auto folder = downloads ? downloads() : std::nullopt;
    if (!folder) return std::unexpected(no_downloads_text);
    return *folder;
}

std::string local_rfc3339(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const std::tm local = local_tm(at);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count();
    if (nanos > 0) {
        std::string fraction = fmt::format("{:09}", nanos);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    const long offset_min = local.tm_gmtoff / 60;
    const long away = offset_min < 0 ? -offset_min : offset_min;
    return text + fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', away / 60, away % 60);
}

std::string local_date(std::chrono::system_clock::time_point at) {
    const std::tm local = local_tm(at);
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

fs::path place(const fs::path& folder, std::string_view date) {
    fs::path path = folder / fmt::format("Velk account copy {}.json", date);
    // A name that cannot be looked at is answered as it is: writing there then says why.
    const auto taken = [](const fs::path& at) {
        std::error_code error;
        const auto type = fs::symlink_status(at, error).type();
        return type != fs::file_type::not_found && type != fs::file_type::none;
    };
    for (int n = 2; taken(path); ++n) path = folder / fmt::format("Velk account copy {} ({}).json", date, n);
    return path;
}

nlohmann::json message_row(std::string_view chat_id, const v0::Entry& entry) {
    const auto kind = kind_of(entry);
    nlohmann::json row{{"at_ms", entry.created_at_ms},
                       {"chat_id", std::string(chat_id)},
                       {"from", entry.producer_account_id},
                       {"kind", std::string(kind)},
                       {"seq", std::to_string(entry.seq)}};
    if (entry.redacted) return row;
    if (entry.body) {
        if (const auto* text = entry.body->kind.text()) {
            row["text"] = text->text;
            return row;
        }
        if (const auto* file = entry.body->kind.file()) row["file"] = {{"bytes", file->bytes}, {"name", file->name}};
    }
    if (auto words = velk_terminal::velk_chat::chats::chats::preview(entry, "", {}); !words.empty())
        row["words"] = std::move(words);
    return row;
}

std::expected<nlohmann::json, std::string> read_copy(const morva::client::Client& client, std::string made_at) {
    auto listed = page(client, "", "");
    if (!listed) return std::unexpected(std::move(listed.error()));
    nlohmann::json copy{{"schema", std::string(schema)}, {"made_at", std::move(made_at)}};
    for (const auto& section : listed->sections) {
        auto rows = section_rows(client, section);
        if (!rows) return std::unexpected(std::move(rows.error()));
        copy[section] = std::move(*rows);
    }
    auto messages = message_rows(client);
    if (!messages) return std::unexpected(std::move(messages.error()));
    copy["messages"] = std::move(*messages);
    return copy;
}

std::string pretty(const nlohmann::json& copy) {
    // Text the service sent that is not UTF-8 is kept readable rather than failing the whole copy.
    return copy.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<fs::path, std::string> write_new(const fs::path& folder, std::string_view date, std::string_view text) {
    auto aside = written_aside(folder, text);
    if (!aside) return std::unexpected(std::move(aside.error()));
    base::TempFileGuard guard(*aside);
    for (int tries = 0; tries < most_tries; ++tries) {
        const fs::path target = place(folder, date);
        // A link never replaces what is at its name, a planted link included.
        if (::link(aside->c_str(), target.c_str()) == 0) return target;
        if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", target.string(), error_of(errno)));
    }
    return std::unexpected(fmt::format("{}: {}", folder.string(), error_of(EEXIST)));
}

base::Result<void> register_account_copy_commands(router::Router& router, Services services) {
    return router.handle("velk_account_copy", [commands = std::make_shared<Commands>(std::move(services))](
                                                  const Args& args) { return commands->copy(args); });
}

}  // namespace velk_terminal::commands::account_copy

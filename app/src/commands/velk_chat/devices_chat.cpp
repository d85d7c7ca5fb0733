/*
 * Serves the chat shared by an account's devices, along with requests sent to the chats of single
 * paired devices. Commands on the shared chat go through on_known, which first gets the held link
 * and then looks up the chat id and device names. Search and fetch instead take their chat ids
 * from the paired devices in the app database and send request texts there. The seen mark is kept
 * per account and needs no link. Slower database checks run on a pool that the command waits for.
 */
#include "velk_terminal/commands/velk_chat/devices_chat.hpp"

#include "base/log.hpp"
#include "velk_terminal/commands/velk_chat/device_steps.hpp"
#include "velk_terminal/commands/velk_chat/signin.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/files.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"
#include "velk_terminal/velk_chat/devices_chat/device_chat.hpp"
#include "velk_terminal/velk_chat/devices_chat/facts.hpp"
#include "velk_terminal/velk_chat/devices_chat/known_devices.hpp"
#include "velk_terminal/velk_chat/devices_chat/landing.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace device_chat = velk_terminal::velk_chat::devices_chat::device_chat;
namespace facts = velk_terminal::velk_chat::devices_chat::facts;
namespace files = velk_terminal::velk_chat::chats::files;
namespace kept = velk_terminal::velk_chat::account_link::kept;
namespace known_devices = velk_terminal::velk_chat::devices_chat::known_devices;
namespace landing = velk_terminal::velk_chat::devices_chat::landing;
namespace chat_messages = velk_terminal::velk_chat::chats::messages;
namespace words = velk_terminal::velk_chat::chats::words;
using known_devices::Known;
using router::Answer;
using router::ArgReader;
using router::Args;
using Json = nlohmann::ordered_json;

// A kept seen number counts only as a whole number from 0 up.
std::uint64_t seen_number(const std::optional<nlohmann::json>& value) {
    // An absent value, -3, 2.5 and the text "7" all give 0, while 12 gives 12. Since 0 is the
    // lowest mark, a damaged value is replaced by the next real one.
    if (!value) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // A JSON number made from a signed integer is held as signed even when it is positive, so the
    // unsigned test above does not catch it.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return 0;
}

class Commands {
public:
    explicit Commands(DevicesChatServices services) : services_(std::move(services)) {}

    Answer chat(const Args&) {
        return on_known([](const live::Held&, const Known& known) -> Answer { return known.chat_id; });
    }

    Answer history(const Args& args) {
        ArgReader read(args);
        // An absent `since` and an explicit 0 mean the same here: the newest page.
        const auto since = read.optional<std::uint64_t>("since").value_or(0);
        if (read.failed()) return read.error();
        return on_known([&](const live::Held& link, const Known& known) -> Answer {
            auto entries = chat_messages::entries(*link.client, known.chat_id, since);
            if (!entries) return std::unexpected(std::move(entries.error().message));
            // Read once, so the lines and the time of keeping go by the same moment.
            const auto now = services_.now_ms();
            // The entries are used three times, for the lines, for sorting out which device each
            // came from and for the devices added to the JSON. They must therefore not be moved
            // away in between.
            auto lines = device_chat::by_device(chat_messages::lines(*entries, link.principal_id, {}, false, now),
                                                *entries, known.this_device, known.names, words::language());
            Json shown = device_chat::with_devices(std::move(lines), *entries);
            // Only the newest page stands for the whole chat.
            if (since == 0) keep(services_.open_app_db, now, link.principal_id, devices_chat_key, shown);
            return shown;
        });
    }

    Answer send(const Args& args) {
        ArgReader read(args);
        const auto device_id = read.required<std::string>("deviceId");
        const auto text = read.required<std::string>("text");
        const auto client_msg_id = read.optional<std::string>("clientMsgId");
        if (read.failed()) return read.error();
        return on_known([&](const live::Held& link, const Known& known) -> Answer {
            // The text is checked before the device is worked into it. `body` is what the chat
            // receives; `checked` stays whole for the line answered below, which shows the text
            // without that addressing.
            auto checked = chat_messages::checked(text);
            if (!checked) return std::unexpected(std::move(checked.error().message));
            auto body = device_chat::text_for(device_id, *checked);
            // An empty `clientMsgId` is treated like a missing one, and send() is used without an
            // id from the caller. Only a non-empty id goes out through send_as.
            auto sending = client_msg_id && !client_msg_id->empty()
                               ? link.client->send_as(known.chat_id, std::move(body), *client_msg_id)
                               : link.client->send(known.chat_id, std::move(body));
            // The line below needs the sequence number and time the send returns, so the command
            // waits here.
            auto sent = sending.wait();
            if (!sent) return std::unexpected(sent.error().display());
            // The line is put together from the send's result and the checked text, which spares
            // the caller a history request just to show its own message.
            chat_messages::Line line;
            line.seq = sent->seq;
            line.at_ms = sent->created_at_ms;
            line.mine = true;
            line.text = std::move(*checked);
            line.can_delete = true;
            line.can_react = true;
            return Json(line);
        });
    }

    Answer send_file(const Args& args) {
        ArgReader read(args);
        const auto device_id = read.required<std::string>("deviceId");
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        return on_known([&](const live::Held& link, const Known& known) -> Answer {
            // The readers are looked up only once the link and the known devices are there, so a
            // missing link is the error reported first.
            auto* readers = services_.readers();
            if (readers == nullptr) return std::unexpected(std::string(no_readers_text));
            return sent(files::send(*link.client, *readers, known.chat_id, path, device_id));
        });
    }

    Answer send_known(const Args& args) {
        ArgReader read(args);
        const auto device_id = read.required<std::string>("deviceId");
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        // Decides from the path whether the file may be sent: it comes back as holding a secret,
        // as not indexed, or as sendable with its contents. This happens before the link is
        // needed, so a refused file never reaches the network.
        auto own = on_pool<landing::Own>(pool_, [&]() -> std::expected<landing::Own, std::string> {
            auto db = services_.open_korvex_db_ro();
            if (!db) return std::unexpected(std::move(db.error().message));
            return landing::own_file_in(*db, path, services_.opened_dir, services_.device_id());
        });
        if (!own) return std::unexpected(std::move(own.error()));
        // Both refusals must come before the std::get below, which throws if the variant holds
        // anything but Sendable.
        if (std::holds_alternative<landing::HoldsSecret>(*own)) return std::unexpected(std::string(holds_secret_text));
        if (std::holds_alternative<landing::NotIndexed>(*own)) return std::unexpected(std::string(not_indexed_text));
        // The bytes the check read from the one descriptor it opened.
        auto file = std::move(std::get<landing::Sendable>(*own).file);
        // `file` is moved out inside the body, which works because on_known runs its body at most
        // once.
        return on_known([&](const live::Held& link, const Known& known) -> Answer {
            auto* readers = services_.readers();
            if (readers == nullptr) return std::unexpected(std::string(no_readers_text));
            return sent(files::send(*link.client, *readers, known.chat_id, std::move(file), device_id));
        });
    }

    Answer search(const Args& args) {
        const auto query = args.required<std::string>("query");
        if (!query) return std::unexpected(query.error());
        const std::string asked = velk_text::trim_space(*query);
        // A query of nothing but spaces answers 0 devices reached, before the link or the database
        // is touched.
        if (asked.empty()) return 0;
        auto link = services_.holder->held();
        // Having no link is answered as 0 and not as an error, unlike in fetch: no device could be
        // asked.
        if (!link) return 0;
        auto devices =
            on_pool<std::vector<paired::Device>>(pool_, [&] { return listed_devices(services_.open_app_db); });
        if (!devices) return std::unexpected(std::move(devices.error()));
        int reached = 0;
        for (const auto& device : *devices) {
            // One send per paired device, each waited for in turn. A failure is logged and the
            // loop goes on, so with three devices and one failed send the answer is 2. The count
            // tells how many were asked, not how many found something.
            auto line = chat_messages::send(*(*link)->client, device.chat_id, facts::search_text(asked), {}, 0);
            if (line) {
                ++reached;
                continue;
            }
            base::log::info(log_target, "[velk] {} could not be asked to search: {}", device.name,
                            line.error().message);
        }
        return reached;
    }

    Answer fetch(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        // Trimming serves only this test for a blank path; the request below carries the path as
        // it was given.
        if (velk_text::trim_space(path).empty()) return std::unexpected(std::string(no_file_named_text));
        // The chat id comes from the caller, so it is matched against the paired devices first.
        // Without this, the request text could be posted into an ordinary chat with another
        // person.
        auto listed = on_pool<bool>(pool_, [&] { return is_device_chat(services_.open_app_db, chat_id); });
        if (!listed) return std::unexpected(std::move(listed.error()));
        if (!*listed) return std::unexpected(not_device_chat_text);
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        auto line = chat_messages::send(*(*link)->client, chat_id, facts::send_text(path), {}, 0);
        if (!line) return std::unexpected(std::move(line.error().message));
        // Null says the request was sent, not that the file has arrived.
        return nullptr;
    }

    Answer seen(const Args& args) {
        const auto seq = args.required<std::uint64_t>("seq");
        if (!seq) return std::unexpected(seq.error());
        // The mark goes by the stored account, so it can be moved while no link is held. With no
        // one signed in there is nothing to mark, and the answer is null.
        auto account = session::account(services_.holder->services().store);
        if (!account) return std::unexpected(std::move(account.error()));
        if (!*account) return nullptr;
        auto db = services_.open_app_db();
        if (!db) return std::unexpected(std::move(db.error().message));
        auto stored = kept::get(*db, (*account)->account_id, devices_seen_key);
        if (!stored) return std::unexpected(std::move(stored.error()));
        // The mark only moves up from the value just read: with 40 kept, 38 and 40 write nothing
        // and 45 is stored. A late call for an older message thus does not bring seen messages
        // back as new.
        if (*seq > seen_number(*stored))
            keep(services_.open_app_db, services_.now_ms(), (*account)->account_id, devices_seen_key, Json(*seq));
        return nullptr;
    }

private:
    static constexpr std::string_view no_readers_text = "no reader can make the picture's preview";

    // Runs `body` with the held link and the known devices, and returns its answer. If either
    // lookup fails, its error is answered and the body does not run. Both are passed as references
    // to locals of this call, so a body must not store them for later.
    template <class F>
    Answer on_known(F&& body) {
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        auto known = known_devices::known_devices(**link, services_.now_ms);
        if (!known) return std::unexpected(std::move(known.error()));
        return body(**link, *known);
    }
    // Shared by both ways of sending a file, so a sent file has the same JSON shape whichever
    // command sent it.
    static Answer sent(std::expected<chat_messages::SentFile, std::string> file) {
        if (!file) return std::unexpected(std::move(file.error()));
        return Json(chat_messages::sent_file(*file));
    }

    DevicesChatServices services_;
    // Destroyed before the services, as it is declared after them.
    base::BlockingPool pool_{8};
};

}  // namespace

base::Result<void> register_devices_chat_commands(router::Router& router, DevicesChatServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr router::Binding<Commands> bindings[] = {
        {"velk_devices_chat", &Commands::chat},
        {"velk_devices_history", &Commands::history},
        {"velk_device_send", &Commands::send},
        {"velk_device_send_file", &Commands::send_file},
        {"velk_device_send_known", &Commands::send_known},
        {"velk_search_devices", &Commands::search},
        {"velk_fetch_from_device", &Commands::fetch},
        {"velk_devices_seen", &Commands::seen},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat

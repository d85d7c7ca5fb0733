/*
 * Answers the page's commands on groups, bots, contacts and devices. A handler checks its
 * arguments, takes the shared link from the holder and passes its client to the function that does
 * the work, then turns the result into JSON, null or an error text. The lists of bots, contacts
 * and devices are also kept in the database under the account's id after each successful load.
 * Signing out a device has an extra rule: it refuses the device this link itself runs on.
 */
#include "velk_terminal/commands/velk_chat/people.hpp"

#include "base/uuid.hpp"
#include "morva/client/answer.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/velk_chat/chats/bots.hpp"
#include "velk_terminal/velk_chat/chats/people.hpp"
#include "velk_terminal/velk_chat/devices_chat/devices.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
namespace bots = velk_terminal::velk_chat::chats::bots;
namespace devices = velk_terminal::velk_chat::devices_chat::devices;
namespace people = velk_terminal::velk_chat::chats::people;
using router::Answer;
using router::ArgReader;
using router::Args;
using Json = nlohmann::ordered_json;

// Called once for each request built here, so two requests never share an id.
std::string fresh_id() { return base::uuid_text(morva::proto::ids::new_id()); }

// The page's answer of an operation: its value as JSON, or null for none.
template <class T>
Answer answered(base::Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error().message));
    // `if constexpr` is needed: for void the other branch would try to make JSON from nothing, and
    // would not compile.
    if constexpr (std::is_void_v<T>)
        return nullptr;
    else
        return Json(*result);
}

// Nothing is remembered between commands except the services, so the order in which the page calls
// them does not matter to this class.
class Commands {
public:
    explicit Commands(PeopleServices services) : services_(std::move(services)) {}

    // Groups.
    Answer make_group(const Args& args) {
        ArgReader read(args);
        const auto title = read.required<std::string>("title");
        const auto members = read.required<std::vector<std::string>>("members");
        if (read.failed()) return read.error();
        return on_link(
            [&](const live::Held& link) { return answered(people::make_group(*link.client, title, members)); });
    }
    Answer members(const Args& args) {
        // Sets the page's language for as long as this handler runs. It has to be a named object
        // and stand before the work, or the rows would be built without it.
        const velk_terminal::velk_chat::chats::words::InLanguage in_page(settings::page_language(args));
        const auto chat_id = args.required<std::string>("chatId");
        if (!chat_id) return std::unexpected(chat_id.error());
        return on_link([&](const live::Held& link) {
            // The account's own id goes along with the chat's, which lets the list be built from
            // this account's point of view.
            return answered(people::members(*link.client, *chat_id, link.principal_id));
        });
    }
    Answer addable(const Args& args) {
        const auto chat_id = args.required<std::string>("chatId");
        if (!chat_id) return std::unexpected(chat_id.error());
        return on_link([&](const live::Held& link) { return answered(people::load_addable(*link.client, *chat_id)); });
    }
    Answer add_member(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto account_id = read.required<std::string>("accountId");
        if (read.failed()) return read.error();
        return on_link(
            [&](const live::Held& link) { return answered(people::add(*link.client, chat_id, {account_id})); });
    }
    Answer remove_member(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto account_id = read.required<std::string>("accountId");
        if (read.failed()) return read.error();
        return on_link(
            [&](const live::Held& link) { return answered(people::remove(*link.client, chat_id, account_id)); });
    }
    // One command serves both directions: admin = true gives the role and false takes it away.
    Answer set_admin(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto account_id = read.required<std::string>("accountId");
        const auto admin = read.required<bool>("admin");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) {
            return answered(people::set_admin(*link.client, chat_id, account_id, admin));
        });
    }
    Answer rename_group(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto title = read.required<std::string>("title");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) { return answered(people::rename(*link.client, chat_id, title)); });
    }
    // Builds its request here instead of calling a shared operation, so it also has to give it an
    // id and turn the error into text itself.
    Answer leave(const Args& args) {
        const auto chat_id = args.required<std::string>("chatId");
        if (!chat_id) return std::unexpected(chat_id.error());
        return on_link([&](const live::Held& link) -> Answer {
            v0::Request::Kind ask;
            ask.set_leave_chat(v0::LeaveChat{.chat_id = *chat_id, .client_msg_id = fresh_id()});
            if (auto left = link.client->ok(std::move(ask)); !left) return std::unexpected(left.error().display());
            return nullptr;
        });
    }

    // Bots.
    Answer bots(const Args&) {
        return on_link([&](const live::Held& link) -> Answer {
            auto rows = bots::load(*link.client, settings::now_ms());
            if (!rows) return std::unexpected(std::move(rows.error().message));
            // Reached only after a successful load, so a failed one never replaces the list kept
            // earlier.
            return kept(link, "bots", Json(*rows));
        });
    }
    // Like set_admin(), one command for both ways: paused = false sets the bot going again.
    Answer pause_bot(const Args& args) {
        ArgReader read(args);
        const auto bot_id = read.required<std::string>("botId");
        const auto paused = read.required<bool>("paused");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) { return answered(bots::pause(*link.client, bot_id, paused)); });
    }
    Answer make_bot(const Args& args) {
        ArgReader read(args);
        const auto name = read.required<std::string>("name");
        const auto about = read.required<std::string>("about");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) { return answered(bots::make(*link.client, name, about)); });
    }
    // The name is required next to the id, and both are passed on; a call with the id alone is
    // refused before the link is used.
    Answer reset_bot_token(const Args& args) {
        ArgReader read(args);
        const auto bot_id = read.required<std::string>("botId");
        const auto name = read.required<std::string>("name");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) { return answered(bots::reset_token(*link.client, bot_id, name)); });
    }
    Answer remove_bot(const Args& args) {
        const auto bot_id = args.required<std::string>("botId");
        if (!bot_id) return std::unexpected(bot_id.error());
        return on_link([&](const live::Held& link) { return answered(bots::remove(*link.client, *bot_id)); });
    }

    // Contacts.
    Answer contacts(const Args& args) {
        const velk_terminal::velk_chat::chats::words::InLanguage in_page(settings::page_language(args));
        return on_link([&](const live::Held& link) -> Answer {
            auto contacts = link.client->contacts();
            // The client's own error type is turned into text with display(), whereas the errors
            // of the chat operations carry a ready message.
            if (!contacts) return std::unexpected(contacts.error().display());
            return kept(link, "contacts", Json(people::listed(*contacts)));
        });
    }
    // The account's own id is passed with the query, and what is found is returned without being
    // kept.
    Answer find(const Args& args) {
        const velk_terminal::velk_chat::chats::words::InLanguage in_page(settings::page_language(args));
        const auto query = args.required<std::string>("query");
        if (!query) return std::unexpected(query.error());
        return on_link(
            [&](const live::Held& link) { return answered(people::find(*link.client, link.principal_id, *query)); });
    }
    Answer add_contact(const Args& args) {
        const auto account_id = args.required<std::string>("accountId");
        if (!account_id) return std::unexpected(account_id.error());
        return on_link(
            [&](const live::Held& link) { return answered(people::add_contact(*link.client, *account_id)); });
    }
    // Asks the service for the direct chat with an account and answers with the chat's id, which
    // the page needs for its later calls on that chat.
    Answer open_with(const Args& args) {
        const auto account_id = args.required<std::string>("accountId");
        if (!account_id) return std::unexpected(account_id.error());
        return on_link([&](const live::Held& link) -> Answer {
            v0::Request::Kind ask;
            ask.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = *account_id, .client_msg_id = fresh_id()});
            auto answer = link.client->request(std::move(ask));
            if (!answer) return std::unexpected(answer.error().display());
            const auto* opened = answer->chat_opened();
            // A successful answer of another kind has no chat in it, so the null pointer is turned
            // into an error before the id is read.
            if (opened == nullptr) return std::unexpected(morva::client::unexpected("ChatOpened", *answer).display());
            return opened->chat_id;
        });
    }

    // Devices.
    Answer devices(const Args& args) {
        const velk_terminal::velk_chat::chats::words::InLanguage in_page(settings::page_language(args));
        return on_link([&](const live::Held& link) -> Answer {
            auto rows = devices::load(*link.client, settings::now_ms());
            if (!rows) return std::unexpected(std::move(rows.error().message));
            return kept(link, "devices", Json(*rows));
        });
    }
    // The order matters: learn which device this is, refuse that one, revoke the other, and only
    // then drop what is known about the devices.
    Answer sign_out_device(const Args& args) {
        const auto device_id = args.required<std::string>("deviceId");
        if (!device_id) return std::unexpected(device_id.error());
        return on_link([&](const live::Held& link) -> Answer {
            // The link's own device id comes from the welcome. If it cannot be had, nothing is
            // revoked, since the test below could not be made.
            auto welcome = link.client->welcome();
            if (!welcome) return std::unexpected(devices::said(welcome.error()));
            if (*device_id == welcome->device_id) return std::unexpected(own_device_text);
            if (auto out = link.client->revoke_device(*device_id); !out)
                return std::unexpected(devices::said(out.error()));
            // Runs only after the service has accepted the sign-out; after a refusal the known
            // devices are left as they are.
            services_.forget_known_devices();
            return nullptr;
        });
    }

private:
    // The local shared pointer keeps the link alive until the body has finished, and the body runs
    // at once, so capturing arguments by reference is sound.
    template <class F>
    Answer on_link(F&& body) {
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        return body(**link);
    }
    // Keeping never fails the command.
    Answer kept(const live::Held& link, std::string_view key, Json rows) {
        keep(services_.open_db, settings::now_ms(), link.principal_id, key, rows);
        return rows;
    }

    PeopleServices services_;
};

}  // namespace

// The page reaches a handler only through its name in this table, so a new handler needs a row
// here and a renamed command a change on the page as well. The shared pointer keeps the commands
// object alive for the router after this function returns.
base::Result<void> register_people_commands(router::Router& router, PeopleServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr router::Binding<Commands> bindings[] = {
        {"velk_chat_make_group", &Commands::make_group},
        {"velk_chat_members", &Commands::members},
        {"velk_chat_addable", &Commands::addable},
        {"velk_chat_add_member", &Commands::add_member},
        {"velk_chat_remove_member", &Commands::remove_member},
        {"velk_chat_set_admin", &Commands::set_admin},
        {"velk_chat_rename_group", &Commands::rename_group},
        {"velk_chat_leave", &Commands::leave},
        {"velk_chat_bots", &Commands::bots},
        {"velk_chat_pause_bot", &Commands::pause_bot},
        {"velk_chat_make_bot", &Commands::make_bot},
        {"velk_chat_reset_bot_token", &Commands::reset_bot_token},
        {"velk_chat_remove_bot", &Commands::remove_bot},
        {"velk_chat_contacts", &Commands::contacts},
        {"velk_chat_find", &Commands::find},
        {"velk_chat_add_contact", &Commands::add_contact},
        {"velk_chat_open_with", &Commands::open_with},
        {"velk_chat_devices", &Commands::devices},
        {"velk_chat_sign_out_device", &Commands::sign_out_device},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat

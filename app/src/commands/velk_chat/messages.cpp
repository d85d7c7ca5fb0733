/*
 * Answers the page's commands on the messages of a chat: reading, sending, typing, tapping,
 * deciding approvals, reacting, editing and deleting. Each handler reads its arguments first, then
 * gets the shared link from the holder and sends its request over it, turning failures into the
 * text the page is given. Loaded history is also kept in the app database, and an approval that
 * asks for it must pass a presence check. That check is supplied from outside; vault_presence
 * builds one that rests on the vault's state.
 */
#include "velk_terminal/commands/velk_chat/messages.hpp"

#include <algorithm>
#include <array>

#include "base/uuid.hpp"
#include "drusk/vault.hpp"
#include "morva/proto/ids.hpp"
#include "velk_terminal/commands/vault/commands.hpp"
#include "velk_terminal/commands/velk_chat/settings.hpp"
#include "velk_terminal/velk_chat/account_link/kept.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace v0 = morva::proto::v0;
namespace chat_messages = velk_terminal::velk_chat::chats::messages;
namespace kept = velk_terminal::velk_chat::account_link::kept;
using router::Answer;
using router::ArgReader;
using router::Args;
using Json = nlohmann::ordered_json;

// Matching is exact, code point by code point: the heart is U+2764 followed by U+FE0F, so a bare
// U+2764 is not accepted.
constexpr std::array<std::string_view, 7> reactions = {
    "", "\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F62E", "\U0001F622", "\U0001F64F",
};

std::string fresh_id() { return base::uuid_text(morva::proto::ids::new_id()); }

// Whether the bot's approval `approval_id` in these entries asks for a presence check.
bool asks_presence(const std::vector<v0::Entry>& entries, std::string_view approval_id) {
    return std::ranges::any_of(entries, [&](const v0::Entry& entry) {
        if (entry.redacted || entry.producer_kind != v0::SenderKind::SENDER_KIND_BOT || !entry.body) return false;
        const auto* approval = entry.body->kind.approval();
        return approval != nullptr && approval->approval_id == approval_id && approval->requires_biometric;
    });
}

// One instance serves all the bindings below and has no state beyond its services; the link is
// fetched anew for each command.
class Commands {
public:
    explicit Commands(MessageServices services) : services_(std::move(services)) {}

    Answer history(const Args& args) {
        // A named object, since a temporary would end with this statement and the language must
        // hold while the lines are built.
        const velk_terminal::velk_chat::chats::words::InLanguage in_page(settings::page_language(args));
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto bot_chat = read.optional<bool>("botChat");
        const auto since = read.optional<std::uint64_t>("since").value_or(0);
        const auto looking = read.optional<bool>("looking");
        // The reader gathers failures from all the reads above, so this test has to come before
        // any of the values is used.
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) -> Answer {
            const auto now = services_.now_ms();
            auto lines =
                chat_messages::load(*link.client, link.principal_id, chat_id, since, now, bot_chat.value_or(false));
            if (!lines) return std::unexpected(std::move(lines.error().message));
            Json shown = *lines;
            // Only a load from the start is kept. An answer for since = 40 holds just a part of
            // the chat, and keeping it under the same key would put that part in the place of the
            // whole.
            if (since == 0) keep(services_.open_app_db, now, link.principal_id, kept::history_key(chat_id), shown);
            // A missing `looking` counts as true. The page must send false to load lines without
            // marking them read.
            if (looking.value_or(true))
                if (const auto seq = chat_messages::read_up_to(*lines)) {
                    v0::Request::Kind mark;
                    mark.set_mark_read(v0::MarkRead{.chat_id = chat_id, .seq = *seq, .client_msg_id = fresh_id()});
                    // A mark that fails is tried again by the next look.
                    (void)link.client->request(std::move(mark));
                }
            return shown;
        });
    }

    Answer send(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto text = read.required<std::string>("text");
        const auto reply_to = read.optional<std::uint64_t>("replyTo");
        const auto mentions = read.optional<nlohmann::json>("mentions");
        const auto client_msg_id = read.optional<std::string>("clientMsgId");
        if (read.failed()) return read.error();
        // Mentions are parsed before the link is asked for, so a malformed list is refused without
        // opening a connection.
        auto named = read_mentions(args, mentions);
        if (!named) return std::unexpected(std::move(named.error()));
        return on_link([&](const live::Held& link) -> Answer {
            std::optional<std::string> id;
            // An empty id is treated like a missing one, and the send below then gets no id at
            // all.
            if (client_msg_id && !client_msg_id->empty()) id = *client_msg_id;
            // A message that replies to nothing is passed on with 0.
            auto line = chat_messages::send(*link.client, chat_id, text, *named, reply_to.value_or(0), id);
            if (!line) return std::unexpected(std::move(line.error().message));
            return Json(*line);
        });
    }

    Answer typing(const Args& args) {
        const auto chat_id = args.required<std::string>("chatId");
        if (!chat_id) return std::unexpected(chat_id.error());
        return on_link([&](const live::Held& link) -> Answer {
            v0::Request::Kind ask;
            ask.set_set_typing().chat_id = *chat_id;
            // A typing mark is a hint: a refusal is not the person's concern.
            (void)link.client->request(std::move(ask));
            return nullptr;
        });
    }

    Answer tap(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto seq = read.required<std::uint64_t>("seq");
        const auto label = read.required<std::string>("label");
        const auto data = read.required<std::string>("data");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) -> Answer {
            auto line = chat_messages::tap(*link.client, chat_id, seq, label, data);
            if (!line) return std::unexpected(std::move(line.error().message));
            return Json(*line);
        });
    }

    // Approving may need proof that the person is present; declining never does. With approve =
    // false the entries are not even loaded and the decision goes straight out.
    Answer decide(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto approval_id = read.required<std::string>("approvalId");
        const auto approve = read.required<bool>("approve");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) -> Answer {
            if (approve) {
                // Whether presence is needed is read from the service's entries, not taken from
                // the page's arguments. If they cannot be loaded the approval is not sent.
                auto entries = chat_messages::entries(*link.client, chat_id, 1);
                if (!entries) return std::unexpected(std::move(entries.error().message));
                if (asks_presence(*entries, approval_id))
                    if (auto present = services_.presence(); !present) return std::unexpected(present.error());
            }
            v0::Request::Kind ask;
            ask.set_decide_approval(v0::DecideApproval{
                .chat_id = chat_id, .approval_id = approval_id, .approve = approve, .client_msg_id = fresh_id()});
            return answered_ok(link, std::move(ask));
        });
    }

    Answer react(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto seq = read.required<std::uint64_t>("seq");
        const auto emoji = read.required<std::string>("emoji");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) -> Answer {
            // Checked before the request is built, so an emoji outside the list never reaches the
            // service.
            if (!offered_reaction(emoji)) return std::unexpected(std::string(not_a_reaction_text));
            v0::Request::Kind ask;
            ask.set_react_message(
                v0::ReactMessage{.chat_id = chat_id, .seq = seq, .emoji = emoji, .client_msg_id = fresh_id()});
            return answered_ok(link, std::move(ask));
        });
    }

    // The answer is what the edit reports as stored, not an echo of the text that was sent.
    Answer edit(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto seq = read.required<std::uint64_t>("seq");
        const auto text = read.required<std::string>("text");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) -> Answer {
            auto stored = chat_messages::edit(*link.client, chat_id, seq, text);
            if (!stored) return std::unexpected(std::move(stored.error().message));
            return *stored;
        });
    }

    Answer remove(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto seq = read.required<std::uint64_t>("seq");
        if (read.failed()) return read.error();
        return on_link([&](const live::Held& link) -> Answer {
            v0::Request::Kind ask;
            ask.set_delete_message(v0::DeleteMessage{.chat_id = chat_id, .seq = seq, .client_msg_id = fresh_id()});
            return answered_ok(link, std::move(ask));
        });
    }

private:
    // `link` is a shared pointer held for the length of the call, so the link stays alive even if
    // the holder's slot takes another one meanwhile. The body runs before this returns, which is
    // why the handlers' lambdas may capture their locals by reference.
    template <class F>
    Answer on_link(F&& body) {
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        return body(**link);
    }
    // For requests whose answer carries nothing the page needs: success becomes null, failure the
    // error's display text.
    static Answer answered_ok(const live::Held& link, v0::Request::Kind ask) {
        if (auto done = link.client->ok(std::move(ask)); !done) return std::unexpected(done.error().display());
        return nullptr;
    }
    // Refused as the shell refuses any other argument of the wrong shape.
    static std::expected<std::vector<chat_messages::Named>, std::string> read_mentions(
        const Args& args, const std::optional<nlohmann::json>& mentions) {
        std::vector<chat_messages::Named> named;
        // No mentions is a valid message and gives an empty list.
        if (!mentions) return named;
        const auto refused = [&](std::string_view why) {
            return std::unexpected(fmt::format("invalid args `mentions` for command `{}`: {}", args.command(), why));
        };
        // For velk_chat_send with an object in place of a list, the text is: invalid args
        // `mentions` for command `velk_chat_send`: a list of mentions.
        if (!mentions->is_array()) return refused("a list of mentions");
        for (const auto& item : *mentions) {
            auto one = chat_messages::read_named(item);
            // One bad item refuses the whole list, so a message never goes out with only some of
            // its mentions.
            if (!one) return refused(one.error());
            named.push_back(std::move(*one));
        }
        return named;
    }

    MessageServices services_;
};

}  // namespace

// The returned check owns its share of the vault. It calls window_secs each time it runs, so a
// changed window counts from the next check on.
PresenceCheck vault_presence(std::shared_ptr<SharedVault> vault, std::function<std::uint64_t()> window_secs) {
    return [vault = std::move(vault), window_secs = std::move(window_secs)]() -> std::expected<void, std::string> {
        using drusk::manager::VaultManager;
        // Two results are nested here: the outer one says whether the vault could be used at all,
        // the inner one is the verdict of the check.
        auto checked = vault->with([&](VaultManager& manager) -> std::expected<void, std::string> {
            auto initialized = manager.is_initialized();
            if (!initialized) return std::unexpected(initialized.error().text());
            if (!*initialized) return std::unexpected(std::string(no_vault_presence_text));
            // With a window of 300 seconds, an authentication 120 seconds ago passes and one 400
            // seconds ago does not. From there the lock state only picks the refusal: an open
            // vault asks for a step up, a closed one reports that it is locked.
            if (manager.authenticated_within(window_secs())) return {};
            if (manager.is_unlocked()) return std::unexpected(std::string(vault::step_up_required));
            return std::unexpected(drusk::vault::VaultError(drusk::vault::VaultErrorKind::locked).text());
        });
        // The outer failure has its own text, so it is not mistaken for a refused presence check.
        if (!checked) return std::unexpected(std::string(vault::poisoned));
        return *checked;
    };
}

bool offered_reaction(std::string_view emoji) { return std::ranges::find(reactions, emoji) != reactions.end(); }

// The commands object is shared with the router, because the handlers are called long after this
// function has returned. The page's `delete` is bound to remove(), as `delete` is a reserved word
// in C++.
base::Result<void> register_message_commands(router::Router& router, MessageServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr router::Binding<Commands> bindings[] = {
        {"velk_chat_history", &Commands::history}, {"velk_chat_send", &Commands::send},
        {"velk_chat_typing", &Commands::typing},   {"velk_chat_tap", &Commands::tap},
        {"velk_chat_decide", &Commands::decide},   {"velk_chat_react", &Commands::react},
        {"velk_chat_edit", &Commands::edit},       {"velk_chat_delete", &Commands::remove},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat

/*
 * Saves a file from a chat message to disk and sends a local file into a chat. Both commands read
 * their arguments first, then take the held link, and only then settle what they need locally: a
 * destination folder for saving, or the readers for sending. The transfer starts last, so an
 * earlier refusal moves no data.
 */
#include "velk_terminal/commands/velk_chat/files.hpp"

#include "velk_terminal/commands/account_copy.hpp"
#include "velk_terminal/velk_chat/chats/files.hpp"
#include "velk_terminal/velk_chat/chats/messages.hpp"

namespace velk_terminal::commands::velk_chat {
namespace {

namespace files = velk_terminal::velk_chat::chats::files;
namespace chat_messages = velk_terminal::velk_chat::chats::messages;
using router::Answer;
using router::ArgReader;
using router::Args;
using Json = nlohmann::ordered_json;

// Answered whether the readers were never provided or are not there at the moment of sending.
constexpr std::string_view no_readers_text = "no reader can make the picture's preview";

class Commands {
public:
    explicit Commands(FileServices services) : services_(std::move(services)) {}

    Answer save(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto seq = read.required<std::uint64_t>("seq");
        const auto given = read.optional<std::string>("folder");
        if (read.failed()) return read.error();
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        // The folder is settled from the optional `folder` argument and the downloads lookup. If
        // that fails, the command ends before anything is fetched from the chat.
        const auto folder = account_copy::destination(given, services_.downloads);
        if (!folder) return std::unexpected(std::move(folder.error()));
        // The chat id and the sequence number together pick out the message whose file is saved.
        auto saved = files::save(*(*link)->client, chat_id, seq, *folder);
        if (!saved) return std::unexpected(std::move(saved.error()));
        // The answer is the path save reports, so the caller learns the final file name and not
        // just the folder it asked for.
        return saved->string();
    }

    Answer send_file(const Args& args) {
        ArgReader read(args);
        const auto chat_id = read.required<std::string>("chatId");
        const auto path = read.required<std::string>("path");
        if (read.failed()) return read.error();
        auto link = services_.holder->held();
        if (!link) return std::unexpected(std::move(link.error()));
        // The callable itself may be unset, so it is tested before it is called; a null result
        // from it then ends in the same error.
        auto* readers = services_.readers ? services_.readers() : nullptr;
        if (readers == nullptr) return std::unexpected(std::string(no_readers_text));
        // The empty device: the message is for the whole chat.
        auto sent = files::send(*(*link)->client, *readers, chat_id, path, "");
        if (!sent) return std::unexpected(std::move(sent.error()));
        // Answers the sent file as a chat line in JSON, so the caller can show it without
        // reloading the chat.
        return Json(chat_messages::sent_file(*sent));
    }

private:
    FileServices services_;
};

}  // namespace

// The command names here are what callers use, so renaming one breaks them even though the methods
// stay the same.
base::Result<void> register_file_commands(router::Router& router, FileServices services) {
    auto commands = std::make_shared<Commands>(std::move(services));
    static constexpr router::Binding<Commands> bindings[] = {
        {"velk_chat_save", &Commands::save},
        {"velk_chat_send_file", &Commands::send_file},
    };
    return router::handle_all(router, commands, bindings);
}

}  // namespace velk_terminal::commands::velk_chat

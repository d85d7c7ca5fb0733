#pragma once
// Chats with a local model kept as threads of messages in velk.db (tables
// chat_threads and chat_messages, made by the application's migrations).
// A thread takes its title from its first question. Times are the
// database's CURRENT_TIMESTAMP text, one second apart at best, so ties are
// broken by id: messages come back in the order they were saved.
//
// Log lines carry ids, types and lengths, never a title or a message: what
// a person types may be a password or a card number.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "velk_terminal/core/router.hpp"

namespace velk_terminal::commands::model_threads {

using base::sqlite::Connection;

inline constexpr std::size_t title_chars = 50;

struct ChatThread {
    std::int64_t id = 0;
    std::string title;
    std::string created_at;
    std::string updated_at;
    std::int64_t message_count = 0;
    std::optional<std::string> preview;  // the earliest message; absent without one
    nlohmann::ordered_json to_json() const;
};

struct ChatMessage {
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> thread_id;
    std::string type;
    std::string content;
    bool is_markdown = false;
    std::optional<std::string> created_at;
    nlohmann::ordered_json to_json() const;  // id, thread_id, type, content, isMarkdown, created_at
};

// The first line (without its line end), cut to 50 characters; "..." after
// it when the whole text is over 50 bytes; "New Chat" when nothing is left.
std::string generate_thread_title(std::string_view text);

// One open connection; errors are SQLite's.
class ThreadStore {
public:
    explicit ThreadStore(Connection& db) : db_(db) {}

    // Newest updated_at first (ties: the newer id).
    base::Result<std::vector<ChatThread>> list_threads();
    base::Result<std::int64_t> create_thread(std::string_view title);
    base::Result<void> touch_thread(std::int64_t thread);
    base::Result<void> rename_thread(std::string_view title, std::int64_t thread);
    base::Result<void> set_thread_title(std::int64_t thread, std::string_view title);
    base::Result<std::int64_t> delete_thread(std::int64_t thread);
    base::Result<std::int64_t> insert_message(std::int64_t thread, std::string_view type, std::string_view content,
                                              bool markdown);
    // Oldest first, by created_at then id.
    base::Result<std::vector<ChatMessage>> load_messages(std::int64_t thread);
    base::Result<std::int64_t> clear_messages(std::int64_t thread);
    base::Result<std::int64_t> count_messages_by_type(std::int64_t thread, std::string_view type);

private:
    Connection& db_;
};

struct Services {
    std::function<base::Result<Connection>()> open_app_db;
};

// create_chat_thread, list_chat_threads, rename_chat_thread,
// delete_chat_thread, save_chat_message, load_thread_messages,
// clear_thread_messages; each opens its own connection.
base::Result<void> register_model_thread_commands(router::Router& router, Services services);

}  // namespace velk_terminal::commands::model_threads

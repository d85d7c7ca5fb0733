/*
 * Answers the chat commands from two SQLite tables, chat_threads and chat_messages. A command
 * reads its arguments, opens a connection for that one call, runs ThreadStore statements on it and
 * turns the rows or the error into a router answer. ThreadStore holds the SQL and hands database
 * errors up as they are; the command layer puts the name of the failed step in front and logs it.
 * Saving a message also moves its thread up the list and, for a first question, names the thread.
 * Nothing is cached between commands, so the state they share is what the database holds.
 */
#include "velk_terminal/commands/model_threads.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::commands::model_threads {
namespace {

constexpr std::string_view log_target = "velk_terminal::commands::model_threads";
constexpr std::string_view new_chat = "New Chat";

// The page's type goes to the log only when it is one of the four.
std::string_view logged_type(std::string_view type) {
    // Hands back the matching literal and not the argument, so the view stays valid after the
    // caller's string is gone. "query" is logged as "query", while "note" becomes "(another)".
    for (const std::string_view known : {"query", "response", "YT", "search-report"})
        if (type == known) return known;
    return "(another)";
}

// Widens the row count of a DELETE to the 64-bit count the store answers with; an error passes
// through untouched.
base::Result<std::int64_t> changed(base::Result<int> done) {
    if (!done) return base::failed(done);
    return *done;
}

}  // namespace

nlohmann::ordered_json ChatThread::to_json() const {
    // The ordered type keeps the keys in the order written here when the object is serialized.
    nlohmann::ordered_json out = {{"id", id},
                                  {"title", title},
                                  {"created_at", created_at},
                                  {"updated_at", updated_at},
                                  {"message_count", message_count}};
    // A thread without messages has no preview, and then the key is left out instead of being sent
    // as null.
    if (preview) out["preview"] = *preview;
    return out;
}

nlohmann::ordered_json ChatMessage::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The optional fields are written only when set, so a message that was never stored can be
    // serialized without an id, a thread or a time.
    if (id) out["id"] = *id;
    if (thread_id) out["thread_id"] = *thread_id;
    out["type"] = type;
    out["content"] = content;
    out["isMarkdown"] = is_markdown;
    if (created_at) out["created_at"] = *created_at;
    return out;
}

// Builds a title from the first line of a question, cut to title_chars characters. It works on
// decoded characters, so the cut cannot split a UTF-8 sequence.
std::string generate_thread_title(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // A carriage return is dropped only when a newline followed it, which is when the line is
    // shorter than the text. "Hi\r\nthere" gives "Hi", while a lone "Hi\r" keeps its last
    // character.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    std::u32string chars = velk_text::to_chars(line);
    if (chars.size() > title_chars) chars.resize(title_chars);
    // Text that is empty or starts with a newline has no first line to use, so it gets the default
    // name, without dots.
    if (chars.empty()) return std::string(new_chat);
    std::string title = velk_text::to_utf8(chars);
    // The test measures the whole text in bytes, not the first line in characters. A short first
    // line followed by enough further text therefore ends in dots too, and a title can be up to
    // three characters longer than title_chars.
    if (text.size() > title_chars) title += "...";
    return title;
}

base::Result<std::vector<ChatThread>> ThreadStore::list_threads() {
    // The template types must follow the order of the selected columns. COALESCE turns a time that
    // is NULL, or that datetime cannot parse, into an empty string, so those columns can be read
    // as plain strings. The preview subquery takes the oldest message and yields NULL for a thread
    // without any, hence the optional. Threads come newest change first; the id settles ties,
    // which are common because CURRENT_TIMESTAMP counts whole seconds.
    auto rows = db_.query_all<std::int64_t, std::string, std::string, std::string, std::int64_t,
                              std::optional<std::string>>(
        "SELECT t.id, t.title, COALESCE(datetime(t.created_at), ''), COALESCE(datetime(t.updated_at), ''),\n"
        "(SELECT COUNT(*) FROM chat_messages m WHERE m.thread_id = t.id),\n"
        "(SELECT m.content FROM chat_messages m WHERE m.thread_id = t.id ORDER BY m.created_at, m.id LIMIT 1)\n"
        "FROM chat_threads t ORDER BY t.updated_at DESC, t.id DESC");
    if (!rows) return base::failed(rows);
    std::vector<ChatThread> out;
    out.reserve(rows->size());
    for (auto& [id, title, created, updated, count, preview] : *rows)
        out.push_back({.id = id,
                       .title = std::move(title),
                       .created_at = std::move(created),
                       .updated_at = std::move(updated),
                       .message_count = count,
                       .preview = std::move(preview)});
    return out;
}

base::Result<std::int64_t> ThreadStore::create_thread(std::string_view title) {
    if (auto made = db_.execute("INSERT INTO chat_threads (title) VALUES (?1)", title); !made) return base::failed(made);
    // The row id belongs to the connection, so it has to be read from the one that did the insert,
    // before another insert replaces it.
    return db_.last_insert_rowid();
}

// Marks the thread as just changed, which moves it to the front of list_threads. An id that
// matches no thread updates no row and still counts as success.
base::Result<void> ThreadStore::touch_thread(std::int64_t thread) {
    auto done = db_.execute("UPDATE chat_threads SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1", thread);
    if (!done) return base::failed(done);
    return {};
}

// A rename by the user counts as a change, so it moves the time along with the title. The title
// comes first in the parameters here, unlike in set_thread_title.
base::Result<void> ThreadStore::rename_thread(std::string_view title, std::int64_t thread) {
    auto done =
        db_.execute("UPDATE chat_threads SET title = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", title, thread);
    if (!done) return base::failed(done);
    return {};
}

// Sets the title and leaves updated_at alone. The naming after a first question uses this one,
// since save has already touched the thread by then.
base::Result<void> ThreadStore::set_thread_title(std::int64_t thread, std::string_view title) {
    auto done = db_.execute("UPDATE chat_threads SET title = ?2 WHERE id = ?1", thread, title);
    if (!done) return base::failed(done);
    return {};
}

// Answers the number of threads removed, so 0 means that the id was not there. The statement names
// chat_threads only; the thread's messages go with it only if the schema cascades the delete.
base::Result<std::int64_t> ThreadStore::delete_thread(std::int64_t thread) {
    return changed(db_.execute("DELETE FROM chat_threads WHERE id = ?1", thread));
}

// Stores the type as given, without checking it against the known ones, and answers the new
// message's id.
base::Result<std::int64_t> ThreadStore::insert_message(std::int64_t thread, std::string_view type,
                                                     std::string_view content, bool markdown) {
    auto made = db_.execute("INSERT INTO chat_messages (thread_id, type, content, is_markdown) VALUES (?1, ?2, ?3, ?4)",
                            thread, type, content, markdown);
    if (!made) return base::failed(made);
    return db_.last_insert_rowid();
}

base::Result<std::vector<ChatMessage>> ThreadStore::load_messages(std::int64_t thread) {
    // Oldest message first, with the id settling messages saved within the same second. A NULL
    // is_markdown reads as false.
    auto rows = db_.query_all<std::int64_t, std::int64_t, std::string, std::string, bool, std::string>(
        "SELECT id, thread_id, type, content, COALESCE(is_markdown, 0), COALESCE(datetime(created_at), '') "
        "FROM chat_messages WHERE thread_id = ?1 ORDER BY created_at, id",
        thread);
    if (!rows) return base::failed(rows);
    std::vector<ChatMessage> out;
    out.reserve(rows->size());
    for (auto& [id, in, type, content, markdown, at] : *rows)
        out.push_back({.id = id,
                       .thread_id = in,
                       .type = std::move(type),
                       .content = std::move(content),
                       .is_markdown = markdown,
                       .created_at = std::move(at)});
    return out;
}

// Removes the messages but keeps the thread, its title and its updated_at. Answers how many went,
// 0 for an empty or unknown thread.
base::Result<std::int64_t> ThreadStore::clear_messages(std::int64_t thread) {
    return changed(db_.execute("DELETE FROM chat_messages WHERE thread_id = ?1", thread));
}

base::Result<std::int64_t> ThreadStore::count_messages_by_type(std::int64_t thread, std::string_view type) {
    auto count =
        db_.query_row<std::int64_t>("SELECT COUNT(*) FROM chat_messages WHERE thread_id = ?1 AND type = ?2", thread, type);
    if (!count) return base::failed(count);
    // The row itself is optional in the query's result; a missing one counts as 0.
    return count->value_or(0);
}

namespace {

// "{step}: {database's text}", logged as it is answered.
std::unexpected<std::string> db_err(std::string_view step, const base::Error& error) {
    std::string text = fmt::format("{}: {}", step, error.message);
    // Logged before the return, because that moves the text out.
    base::log::error(log_target, "[chat] {}", text);
    return std::unexpected(std::move(text));
}

class Commands {
public:
    explicit Commands(Services services) : services_(std::move(services)) {}

    router::Answer create(const router::Args& args) {
        router::ArgReader read(args);
        const auto title = read.optional<std::string>("title");
        if (read.failed()) return read.error();
        // Only an absent title falls back to the default; an empty string that was sent is kept as
        // the name.
        const std::string name = title.value_or(std::string(new_chat));
        // The log gets the size of the title, not its words; the other handlers treat titles and
        // message contents the same way.
        base::log::info(log_target, "[chat] Creating new chat thread ({} bytes of title)", name.size());
        return with_store([&](ThreadStore& store) -> router::Answer {
            auto id = store.create_thread(name);
            if (!id) return db_err("Failed to create chat thread", id.error());
            base::log::info(log_target, "[chat] Chat thread created with id: {}", *id);
            return *id;
        });
    }

    router::Answer list(const router::Args&) {
        base::log::info(log_target, "[chat] Listing all chat threads");
        return with_store([&](ThreadStore& store) -> router::Answer {
            auto threads = store.list_threads();
            if (!threads) return db_err("Failed to list chat threads", threads.error());
            base::log::info(log_target, "[chat] Loaded {} chat threads", threads->size());
            // Starting from an explicit array makes an empty list answer [] and not null.
            auto out = nlohmann::ordered_json::array();
            for (const auto& thread : *threads) out.push_back(thread.to_json());
            return out;
        });
    }

    router::Answer rename(const router::Args& args) {
        router::ArgReader read(args);
        const auto thread = read.required<std::int64_t>("threadId");
        const auto title = read.required<std::string>("newTitle");
        if (read.failed()) return read.error();
        base::log::info(log_target, "[chat] Renaming thread {} ({} bytes of title)", thread, title.size());
        return with_store([&](ThreadStore& store) -> router::Answer {
            // No row count comes back from the store, so renaming an unknown thread answers like a
            // successful rename.
            if (auto done = store.rename_thread(title, thread); !done)
                return db_err("Failed to rename thread", done.error());
            base::log::info(log_target, "[chat] Thread {} renamed successfully", thread);
            return nullptr;
        });
    }

    router::Answer remove(const router::Args& args) {
        router::ArgReader read(args);
        const auto thread = read.required<std::int64_t>("threadId");
        if (read.failed()) return read.error();
        base::log::info(log_target, "[chat] Deleting chat thread: {}", thread);
        return with_store([&](ThreadStore& store) -> router::Answer {
            auto gone = store.delete_thread(thread);
            if (!gone) return db_err("Failed to delete thread", gone.error());
            // A missing thread is answered as an error of its own, without the error log entry
            // that a database failure gets.
            if (*gone == 0) return std::unexpected(fmt::format("Thread {} not found", thread));
            base::log::info(log_target, "[chat] Thread {} deleted successfully (CASCADE)", thread);
            return nullptr;
        });
    }

    router::Answer save(const router::Args& args) {
        router::ArgReader read(args);
        const auto thread = read.required<std::int64_t>("threadId");
        const auto type = read.required<std::string>("msgType");
        const auto content = read.required<std::string>("content");
        const auto markdown = read.required<bool>("isMarkdown");
        if (read.failed()) return read.error();
        base::log::info(log_target, "[chat] Saving message to thread {}: type={}, content_len={}", thread,
                        logged_type(type), content.size());
        return with_store([&](ThreadStore& store) -> router::Answer {
            // The insert has to come before the naming step, which counts the stored questions and
            // expects the new one to be among them.
            auto id = store.insert_message(thread, type, content, markdown);
            if (!id) return db_err("Failed to insert chat message", id.error());
            if (auto touched = store.touch_thread(thread); !touched)
                return db_err("Failed to update thread timestamp", touched.error());
            // Only questions can name a thread. The call returns nothing, so a failure in it
            // cannot turn a saved message into an error.
            if (type == "query") name_after_first_question(store, thread, content);
            base::log::info(log_target, "[chat] Message saved with id: {}", *id);
            return *id;
        });
    }

    router::Answer load(const router::Args& args) {
        router::ArgReader read(args);
        const auto thread = read.required<std::int64_t>("threadId");
        if (read.failed()) return read.error();
        base::log::info(log_target, "[chat] Loading messages for thread: {}", thread);
        return with_store([&](ThreadStore& store) -> router::Answer {
            auto messages = store.load_messages(thread);
            if (!messages) return db_err("Failed to load messages", messages.error());
            base::log::info(log_target, "[chat] Loaded {} messages from thread {}", messages->size(), thread);
            auto out = nlohmann::ordered_json::array();
            for (const auto& message : *messages) out.push_back(message.to_json());
            return out;
        });
    }

    router::Answer clear(const router::Args& args) {
        router::ArgReader read(args);
        const auto thread = read.required<std::int64_t>("threadId");
        if (read.failed()) return read.error();
        base::log::info(log_target, "[chat] Clearing messages from thread: {}", thread);
        return with_store([&](ThreadStore& store) -> router::Answer {
            auto cleared = store.clear_messages(thread);
            if (!cleared) return db_err("Failed to clear thread messages", cleared.error());
            base::log::info(log_target, "[chat] Cleared {} messages from thread {}", *cleared, thread);
            // The page receives the number of messages removed, not null as from remove and
            // rename.
            return *cleared;
        });
    }

private:
    // Opens the database for one command and lends the store to the step. The connection closes on
    // return, so a step must not keep the store or anything that refers to it.
    template <class F>
    router::Answer with_store(F&& step) {
        auto db = services_.open_app_db();
        if (!db) return db_err("Failed to open db", db.error());
        ThreadStore store(*db);
        return step(store);
    }

    // The thread's first question names it, over any name it had.
    static void name_after_first_question(ThreadStore& store, std::int64_t thread, std::string_view question) {
        const auto count = store.count_messages_by_type(thread, "query");
        // The new question is already stored, so a count of 1 means it is the first; at 2 or more
        // the title stays. After clear_messages the count starts over, and the next question names
        // the thread again. A failed count leaves the title as it is.
        if (!count || *count != 1) return;
        const std::string title = generate_thread_title(question);
        if (auto set = store.set_thread_title(thread, title); !set)
            base::log::warn(log_target, "[chat] Failed to auto-generate title: {}", set.error().message);
        else
            base::log::info(log_target, "[chat] Auto-generated thread title ({} bytes)", title.size());
    }

    Services services_;
};

// The names are the ones callers send to the router, so changing one here breaks its callers.
constexpr router::Binding<Commands> bindings[] = {
    {"create_chat_thread", &Commands::create},  {"list_chat_threads", &Commands::list},
    {"rename_chat_thread", &Commands::rename},  {"delete_chat_thread", &Commands::remove},
    {"save_chat_message", &Commands::save},     {"load_thread_messages", &Commands::load},
    {"clear_thread_messages", &Commands::clear}};

}  // namespace

base::Result<void> register_model_thread_commands(router::Router& router, Services services) {
    // Checked before the services are moved away, so a missing opener is reported at registration
    // and not at the first command.
    if (!services.open_app_db) return base::fail(base::ErrorKind::invalid_input, "chat threads need velk.db");
    return router::handle_all(router, std::make_shared<Commands>(std::move(services)), bindings);
}

}  // namespace velk_terminal::commands::model_threads

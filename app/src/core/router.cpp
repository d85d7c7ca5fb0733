#include "velk_terminal/core/router.hpp"

#include <cassert>
#include <exception>
#include <utility>

#include "base/log.hpp"

namespace velk_terminal::router {
namespace {

constexpr std::string_view log_target = "velk_terminal::router";

void run_command(const Handler& handler, Call call) {
    Answer answer;
    // Nothing a command does may throw across the router; a stray exception
    // becomes the page's rejection.
    try {
        answer = handler(Args(call.command, call.args));
    } catch (const nlohmann::json::exception& error) {
        // The library's text names its own internals; the page hears what went wrong.
        base::log::error(log_target, "command {} failed: {}", call.command, error.what());
        answer =
            std::unexpected(fmt::format("command {} failed: a value did not have the expected form", call.command));
    } catch (const std::exception& error) {
        base::log::error(log_target, "command {} failed: {}", call.command, error.what());
        answer = std::unexpected(fmt::format("command {} failed: {}", call.command, error.what()));
    }
    std::move(call.responder).settle(std::move(answer));
}

// "a string" for the library's "string", as the router names an expected type.
std::string with_article(std::string_view type) {
    if (type == "null") return std::string(type);
    const bool vowel = !type.empty() && std::string_view("aeiou").find(type.front()) != std::string_view::npos;
    return fmt::format("{} {}", vowel ? "an" : "a", type);
}

// The JSON library's refusals begin "[json.exception.<kind>.<id>] " and name
// its own internals ("cannot use at() with string"). A wrong type is said
// again in the router's words; an other_error carries the words of a reader
// of a command's own type; anything else is never shown as it is.
std::string plain_reason(std::string_view reason) {
    constexpr std::string_view tag = "[json.exception.";
    if (!reason.starts_with(tag)) return std::string(reason);
    const auto end = reason.find("] ");
    if (end == std::string_view::npos) return "the value does not have the form the command takes";
    const std::string_view kind = reason.substr(tag.size(), end - tag.size());
    const std::string_view text = reason.substr(end + 2);
    if (kind.starts_with("other_error.")) return std::string(text);
    constexpr std::string_view must = "type must be ", but = ", but is ";
    if (kind == "type_error.302" && text.starts_with(must)) {
        const auto split = text.find(but);
        if (split != std::string_view::npos)
            return fmt::format("type must be {}, but is {}",
                               with_article(text.substr(must.size(), split - must.size())),
                               text.substr(split + but.size()));
    }
    return "the value does not have the form the command takes";
}

}  // namespace

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (settle_) std::move(*this).reject("the command ended without an answer");
        settle_ = std::exchange(other.settle_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (settle_) std::move(*this).reject("the command ended without an answer");
}

void Responder::settle(Answer answer) && {
    assert(settle_ && "a call is answered once");
    if (!settle_) return;
    // Emptied before the call, so a settle that throws still counts as the one.
    Settle settle = std::exchange(settle_, nullptr);
    settle(std::move(answer));
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string not_built_text(std::string_view command) {
    return fmt::format("command {} is not available in this build yet", command);
}

const nlohmann::json* Args::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    if (found == args_.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, plain_reason(reason));
}

Router::Router(base::TaskPool& runtime, shell::ShellHost& shell) : runtime_(runtime), shell_(shell) {
    for (const CommandSpec& spec : command_table()) entries_.emplace(spec.name, Entry{spec.kind, nullptr});
}

base::Result<void> Router::handle(std::string_view command, Handler handler) {
    const auto found = entries_.find(command);
    if (found == entries_.end())
        return base::fail(base::ErrorKind::invalid_input, fmt::format("{} is not a command of the table", command));
    found->second.handler = std::make_shared<const Handler>(std::move(handler));
    return {};
}

bool Router::operator()(Call& call) const {
    const auto found = entries_.find(call.command);
    if (found == entries_.end()) return false;
    const Entry& entry = found->second;
    if (!entry.handler) {
        std::move(call.responder).reject(not_built_text(call.command));
        return true;
    }
    auto task = [handler = entry.handler, call = std::move(call)]() mutable { run_command(*handler, std::move(call)); };
    if (entry.kind == CommandKind::synchronous) {
        shell_.run_on_main_thread(std::move(task));
    } else {
        runtime_.spawn(std::move(task));
    }
    return true;
}

CallHandler Router::as_handler() const {
    return [this](Call& call) { return (*this)(call); };
}

}  // namespace velk_terminal::router

#pragma once
// The one way the web interface reaches the core: a page calls a command by
// name with one JSON object of arguments, and its promise is settled once.
// The router finds the command by its exact name and runs it, synchronous ones
// on the GUI thread and the others as tasks on the runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "velk_terminal/core/command_table.hpp"
#include "velk_terminal/core/shell_host.hpp"

namespace velk_terminal::router {

// What settles a page's promise: a value, or the rejection's text.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Settles one call exactly once. Dropped unsettled, it rejects, so a page
// never waits forever on a command that lost its answer.
class Responder {
public:
    using Settle = std::move_only_function<void(Answer)>;

    explicit Responder(Settle settle) : settle_(std::move(settle)) {}
    Responder(Responder&& other) noexcept : settle_(std::exchange(other.settle_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void settle(Answer answer) &&;
    void resolve(nlohmann::ordered_json value) && { std::move(*this).settle(std::move(value)); }
    void reject(std::string text) && { std::move(*this).settle(std::unexpected(std::move(text))); }

    bool settled() const { return !settle_; }

private:
    Settle settle_;
};

// The webview a call came from, as the shell reports it.
struct Caller {
    std::string label;
    std::optional<std::string> url;  // none when the shell could not read it
};

struct Call {
    Caller webview;
    std::string command;
    nlohmann::json args;
    Responder responder;
};

// Answers a call (true), or declines it untouched so the shell answers
// "Command X not found" (false).
using CallHandler = std::function<bool(Call&)>;

// The shell's own rejection for a name nobody handles.
std::string not_found_text(std::string_view command);
// What a listed command answers until its handler is registered.
std::string not_built_text(std::string_view command);

// A command's arguments, read by the page's lower camel case keys. A key that
// is absent or null is "none"; args that are not an object have no keys.
class Args {
public:
    Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    template <class T>
    std::expected<T, std::string> required(std::string_view key) const {
        const nlohmann::json* value = find(key);
        if (value == nullptr)
            return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
        return convert<T>(key, *value);
    }

    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        const nlohmann::json* value = find(key);
        if (value == nullptr) return std::optional<T>{};
        auto converted = convert<T>(key, *value);
        if (!converted) return std::unexpected(std::move(converted.error()));
        return std::optional<T>(std::move(*converted));
    }

    std::string_view command() const { return command_; }

private:
    const nlohmann::json* find(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view reason) const;

    template <class T>
    std::expected<T, std::string> convert(std::string_view key, const nlohmann::json& value) const {
        // The library turns 1.5 into 1 and -1 into a huge unsigned; a count
        // from the page must be a whole number that fits.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (!value.is_number())
                return std::unexpected(
                    invalid(key, fmt::format("type must be an integer, but is {}", value.type_name())));
            if (!fits<T>(value))
                return std::unexpected(invalid(key, fmt::format("{} is not a whole number that fits", value.dump())));
        }
        try {
            return value.get<T>();
        } catch (const nlohmann::json::exception& error) {
            return std::unexpected(invalid(key, error.what()));
        }
    }

    template <class T>
    static bool fits(const nlohmann::json& value) {
        if (value.is_number_unsigned()) return std::in_range<T>(value.get<std::uint64_t>());
        if (value.is_number_integer()) return std::in_range<T>(value.get<std::int64_t>());
        return false;
    }

    std::string_view command_;
    const nlohmann::json& args_;
};

// Reads a command's arguments one line each. The first failure is kept and
// later reads answer empty values unread, so a handler checks once, after its
// reads, and answers the same text `Args` would have:
//     ArgReader read(args);
//     const auto id = read.required<std::string>("id");
//     if (read.failed()) return read.error();
class ArgReader {
public:
    explicit ArgReader(const Args& args) : args_(args) {}

    template <class T>
    T required(std::string_view key) {
        if (error_) return T{};
        return kept(args_.required<T>(key));
    }

    template <class T>
    std::optional<T> optional(std::string_view key) {
        if (error_) return std::nullopt;
        return kept(args_.optional<T>(key));
    }

    bool failed() const { return error_.has_value(); }
    // The first failure's text, as the page sees it.
    std::unexpected<std::string> error() const { return std::unexpected(error_.value_or(std::string())); }

private:
    template <class T>
    T kept(std::expected<T, std::string> read) {
        if (read) return std::move(*read);
        error_ = std::move(read.error());
        return T{};
    }

    const Args& args_;
    std::optional<std::string> error_;
};

// A command's body: reads its arguments first, then answers a value (null
// when it has none) or the error text the page sees unchanged.
using Handler = std::function<Answer(const Args&)>;

// Turns an error value into the page's rejection text, unchanged.
inline Answer answer_error(const base::Error& error) { return std::unexpected(error.message); }

class Router {
public:
    // `runtime` runs asynchronous commands; `shell` runs synchronous ones on
    // its GUI thread. Both outlive the router.
    Router(base::TaskPool& runtime, shell::ShellHost& shell);

    // Installs the body of a listed command, once, before the shell delivers
    // calls. A name outside the table is refused: the table is fixed.
    base::Result<void> handle(std::string_view command, Handler handler);

    // The router's side of the shell's call handler.
    bool operator()(Call& call) const;
    CallHandler as_handler() const;

private:
    struct Entry {
        CommandKind kind;
        std::shared_ptr<const Handler> handler;  // none until built
    };

    std::unordered_map<std::string_view, Entry> entries_;
    base::TaskPool& runtime_;
    shell::ShellHost& shell_;
};

// A command's name and the member function of `Commands` that answers it.
template <class Commands>
struct Binding {
    std::string_view name;
    Answer (Commands::*body)(const Args&);
};

// The same, for a command object whose commands leave it as it is.
template <class Commands>
struct ConstBinding {
    std::string_view name;
    Answer (Commands::*body)(const Args&) const;
};

// Installs member functions of one shared command object, each under its
// name: how a command module registers what it built.
// A binding is a (name, member function) pair, as `Binding` or `ConstBinding` holds one.
template <class Commands, class Binding, std::size_t N>
base::Result<void> handle_all(Router& router, std::shared_ptr<Commands> commands, const Binding (&bindings)[N]) {
    for (const auto& [name, body] : bindings) {
        auto installed = router.handle(name, [commands, body](const Args& args) { return ((*commands).*body)(args); });
        if (!installed) return installed;
    }
    return {};
}

}  // namespace velk_terminal::router

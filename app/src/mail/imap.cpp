#include "velk_terminal/mail/imap.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace velk_terminal::mail::imap {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A hostile server is not followed past this.
constexpr std::size_t max_line_bytes = 1u << 20;

Failure timed_out() { return {Failure::Cause::timed_out, std::string(no_answer_text)}; }

// One response: its lines joined by CRLF where a literal ended a line, and
// the literals in order.
struct Response {
    std::string text;
    std::vector<std::string> literals;
};

// A parsed value of a response: an atom (NIL included), a string (quoted or
// literal) or a parenthesised list.
struct Value {
    enum class Kind { atom, string, list } kind = Kind::atom;
    std::string text;
    std::vector<Value> items;

    bool is_atom(std::string_view name) const {
        return kind == Kind::atom && base::ascii_lower(text) == base::ascii_lower(name);
    }
};

std::optional<std::uint32_t> number_of(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Reads values out of a response from a position on.
class Parser {
public:
    Parser(Response& response, std::size_t at) : r_(response), at_(at) {}

    std::optional<Value> value() {
        skip_spaces();
        if (at_ >= r_.text.size()) return std::nullopt;
        const char c = r_.text[at_];
        if (c == '(') return list();
        if (c == '"') return quoted();
        if (c == '{') return literal();
        return atom();
    }

private:
    void skip_spaces() {
        while (at_ < r_.text.size() && r_.text[at_] == ' ') ++at_;
    }

    // A hostile server's nesting ends here, not in the stack.
    static constexpr int max_depth = 32;

    std::optional<Value> list() {
        if (++depth_ > max_depth) return std::nullopt;
        ++at_;
        Value out{Value::Kind::list, {}, {}};
        for (;;) {
            skip_spaces();
            if (at_ >= r_.text.size()) return std::nullopt;
            if (r_.text[at_] == ')') {
                ++at_;
                --depth_;
                return out;
            }
            auto item = value();
            if (!item) return std::nullopt;
            out.items.push_back(std::move(*item));
        }
    }

    std::optional<Value> quoted() {
        ++at_;
        Value out{Value::Kind::string, {}, {}};
        while (at_ < r_.text.size()) {
            const char c = r_.text[at_++];
            if (c == '"') return out;
            if (c == '\\' && at_ < r_.text.size()) {
                out.text.push_back(r_.text[at_++]);
            } else {
                out.text.push_back(c);
            }
        }
        return std::nullopt;
    }

    // "{n}" at a line's end: the next literal of the response.
    std::optional<Value> literal() {
        const auto close = r_.text.find('}', at_);
        if (close == std::string::npos || r_.text.compare(close + 1, 2, "\r\n") != 0) return std::nullopt;
        if (next_literal_ >= r_.literals.size()) return std::nullopt;
        at_ = close + 3;
        return Value{Value::Kind::string, std::move(r_.literals[next_literal_++]), {}};
    }

    // Up to a space, a parenthesis or the line's end; brackets are kept whole,
    // so "BODY[]" is one atom.
    std::optional<Value> atom() {
        Value out;
        int depth = 0;
        while (at_ < r_.text.size()) {
            const char c = r_.text[at_];
            if (c == '\r' || (depth == 0 && (c == ' ' || c == '(' || c == ')'))) break;
            if (c == '[') ++depth;
            if (c == ']' && depth > 0) --depth;
            out.text.push_back(c);
            ++at_;
        }
        if (out.text.empty()) return std::nullopt;
        return out;
    }

    Response& r_;
    std::size_t at_;
    std::size_t next_literal_ = 0;
    int depth_ = 0;
};

// The literal length a line ends with: "{n}" or "{n+}".
std::optional<std::size_t> literal_at_end(std::string_view line) {
    if (!line.ends_with('}')) return std::nullopt;
    const auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.ends_with('+')) digits.remove_suffix(1);
    std::size_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return n;
}

bool needs_literal(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        return c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) >= 0x80;
    });
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A command argument: our own syntax as it is, or outside text to be quoted or
// sent as a literal.
struct Raw {
    std::string text;
};
struct Text {
    std::string_view text;
};
// Bytes that always go as a literal: a message.
struct Literal {
    std::string_view bytes;
};
using Arg = std::variant<Raw, Text, Literal>;

}  // namespace

Refused refusal(const Failure& failure, std::string_view kind) {
    if (failure.cause == Failure::Cause::timed_out) return {"unreachable", failure.text};
    return {std::string(kind), failure.text};
}

nlohmann::ordered_json Refused::to_json() const { return {{"kind", kind}, {"text", text}}; }

nlohmann::ordered_json Reached::to_json() const { return {{"inbox", inbox}}; }

std::string xoauth2(std::string_view user, std::string_view token) {
    return fmt::format("user={}\x01" "auth=Bearer {}\x01\x01", user, token);
}

bool valid_server_name(std::string_view host) {
    const std::string text(host);
    unsigned char address[16];
    if (::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1)
        return true;
    if (host.empty() || host.size() > 253) return false;
    std::string_view last;
    for (std::string_view rest = host;;) {
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::ranges::all_of(label, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            }))
            return false;
        last = label;
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the connection ----

class Connection {
public:
    explicit Connection(const Reach& reach) : limits_(reach.limits) {}

    Outcome<void> open(std::string_view host, std::uint16_t port, const Reach& reach);

    const Limits& limits() const { return limits_; }
    Clock::time_point step_deadline() const { return Clock::now() + limits_.step; }
    Clock::time_point message_deadline() const { return Clock::now() + limits_.message; }

    // A new answer begins: what it may hold is counted afresh.
    void begin_answer() { answer_left_ = limits_.answer_bytes; }
    Step<Response> read_response(Clock::time_point deadline);
    // Sends one tagged command; literals wait for the server's go-ahead.
    Step<std::string> send(const std::vector<Arg>& args, Clock::time_point deadline);
    // Reads to the tagged answer of `tag`; untagged answers go to `untagged`,
    // continuation requests to `more` (a failure without one).
    template <class Untagged, class More>
    Step<void> finish(std::string_view tag, std::string_view command, Clock::time_point deadline,
                      Untagged&& untagged, More&& more);

    // A line of our own, as AUTHENTICATE's answers are.
    Step<void> write_line(std::string_view line, Clock::time_point deadline) {
        return write(std::string(line) + "\r\n", deadline);
    }

    // The tag of a UID FETCH whose answers are still coming.
    std::optional<std::string> fetching;

private:
    // Runs one operation to its handler or the deadline; past it the socket
    // (and `also`, such as a resolver) is cancelled and the connection given up.
    template <class Start>
    Step<std::size_t> wait(Start&& start, Clock::time_point deadline, const std::function<void()>& also = {});
    Step<void> write(std::string_view bytes, Clock::time_point deadline);
    Step<void> fill(Clock::time_point deadline);
    Step<std::string> read_line(Clock::time_point deadline);
    Step<std::string> read_exactly(std::size_t n, Clock::time_point deadline);
    Step<void> await_go_ahead(Clock::time_point deadline);
    // Past a bound the rest of the answer would be read as answers: the
    // connection is closed, so the server stops and nothing later is trusted.
    void give_up();
    // Counts n more bytes of the answer; false past its bound.
    bool take(std::size_t n);
    Failure over_the_answer_limit();

    Limits limits_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    std::optional<asio::ssl::stream<tcp::socket>> stream_;
    std::string buffer_;
    std::size_t read_at_ = 0;
    bool abandoned_ = false;
    std::size_t answer_left_ = 0;
    unsigned tags_ = 0;
};

void Connection::give_up() {
    abandoned_ = true;
    boost::system::error_code ignored;
    stream_->lowest_layer().cancel(ignored);
    stream_->lowest_layer().close(ignored);
}

bool Connection::take(std::size_t n) {
    if (n > answer_left_) return false;
    answer_left_ -= n;
    return true;
}

Failure Connection::over_the_answer_limit() {
    give_up();
    return {Failure::Cause::broken,
            fmt::format("the server sent an answer of more than {} bytes", limits_.answer_bytes)};
}

template <class Start>
Step<std::size_t> Connection::wait(Start&& start, Clock::time_point deadline, const std::function<void()>& also) {
    if (abandoned_) return std::unexpected(Failure{Failure::Cause::broken, "the connection was abandoned"});
    std::optional<std::pair<boost::system::error_code, std::size_t>> done;
    start([&done](const boost::system::error_code& error, std::size_t n) { done.emplace(error, n); });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
        // The step is given up: the socket goes, and the handler runs once cancelled.
        if (also) also();
        give_up();
        io_.restart();
        io_.run();
        return std::unexpected(timed_out());
    }
    if (const auto& error = done->first) {
        abandoned_ = true;
        const bool closed = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
        return std::unexpected(Failure{closed ? Failure::Cause::closed : Failure::Cause::broken,
                                       closed ? "the server closed the connection" : error.message()});
    }
    return done->second;
}

Outcome<void> Connection::open(std::string_view host, std::uint16_t port, const Reach& reach) {
    stream_.emplace(io_, tls_);
    const auto deadline = step_deadline();
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    auto resolved = wait(
        [&](auto done) {
            resolver.async_resolve(std::string(host), std::to_string(port),
                                   [&, done](const boost::system::error_code& error, tcp::resolver::results_type found) {
                                       endpoints = std::move(found);
                                       done(error, 0);
                                   });
        },
        deadline, [&] { resolver.cancel(); });
    if (!resolved) return std::unexpected(refusal(resolved.error(), "unreachable"));
    auto connected = wait(
        [&](auto done) {
            asio::async_connect(stream_->lowest_layer(), endpoints,
                                [done](const boost::system::error_code& error, const tcp::endpoint&) { done(error, 0); });
        },
        deadline);
    if (!connected) return std::unexpected(refusal(connected.error(), "unreachable"));

    if (!valid_server_name(host)) return std::unexpected(Refused{"other", fmt::format("{} is not a valid server name", host)});
    SSL_CTX* context = tls_.native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    boost::system::error_code error;
    if (reach.trusted_roots) {
        tls_.load_verify_file(reach.trusted_roots->string(), error);
        if (error) return std::unexpected(Refused{"other", error.message()});
    } else {
        (void)tls_.set_default_verify_paths(error);  // a root that cannot be read is skipped
    }
    SSL* ssl = stream_->native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    const std::string name(host);
    unsigned char address[16];
    const bool ip = ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
    const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                          : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    if (!named) return std::unexpected(Refused{"other", "the server name cannot be checked"});

    auto shaken = wait(
        [&](auto done) {
            stream_->async_handshake(asio::ssl::stream_base::client,
                                     [done](const boost::system::error_code& e) { done(e, 0); });
        },
        step_deadline());
    if (!shaken) {
        Refused refused = refusal(shaken.error(), "unreachable");
        if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK && shaken.error().cause != Failure::Cause::timed_out)
            refused.text = fmt::format("{}: {}", refused.text, X509_verify_cert_error_string(verified));
        return std::unexpected(std::move(refused));
    }
    return {};
}

Step<void> Connection::write(std::string_view bytes, Clock::time_point deadline) {
    auto written = wait(
        [&](auto done) { asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()), done); }, deadline);
    if (!written) return std::unexpected(written.error());
    return {};
}

Step<void> Connection::fill(Clock::time_point deadline) {
    // What was read already goes, so the buffer holds one response at most.
    buffer_.erase(0, read_at_);
    read_at_ = 0;
    char chunk[65536];
    auto got = wait([&](auto done) { stream_->async_read_some(asio::buffer(chunk), done); }, deadline);
    if (!got) return std::unexpected(got.error());
    buffer_.append(chunk, *got);
    return {};
}

Step<std::string> Connection::read_line(Clock::time_point deadline) {
    std::size_t scanned = 0;  // bytes after read_at_ known to hold no line end
    for (;;) {
        const auto end = buffer_.find("\r\n", read_at_ + scanned);
        if (end != std::string::npos) {
            if (!take(end + 2 - read_at_)) return std::unexpected(over_the_answer_limit());
            std::string line = buffer_.substr(read_at_, end - read_at_);
            read_at_ = end + 2;
            return line;
        }
        const std::size_t unread = buffer_.size() - read_at_;
        if (unread > max_line_bytes) {
            abandoned_ = true;
            return std::unexpected(Failure{Failure::Cause::broken, "the server sent a line over the limit"});
        }
        scanned = unread == 0 ? 0 : unread - 1;  // a CR may end what came so far
        if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
    }
}

Step<std::string> Connection::read_exactly(std::size_t n, Clock::time_point deadline) {
    std::string out;
    out.reserve(n);
    for (;;) {
        const std::size_t take = std::min(n - out.size(), buffer_.size() - read_at_);
        out.append(buffer_, read_at_, take);
        read_at_ += take;
        if (out.size() == n) return out;
        if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
    }
}

Step<Response> Connection::read_response(Clock::time_point deadline) {
    Response response;
    for (;;) {
        auto line = read_line(deadline);
        if (!line) return std::unexpected(line.error());
        response.text += *line;
        const auto literal = literal_at_end(*line);
        if (!literal) return response;
        if (*literal > limits_.literal_bytes) {
            give_up();
            return std::unexpected(
                Failure{Failure::Cause::broken, fmt::format("the server sent a literal of {} bytes", *literal)});
        }
        // Counted before it is read: a literal that cannot fit is never held in part.
        if (!take(*literal)) return std::unexpected(over_the_answer_limit());
        auto bytes = read_exactly(*literal, deadline);
        if (!bytes) return std::unexpected(bytes.error());
        response.literals.push_back(std::move(*bytes));
        response.text += "\r\n";
    }
}

Step<void> Connection::await_go_ahead(Clock::time_point deadline) {
    for (;;) {
        auto response = read_response(deadline);
        if (!response) return std::unexpected(response.error());
        if (response->text.starts_with('+')) return {};
        if (!response->text.starts_with("* "))
            return std::unexpected(
                Failure{Failure::Cause::answered, "the server refused a literal: " + base::to_valid_utf8(response->text)});
    }
}

Step<std::string> Connection::send(const std::vector<Arg>& args, Clock::time_point deadline) {
    begin_answer();
    std::string tag = fmt::format("v{}", ++tags_);
    std::string pending = tag;
    for (const Arg& arg : args) {
        pending.push_back(' ');
        if (const auto* raw = std::get_if<Raw>(&arg)) {
            pending += raw->text;
            continue;
        }
        const auto* literal = std::get_if<Literal>(&arg);
        const std::string_view text = literal ? literal->bytes : std::get<Text>(arg).text;
        if (!literal && !needs_literal(text)) {
            pending += quoted(text);
            continue;
        }
        pending += fmt::format("{{{}}}\r\n", text.size());
        if (auto sent = write(pending, deadline); !sent) return std::unexpected(sent.error());
        if (auto ready = await_go_ahead(deadline); !ready) return std::unexpected(ready.error());
        if (auto sent = write(text, deadline); !sent) return std::unexpected(sent.error());
        pending.clear();
    }
    pending += "\r\n";
    if (auto sent = write(pending, deadline); !sent) return std::unexpected(sent.error());
    return tag;
}

// The tagged answer: OK, or a failure quoting the server's status words.
static Step<void> status_of(std::string_view tag, std::string_view command, std::string_view text) {
    std::string_view rest = text.substr(tag.size() + 1);
    if (base::ascii_lower(rest.substr(0, 3)) == "ok " || base::ascii_lower(rest) == "ok") return {};
    return std::unexpected(
        Failure{Failure::Cause::answered, fmt::format("the server answered {} with {}", command, base::to_valid_utf8(rest))});
}

template <class Untagged, class More>
Step<void> Connection::finish(std::string_view tag, std::string_view command, Clock::time_point deadline,
                              Untagged&& untagged, More&& more) {
    for (;;) {
        auto response = read_response(deadline);
        if (!response) return std::unexpected(response.error());
        const std::string& text = response->text;
        if (text.starts_with("* ")) {
            untagged(*response);
        } else if (text.starts_with('+')) {
            if (auto answered = more(); !answered) return answered;
        } else if (text.size() > tag.size() && text.starts_with(tag) && text[tag.size()] == ' ') {
            return status_of(tag, command, text);
        }
    }
}

// ---- the session ----

namespace {

void ignore(const Response&) {}
Step<void> no_continuation() {
    return std::unexpected(Failure{Failure::Cause::answered, "the server asked for more than the command gives"});
}

// The words after "* " and, for "* n WORD", the number.
struct Untagged {
    std::optional<std::uint32_t> number;
    std::string word;
    std::size_t after = 0;  // where the rest begins
};

Untagged untagged_of(const Response& response) {
    Untagged out;
    std::size_t at = 2;
    auto next_word = [&] {
        const auto end = std::min(response.text.find_first_of(" \r", at), response.text.size());
        std::string word = response.text.substr(at, end - at);
        at = end < response.text.size() && response.text[end] == ' ' ? end + 1 : end;
        return word;
    };
    std::string first = next_word();
    if (auto number = number_of(first)) {
        out.number = number;
        first = next_word();
    }
    out.word = base::ascii_lower(first);
    out.after = at;
    return out;
}

std::optional<std::uint32_t> code_number(std::string_view text, std::string_view code) {
    const auto at = base::ascii_lower(text).find(base::ascii_lower(fmt::format("[{} ", code)));
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + code.size() + 2;
    const auto end = text.find(']', start);
    if (end == std::string_view::npos) return std::nullopt;
    return number_of(text.substr(start, end - start));
}

}  // namespace

void CloseConnection::operator()(Connection* connection) const { std::default_delete<Connection>{}(connection); }

Session::Session(ConnectionPtr connection) : connection_(std::move(connection)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const Limits& Session::limits() const { return connection_->limits(); }

Step<void> Session::greeting() {
    connection_->begin_answer();
    auto greeted = connection_->read_response(connection_->step_deadline());
    if (!greeted) {
        if (greeted.error().cause == Failure::Cause::closed)
            return std::unexpected(Failure{Failure::Cause::closed, std::string(no_greeting_text)});
        return std::unexpected(greeted.error());
    }
    return {};
}

Step<void> Session::login(std::string_view user, std::string_view password) {
    const auto deadline = connection_->step_deadline();
    auto tag = connection_->send({Raw{"LOGIN"}, Text{user}, Text{password}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    return connection_->finish(*tag, "LOGIN", deadline, ignore, no_continuation);
}

Step<void> Session::authenticate_xoauth2(std::string_view user, std::string_view token) {
    const auto deadline = connection_->step_deadline();
    auto tag = connection_->send({Raw{"AUTHENTICATE XOAUTH2"}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    // The first go-ahead gets the initial response; a later one (the server's
    // error as a challenge) an empty line, so the server ends with its NO.
    bool answered = false;
    const std::string initial = base::to_base64(xoauth2(user, token));
    return connection_->finish(*tag, "AUTHENTICATE", deadline, ignore, [&]() -> Step<void> {
        const std::string_view line = answered ? std::string_view() : std::string_view(initial);
        answered = true;
        return connection_->write_line(line, deadline);
    });
}

Step<void> Session::id() {
    const auto deadline = connection_->step_deadline();
    auto tag = connection_->send({Raw{R"(ID ("name" "Velk" "version" "0.1.0" "vendor" "Velk"))"}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    return connection_->finish(*tag, "ID", deadline, ignore, no_continuation);
}

Step<Examined> Session::examine(std::string_view folder) {
    const auto deadline = connection_->step_deadline();
    auto tag = connection_->send({Raw{"EXAMINE"}, Text{folder}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    Examined examined;
    auto done = connection_->finish(
        *tag, "EXAMINE", deadline,
        [&](const Response& response) {
            const Untagged answer = untagged_of(response);
            if (answer.number && answer.word == "exists") examined.exists = *answer.number;
            if (!answer.number && answer.word == "ok") {
                if (auto validity = code_number(response.text, "UIDVALIDITY")) examined.uid_validity = validity;
            }
        },
        no_continuation);
    if (!done) return std::unexpected(done.error());
    return examined;
}

Step<std::vector<Folder>> Session::list() {
    const auto deadline = connection_->step_deadline();
    auto tag = connection_->send({Raw{R"(LIST "" "*")"}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    std::vector<Folder> folders;
    auto done = connection_->finish(
        *tag, "LIST", deadline,
        [&](Response& response) {
            const Untagged answer = untagged_of(response);
            if (answer.number || answer.word != "list") return;
            Parser parser(response, answer.after);
            auto attributes = parser.value();
            auto delimiter = parser.value();
            auto name = parser.value();
            if (!attributes || attributes->kind != Value::Kind::list || !delimiter || !name ||
                name->kind == Value::Kind::list)
                return;
            Folder folder{.name = std::move(name->text), .attributes = {}};
            for (auto& attribute : attributes->items) folder.attributes.push_back(std::move(attribute.text));
            folders.push_back(std::move(folder));
        },
        no_continuation);
    if (!done) return std::unexpected(done.error());
    return folders;
}

Step<std::vector<std::uint32_t>> Session::uid_search_from(std::uint32_t first) {
    const auto deadline = connection_->step_deadline();
    auto tag = connection_->send({Raw{fmt::format("UID SEARCH UID {}:*", first)}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    std::vector<std::uint32_t> uids;
    auto done = connection_->finish(
        *tag, "UID SEARCH", deadline,
        [&](const Response& response) {
            const Untagged answer = untagged_of(response);
            if (answer.number || answer.word != "search") return;
            std::string_view rest = std::string_view(response.text).substr(answer.after);
            while (!rest.empty()) {
                const auto space = rest.find(' ');
                if (auto uid = number_of(rest.substr(0, space))) uids.push_back(*uid);
                if (space == std::string_view::npos) break;
                rest.remove_prefix(space + 1);
            }
        },
        no_continuation);
    if (!done) return std::unexpected(done.error());
    return uids;
}

Step<void> Session::uid_fetch(const std::vector<std::uint32_t>& uids) {
    std::string set;
    for (const std::uint32_t uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    auto tag = connection_->send({Raw{fmt::format("UID FETCH {} (UID BODY.PEEK[])", set)}}, connection_->step_deadline());
    if (!tag) return std::unexpected(tag.error());
    connection_->fetching = std::move(*tag);
    return {};
}

Step<std::optional<Fetched>> Session::next_fetched() {
    if (!connection_->fetching) return std::optional<Fetched>{};
    const std::string tag = *connection_->fetching;
    for (;;) {
        connection_->begin_answer();
        auto response = connection_->read_response(connection_->message_deadline());
        if (!response) {
            connection_->fetching.reset();
            if (response.error().cause == Failure::Cause::timed_out)
                return std::unexpected(Failure{Failure::Cause::timed_out, std::string(late_message_text)});
            return std::unexpected(response.error());
        }
        const std::string& text = response->text;
        if (text.size() > tag.size() && text.starts_with(tag) && text[tag.size()] == ' ') {
            connection_->fetching.reset();
            if (auto status = status_of(tag, "UID FETCH", text); !status) return std::unexpected(status.error());
            return std::optional<Fetched>{};
        }
        if (!text.starts_with("* ")) continue;
        const Untagged answer = untagged_of(*response);
        if (!answer.number || answer.word != "fetch") continue;
        Parser parser(*response, answer.after);
        auto items = parser.value();
        if (!items || items->kind != Value::Kind::list) return Fetched{};
        Fetched fetched;
        for (std::size_t i = 0; i + 1 < items->items.size(); i += 2) {
            Value& name = items->items[i];
            Value& value = items->items[i + 1];
            if (name.is_atom("UID")) fetched.uid = number_of(value.text);
            if (name.is_atom("BODY[]") && value.kind == Value::Kind::string) fetched.body = std::move(value.text);
        }
        return fetched;
    }
}

Step<void> Session::append(std::string_view folder, std::string_view flags, std::string_view message) {
    const bool plain_flags = std::ranges::all_of(flags, [](char c) {
        return c == '\\' || c == ' ' || c == '(' || c == ')' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    if (!plain_flags) return std::unexpected(Failure{Failure::Cause::answered, "not a flag list"});
    const auto deadline = connection_->step_deadline();
    // A message is always a literal, whatever bytes it holds.
    auto tag = connection_->send({Raw{"APPEND"}, Text{folder}, Raw{std::string(flags)}, Literal{message}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    return connection_->finish(*tag, "APPEND", deadline, ignore, no_continuation);
}

Step<void> Session::logout() {
    const auto deadline = connection_->step_deadline();
    auto tag = connection_->send({Raw{"LOGOUT"}}, deadline);
    if (!tag) return std::unexpected(tag.error());
    return connection_->finish(*tag, "LOGOUT", deadline, ignore, no_continuation);
}

// ---- signing in ----

Outcome<ConnectionPtr> connect(std::string_view host, std::uint16_t port, const Reach& reach) {
    ConnectionPtr connection(new Connection(reach));
    if (auto opened = connection->open(host, port, reach); !opened) return std::unexpected(opened.error());
    return connection;
}

namespace {

template <class SignIn>
Outcome<Session> open_with(ConnectionPtr connection, SignIn&& sign_in) {
    Session session(std::move(connection));
    if (auto greeted = session.greeting(); !greeted) return std::unexpected(refusal(greeted.error(), "unreachable"));
    if (auto signed_in = sign_in(session); !signed_in) return std::unexpected(refusal(signed_in.error(), "refused"));
    (void)session.id();
    return session;
}

}  // namespace

Outcome<Session> open_over(ConnectionPtr connection, std::string_view user, std::string_view password) {
    return open_with(std::move(connection), [&](Session& session) { return session.login(user, password); });
}

Outcome<Session> open_with_token(ConnectionPtr connection, std::string_view user,
                                 std::string_view token) {
    return open_with(std::move(connection),
                     [&](Session& session) { return session.authenticate_xoauth2(user, token); });
}

Outcome<Reached> check_over(Session& session) {
    auto examined = session.examine("INBOX");
    (void)session.logout();
    if (!examined) return std::unexpected(refusal(examined.error()));
    return Reached{examined->exists};
}

}  // namespace velk_terminal::mail::imap

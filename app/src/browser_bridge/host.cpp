#include "velk_terminal/browser_bridge/host.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "velk_terminal/core/paths.hpp"

namespace velk_terminal::browser_bridge::host {

namespace {

namespace http = boost::beast::http;
using boost::asio::local::stream_protocol;
using nlohmann::json;

constexpr std::size_t discard_chunk = 8'192;

IoError invalid_data(std::string message) {
    return IoError{IoError::Kind::invalid_data, std::move(message)};
}

IoError os_error(int err) {
    return IoError{IoError::Kind::other, std::system_category().message(err)};
}

std::expected<void, IoError> read_exact(Reader& reader, std::span<char> into) {
    while (!into.empty()) {
        auto read = reader.read_some(into);
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) return std::unexpected(IoError{IoError::Kind::unexpected_eof, "unexpected end of file"});
        into = into.subspan(*read);
    }
    return {};
}

std::expected<void, IoError> discard(Reader& reader, std::uint64_t remaining) {
    std::array<char, discard_chunk> sink{};
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sink.size()));
        auto read = reader.read_some(std::span(sink.data(), want));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) return std::unexpected(invalid_data("truncated over-cap frame"));
        remaining -= *read;
    }
    return {};
}

json failure(json id, int status, std::string error) {
    return json{{"id", std::move(id)}, {"ok", false}, {"status", status}, {"error", std::move(error)}};
}

json relayed(json id, const Posted& posted) {
    const bool ok = posted.status >= 200 && posted.status <= 299;
    json answer{{"id", std::move(id)}, {"ok", ok}, {"status", posted.status}};
    auto parsed = base::parse_json(posted.text);
    if (ok) {
        answer["body"] = parsed ? std::move(*parsed) : json(posted.text);
    } else {
        answer["error"] = posted.text;
        if (parsed) answer["body"] = std::move(*parsed);
    }
    return answer;
}

// One POST as a chain of asynchronous steps, so that the caller can bound the
// whole exchange; each step sets the outcome or starts the next.
struct Exchange {
    Exchange(boost::asio::io_context& context, std::string_view target, const json& body)
        : connection(context), request{http::verb::post, target, 11} {
        request.set(http::field::host, "velk-terminal");
        request.set(http::field::content_type, "application/json");
        request.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
        request.prepare_payload();
        parser.body_limit(frame_cap);
    }

    void start(const stream_protocol::endpoint& endpoint) {
        connection.async_connect(endpoint, [this](boost::system::error_code connect_error) {
            if (connect_error) return fail(std::string(not_running));
            http::async_write(connection, request, [this](boost::system::error_code write_error, std::size_t) {
                if (write_error) return fail("vault socket: request: " + write_error.message());
                http::async_read_header(connection, buffer, parser,
                                        [this](boost::system::error_code error, std::size_t) { on_header(error); });
            });
        });
    }

    void on_header(boost::system::error_code error) {
        // A declared length over the cap is already refused with the head.
        if (error == http::error::body_limit) return over_cap();
        if (error) return fail("vault socket: request: " + error.message());
        http::async_read(connection, buffer, parser, [this](boost::system::error_code body_error, std::size_t) {
            if (body_error) return over_cap();
            outcome =
                Posted{static_cast<std::uint16_t>(parser.get().result_int()), base::to_valid_utf8(parser.get().body())};
        });
    }

    void fail(std::string text) { outcome = std::unexpected(std::move(text)); }
    void over_cap() { fail(fmt::format("vault socket: the answer exceeds the {}-byte cap", frame_cap)); }

    stream_protocol::socket connection;
    http::request<http::string_body> request;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    std::optional<std::expected<Posted, std::string>> outcome;
};

}  // namespace

std::expected<std::size_t, IoError> FdReader::read_some(std::span<char> into) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

std::expected<void, IoError> FdWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::filesystem::path socket_path() {
    if (const char* chosen = std::getenv("VELK_VAULT_SOCKET")) return chosen;
    return paths::vault_db().replace_filename("vault.sock");
}

IoError truncated(IoError error, std::string_view what) {
    if (error.kind != IoError::Kind::unexpected_eof) return error;
    return invalid_data(fmt::format("truncated {}", what));
}

std::expected<std::optional<json>, IoError> read_message(Reader& reader) {
    std::array<char, 4> prefix{};
    auto first = reader.read_some(std::span(prefix.data(), 1));
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first == 0) return std::nullopt;
    if (auto rest = read_exact(reader, std::span(prefix).subspan(1)); !rest) {
        return std::unexpected(truncated(std::move(rest.error()), "length prefix"));
    }
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[static_cast<std::size_t>(i)]);

    if (length > frame_cap) {
        if (auto skipped = discard(reader, length); !skipped) return std::unexpected(std::move(skipped.error()));
        return std::unexpected(invalid_data(fmt::format("message of {} bytes exceeds the cap", length)));
    }
    std::string payload(length, '\0');
    if (auto read = read_exact(reader, payload); !read) {
        return std::unexpected(truncated(std::move(read.error()), "payload"));
    }
    auto value = base::parse_json(payload);
    if (!value) return std::unexpected(invalid_data(std::move(value.error().message)));
    return std::optional<json>(std::move(*value));
}

std::expected<void, IoError> write_message(Writer& writer, const json& value) {
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > frame_cap) return std::unexpected(invalid_data("answer exceeds the browsers' 1 MiB cap"));
    const auto length = static_cast<std::uint32_t>(text.size());
    const std::array<char, 4> prefix{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                                     static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
    if (auto written = writer.write_all(std::string_view(prefix.data(), prefix.size())); !written) return written;
    if (auto written = writer.write_all(text); !written) return written;
    return writer.flush();
}

std::expected<Posted, std::string> post(const std::filesystem::path& socket, std::string_view target, const json& body,
                                        std::chrono::milliseconds deadline) {
    boost::asio::io_context context;
    Exchange exchange(context, target, body);
    exchange.start(stream_protocol::endpoint(socket.string()));
    context.run_for(deadline);
    if (exchange.outcome) return std::move(*exchange.outcome);
    // Closing cancels the pending step; its handler runs before the context goes.
    exchange.connection.close();
    context.run();
    return std::unexpected(std::string(no_answer));
}

json handle(const json& request, const std::filesystem::path& socket) {
    json id = nullptr;
    if (request.is_object()) {
        if (const auto found = request.find("id"); found != request.end()) id = *found;
    }
    const auto op = request.is_object() ? request.find("op") : request.end();
    if (op == request.end() || !op->is_string()) return failure(std::move(id), 400, "op is required");
    const auto& name = op->get_ref<const std::string&>();

    if (name == "ping") {
        return json{{"id", std::move(id)}, {"ok", true}, {"status", 200}, {"body", {{"host", host_version}}}};
    }
    if (name != "match" && name != "fill" && name != "save") {
        return failure(std::move(id), 400, "unknown op " + base::debug_quoted(name));
    }
    json body = request;
    body.erase("id");
    body.erase("op");
    if (name == "fill") {
        if (const auto entry = body.find("entry"); entry != body.end()) {
            json chosen = std::move(*entry);
            body.erase("entry");
            body["id"] = std::move(chosen);
        }
    }
    auto posted = post(socket, "/v1/vault/" + name, body);
    if (!posted) return failure(std::move(id), 0, std::move(posted.error()));
    return relayed(std::move(id), *posted);
}

std::expected<void, IoError> serve(Reader& reader, Writer& writer, const std::filesystem::path& socket) {
    for (;;) {
        auto message = read_message(reader);
        if (message && !*message) return {};
        json answer;
        if (message) {
            answer = handle(**message, socket);
        } else if (message.error().kind == IoError::Kind::invalid_data) {
            answer = failure(nullptr, 400, std::move(message.error().message));
        } else {
            return std::unexpected(std::move(message.error()));
        }
        if (auto written = write_message(writer, answer); !written) return written;
    }
}

}  // namespace velk_terminal::browser_bridge::host

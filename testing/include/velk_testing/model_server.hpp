#pragma once
// A stand-in local model server for tests, on 127.0.0.1 port 0, written from
// what the application expects of a real one. It speaks two dialects:
// - Ollama's REST forms: GET /api/tags, POST /api/generate streamed as NDJSON
//   in HTTP chunks, or one object with "stream": false;
// - the OpenAI-style forms under /v1: GET /v1/models, POST
//   /v1/chat/completions streamed as server-sent events ("data: {chunk}"
//   per piece, a closing chunk with finish_reason "stop", then
//   "data: [DONE]"), or one chat.completion object unless "stream" is true.
//   With a key set, /v1 asks for "Authorization: Bearer KEY": none is 401,
//   another is 403, both with an error object.
//
// It answers from the prompt (generate's "prompt", or the last user
// message's content): it finds the "Facts:" section, quotes fact 1's first
// line and cites the other numbers it finds ("From fact [1]: report.pdf.
// See also [2]."), sent word by word. Every request is recorded, and each can
// be scripted to misbehave: refused, unknown model, any status, redirected,
// held silent, cut off, lines split across writes, a line that never ends,
// slowed down. Given a certificate it serves HTTPS instead, for clients that
// reach it under another name through connect-to. Dropping the server stops
// it and ends every connection.

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velk_testing/https_server.hpp"

namespace velk_testing {

// How the stand-in answers one request; the default is a good answer.
// Everything below holds for both dialects unless it says otherwise; "line"
// means an NDJSON line or, under /v1, one "data: ...\n\n" event.
struct ModelTurn {
    enum class Kind {
        answer,
        hang_up,        // closes the connection without a word
        server_error,   // 500 with an error object
        unknown_model,  // 404 with the server's model error, whatever the model
        redirect,       // `status` (302 unless set) with `location`, no body
    };
    enum class Framing {
        line_per_write,  // each line one HTTP chunk, one write
        split_lines,     // each line in two chunks, written apart (the cut falls inside "data: ...")
        all_at_once,     // every line in one chunk
    };

    Kind kind = Kind::answer;
    // The texts of the pieces; none: the answer to the prompt, word by word.
    std::optional<std::vector<std::string>> pieces{};
    std::string done_text{};  // "response" of the closing piece; under /v1 the closing chunk's content
    bool send_done = true;    // false: the stream ends without a closing piece (and without [DONE])
    std::optional<std::size_t> cut_after{};   // closes after this many pieces, the body unfinished
    std::optional<std::size_t> hold_after{};  // after the head and this many pieces, silent until release()
    bool hold_before_head = false;            // silent until release() before answering at all
    Framing framing = Framing::line_per_write;  // all_at_once leaves out cuts and holds
    bool last_line_unterminated = false;  // the stream's last line without its line feed(s)
    // Lines written before piece n; n equal to the number of pieces: before
    // the closing piece. NDJSON gets a line feed added; under /v1 they are
    // written verbatim, so a test writes its own "data: " and blank line.
    std::map<std::size_t, std::string> raw_lines{};
    std::chrono::milliseconds piece_delay{0};  // before each piece
    bool one_document = false;                 // streaming switched off: a streamed request gets one object
    // The body as given, for the model list, a whole answer or a `status` answer.
    std::optional<std::string> body{};
    // With Kind::answer: whatever the route, the answer is this status with
    // `body` (else an error object naming it). With Kind::redirect: the
    // redirect's status.
    std::optional<unsigned> status{};
    std::string location{};  // where Kind::redirect points
    // A stream whose first line never ends: after the head, "data: " (under
    // /v1) and this many 'x', no line feed, then silent until release() or
    // the client leaves; for a client's cap on a line.
    std::optional<std::size_t> endless_line_bytes{};
    // A whole answer that never ends: a 200 JSON head, the document's
    // opening, then its "response" text in chunks for as long as the client
    // reads; for a client's cap on what it collects.
    bool endless_document = false;
};

// One request as it arrived.
struct ModelRequest {
    std::string method;
    std::string target;
    std::string body;
    nlohmann::json json;                         // the body parsed, or null
    std::string host{};                          // the Host header as sent
    std::optional<std::string> authorization{};  // the Authorization header; none when not sent
};

class ModelServer {
public:
    explicit ModelServer(std::vector<std::string> models = default_models()) : models_(std::move(models)) {
        start();
    }
    // HTTPS with this certificate, for a client that trusts its authority and
    // reaches it under one of its names through connect_to().
    ModelServer(std::vector<std::string> models, const PemIdentity& identity) : models_(std::move(models)) {
        tls_.emplace(boost::asio::ssl::context::tls_server);
        tls_->use_certificate_chain(boost::asio::buffer(identity.certificate));
        tls_->use_private_key(boost::asio::buffer(identity.key), boost::asio::ssl::context::pem);
        start();
    }
    ~ModelServer() {
        stopping_ = true;
        io_.stop();
        thread_.join();
    }
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    static std::vector<std::string> default_models() {
        return {"deepseek-r1:8b", "llama3.2:latest", "nomic-embed-text:latest"};
    }

    std::uint16_t port() const { return port_; }
    std::string url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }
    // The address under another name: "https://HOST" with TLS (reached
    // through connect_to(HOST)), else "http://HOST:PORT".
    std::string url_as(std::string_view host) const {
        if (tls_) return fmt::format("https://{}", host);
        return fmt::format("http://{}:{}", host, port_);
    }
    // The connect-to entry that sends `host`'s https port here.
    std::string connect_to(std::string_view host) const { return fmt::format("{}:443:127.0.0.1:{}", host, port_); }

    void set_models(std::vector<std::string> models) {
        const std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    // The bearer key /v1 asks for from now on; none: /v1 is open.
    void set_key(std::optional<std::string> key) {
        const std::lock_guard lock(mutex_);
        key_ = std::move(key);
    }
    // The next request, whatever its path, takes the first turn not yet taken.
    void script(ModelTurn turn) {
        const std::lock_guard lock(mutex_);
        turns_.push_back(std::move(turn));
    }
    // Every hold, now and later, goes on.
    void release() { released_ = true; }

    std::vector<ModelRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    // Connections the client closed before the answer was over.
    std::size_t hung_up() const { return hung_up_; }
    // Connections silent in a hold now.
    std::size_t holding() const { return holding_; }
    // When each streamed piece had been written, over every stream, in order:
    // the start of a piece's journey, for measuring its delay to a reader.
    std::vector<std::chrono::steady_clock::time_point> piece_times() const {
        const std::lock_guard lock(mutex_);
        return piece_times_;
    }

    // What the stand-in answers to a prompt.
    static std::string answer_to(std::string_view prompt) {
        const auto facts_at = prompt.find("Facts:\n");
        if (facts_at == std::string_view::npos) return "No facts were given.";
        std::string_view facts = prompt.substr(facts_at + 7);
        facts = facts.substr(0, facts.find("\nQuestion: "));
        std::string first;
        std::vector<std::string> others;
        for (std::size_t start = 0; start < facts.size();) {
            const std::size_t end = std::min(facts.find('\n', start), facts.size());
            const std::string_view line = facts.substr(start, end - start);
            start = end + 1;
            const auto close = line.find("] ");
            if (!line.starts_with('[') || close == std::string_view::npos) continue;
            const std::string_view number = line.substr(1, close - 1);
            if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) continue;
            if (number == "1" && first.empty()) {
                first = std::string(line.substr(close + 2));
            } else {
                others.push_back(fmt::format("[{}]", number));
            }
        }
        if (first.empty()) return "Nothing on this device covers it.";
        std::string answer = fmt::format("From fact [1]: {}.", first);
        if (!others.empty()) answer += fmt::format(" See also {}.", fmt::join(others, " "));
        return answer;
    }

    // An answer as the stand-in sends it: word by word, each with the space after it.
    static std::vector<std::string> pieces_of(std::string_view answer) {
        std::vector<std::string> pieces;
        for (std::size_t start = 0; start < answer.size();) {
            const std::size_t space = answer.find(' ', start);
            const std::size_t end = space == std::string_view::npos ? answer.size() : space + 1;
            pieces.emplace_back(answer.substr(start, end - start));
            start = end;
        }
        return pieces;
    }

    // The content of the last user message of a chat request; empty without one.
    static std::string last_user_content(const nlohmann::json& request) {
        const auto messages = request.find("messages");
        if (messages == request.end() || !messages->is_array()) return {};
        for (auto message = messages->rbegin(); message != messages->rend(); ++message) {
            if (!message->is_object() || message->value("role", "") != "user") continue;
            const auto content = message->find("content");
            return content != message->end() && content->is_string() ? content->get<std::string>() : std::string();
        }
        return {};
    }

    // The "created" of every /v1 model and chunk: 2026-12-18T09:30:00Z.
    static constexpr std::int64_t created = 1797586200;

private:
    using tcp = boost::asio::ip::tcp;
    using TlsStream = boost::asio::ssl::stream<tcp::socket>;
    static constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);
    static constexpr std::string_view created_at = "2026-12-18T09:30:00.123456Z";
    static constexpr std::string_view json_type = "application/json; charset=utf-8";
    static constexpr std::size_t endless_chunk_bytes = 64 * 1024;

    enum class Dialect { ollama, openai };

    void start() {
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::jthread([this] { io_.run(); });
    }

    boost::asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(no_throw);
            if (error) co_return;
            if (tls_) {
                boost::asio::co_spawn(io_, serve_tls(std::make_shared<TlsStream>(std::move(socket), *tls_)),
                                      boost::asio::detached);
            } else {
                boost::asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))),
                                      boost::asio::detached);
            }
        }
    }

    boost::asio::awaitable<void> serve_tls(std::shared_ptr<TlsStream> stream) {
        auto [refused] = co_await stream->async_handshake(boost::asio::ssl::stream_base::server, no_throw);
        if (refused) co_return;
        co_await serve(stream);
    }

    ModelTurn next_turn() {
        const std::lock_guard lock(mutex_);
        if (turns_.empty()) return {};
        ModelTurn turn = std::move(turns_.front());
        turns_.pop_front();
        return turn;
    }

    bool knows(const std::string& model) const {
        const std::lock_guard lock(mutex_);
        return std::find(models_.begin(), models_.end(), model) != models_.end();
    }

    // The peer closed its end: readable with nothing to read, or hung up.
    static bool client_gone(tcp::socket& socket) {
        pollfd wait{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&wait, 1, 0) <= 0) return false;
        if ((wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
        int unread = 0;
        return ::ioctl(socket.native_handle(), FIONREAD, &unread) == 0 && unread == 0;
    }

    // Silent until released; false when the client left meanwhile or the server stops.
    template <class Stream>
    boost::asio::awaitable<bool> hold(Stream& stream) {
        ++holding_;
        boost::asio::steady_timer tick(io_);
        bool alive = true;
        while (!released_ && !stopping_) {
            if (client_gone(boost::beast::get_lowest_layer(stream))) {
                alive = false;
                break;
            }
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(no_throw);
        }
        // Counted only once it no longer holds: a test that saw the hang-up
        // may take the next hold it sees for its own.
        --holding_;
        if (!alive) ++hung_up_;
        co_return alive && !stopping_;
    }

    boost::asio::awaitable<void> pause(std::chrono::milliseconds delay) {
        if (delay.count() <= 0) co_return;
        boost::asio::steady_timer timer(io_, delay);
        co_await timer.async_wait(no_throw);
    }

    // false when the client is gone.
    template <class Stream>
    boost::asio::awaitable<bool> send(Stream& stream, std::string bytes) {
        if (bytes.empty()) co_return true;
        if (client_gone(boost::beast::get_lowest_layer(stream))) {
            ++hung_up_;
            co_return false;
        }
        auto [error, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes), no_throw);
        if (error) ++hung_up_;
        co_return !error;
    }

    static std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

    static std::string whole(std::string_view status, std::string_view type, std::string_view body) {
        return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                           type, body.size(), body);
    }

    static std::string status_line(unsigned status) {
        return fmt::format("{} {}", status, std::string_view(boost::beast::http::obsolete_reason(
                                                 static_cast<boost::beast::http::status>(status))));
    }

    static std::string redirect_to(unsigned status, std::string_view location) {
        return fmt::format("HTTP/1.1 {}\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                           status_line(status), location);
    }

    static std::string piece_line(const std::string& model, const std::string& text) {
        return nlohmann::ordered_json{{"model", model}, {"created_at", created_at}, {"response", text}, {"done", false}}
            .dump();
    }

    static std::string done_line(const std::string& model, const std::string& text) {
        nlohmann::ordered_json done{{"model", model},         {"created_at", created_at},
                                    {"response", text},       {"done", true},
                                    {"done_reason", "stop"},  {"context", {1, 2, 3}},
                                    {"total_duration", 1200}, {"load_duration", 100},
                                    {"prompt_eval_count", 9}, {"prompt_eval_duration", 300},
                                    {"eval_count", 4},        {"eval_duration", 800}};
        return done.dump();
    }

    static std::string missing_model(const std::string& model) {
        nlohmann::json error;
        error["error"] = fmt::format("model \"{}\" not found, try pulling it first", model);
        return error.dump();
    }

    // The error object of the /v1 routes.
    static std::string openai_error(std::string_view message, std::string_view type,
                                    std::optional<std::string_view> code = std::nullopt) {
        nlohmann::ordered_json error{{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
        if (code) error["code"] = *code;
        return nlohmann::ordered_json{{"error", error}}.dump();
    }

    static std::string chat_chunk(const std::string& model, const nlohmann::ordered_json& delta,
                                  std::optional<std::string_view> finish) {
        nlohmann::ordered_json choice{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
        if (finish) choice["finish_reason"] = *finish;
        return nlohmann::ordered_json{{"id", "chatcmpl-1"},
                                      {"object", "chat.completion.chunk"},
                                      {"created", created},
                                      {"model", model},
                                      {"choices", nlohmann::ordered_json::array({choice})}}
            .dump();
    }

    static std::string chat_completion(const std::string& model, const std::string& text) {
        const nlohmann::ordered_json choice{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", text}}},
                                            {"finish_reason", "stop"}};
        return nlohmann::ordered_json{{"id", "chatcmpl-1"},
                                      {"object", "chat.completion"},
                                      {"created", created},
                                      {"model", model},
                                      {"choices", nlohmann::ordered_json::array({choice})},
                                      {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}}}}
            .dump();
    }

    std::string tags_body() const {
        const std::lock_guard lock(mutex_);
        nlohmann::ordered_json models = nlohmann::ordered_json::array();
        for (const auto& name : models_) {
            models.push_back({{"name", name},
                              {"model", name},
                              {"modified_at", "2026-12-01T10:00:00Z"},
                              {"size", 4920738407},
                              {"digest", "28f8fd6cdc67"},
                              {"details", {{"format", "gguf"}, {"family", "llama"}}}});
        }
        return nlohmann::ordered_json{{"models", models}}.dump();
    }

    std::string models_body() const {
        const std::lock_guard lock(mutex_);
        nlohmann::ordered_json models = nlohmann::ordered_json::array();
        for (const auto& name : models_) {
            models.push_back({{"id", name}, {"object", "model"}, {"created", created}, {"owned_by", "standin"}});
        }
        return nlohmann::ordered_json{{"object", "list"}, {"data", models}}.dump();
    }

    // The refusal of a /v1 request that lacks the key; none when it may pass.
    std::optional<std::string> refusal(const ModelRequest& seen) const {
        const std::lock_guard lock(mutex_);
        if (!key_ || !seen.target.starts_with("/v1/")) return std::nullopt;
        if (!seen.authorization) {
            return whole(status_line(401), json_type,
                         openai_error("You didn't provide an API key.", "invalid_request_error", "missing_api_key"));
        }
        if (*seen.authorization == "Bearer " + *key_) return std::nullopt;
        return whole(status_line(403), json_type,
                     openai_error("Incorrect API key provided.", "invalid_request_error", "invalid_api_key"));
    }

    template <class Stream>
    boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [unreadable, read] = co_await http::async_read(*stream, buffer, request, no_throw);
        if (unreadable) co_return;
        ModelRequest seen{std::string(request.method_string()), std::string(request.target()), request.body(),
                          nlohmann::json::parse(request.body(), nullptr, false), std::string(request[http::field::host]),
                          std::nullopt};
        if (seen.json.is_discarded()) seen.json = nullptr;
        if (const auto given = request.find(http::field::authorization); given != request.end()) {
            seen.authorization = std::string(given->value());
        }
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(seen);
        }
        const ModelTurn turn = next_turn();
        if (turn.hold_before_head) {
            const bool alive = co_await hold(*stream);
            if (!alive) co_return;
        }
        co_await answer(*stream, seen, turn);
    }

    template <class Stream>
    boost::asio::awaitable<void> answer(Stream& stream, const ModelRequest& seen, const ModelTurn& turn) {
        using Kind = ModelTurn::Kind;
        if (turn.kind == Kind::hang_up) co_return;
        if (turn.kind == Kind::redirect) {
            co_await send(stream, redirect_to(turn.status.value_or(302), turn.location));
            co_return;
        }
        if (turn.kind == Kind::server_error) {
            co_await send(stream, whole("500 Internal Server Error", json_type, R"({"error":"the model runner stopped"})"));
            co_return;
        }
        if (turn.status) {
            const std::string line = status_line(*turn.status);
            co_await send(stream, whole(line, json_type, turn.body.value_or(openai_error(line, "api_error"))));
            co_return;
        }
        if (const auto refused = refusal(seen)) {
            co_await send(stream, *refused);
            co_return;
        }
        const bool get = seen.method == "GET";
        const bool post = seen.method == "POST";
        if (get && seen.target == "/api/tags") {
            co_await send(stream, whole("200 OK", json_type, turn.body.value_or(tags_body())));
        } else if (get && seen.target == "/v1/models") {
            co_await send(stream, whole("200 OK", json_type, turn.body.value_or(models_body())));
        } else if (post && seen.target == "/api/generate" && seen.json.is_object()) {
            co_await generate(stream, seen, turn, Dialect::ollama);
        } else if (post && seen.target == "/v1/chat/completions" && seen.json.is_object()) {
            co_await generate(stream, seen, turn, Dialect::openai);
        } else {
            co_await send(stream, whole("404 Not Found", "text/plain", "404 page not found"));
        }
    }

    template <class Stream>
    boost::asio::awaitable<void> generate(Stream& stream, const ModelRequest& seen, const ModelTurn& turn,
                                          Dialect dialect) {
        const bool openai = dialect == Dialect::openai;
        const std::string model = seen.json.value("model", "");
        if (turn.kind == ModelTurn::Kind::unknown_model || !knows(model)) {
            // Named first: GCC 12 destroys a conditional's temporaries twice inside co_await.
            const std::string body = openai ? openai_error(fmt::format("model \"{}\" not found, try pulling it first",
                                                                       model),
                                                           "api_error")
                                            : missing_model(model);
            co_await send(stream, whole("404 Not Found", json_type, body));
            co_return;
        }
        const std::string prompt = openai ? last_user_content(seen.json) : seen.json.value("prompt", "");
        const std::vector<std::string> pieces = turn.pieces.value_or(pieces_of(answer_to(prompt)));
        if (turn.endless_document) {
            co_await endless_document(stream, model);
            co_return;
        }
        // OpenAI's default is one document; Ollama's is a stream.
        if (seen.json.value("stream", !openai) == false || turn.one_document) {
            std::string text;
            for (const auto& piece : pieces) text += piece;
            text += turn.done_text;
            const std::string document = openai ? chat_completion(model, text) : done_line(model, text);
            co_await send(stream, whole("200 OK", json_type, turn.body.value_or(document)));
            co_return;
        }
        const std::vector<Line> lines = lines_of(turn, model, pieces, dialect);
        co_await stream_lines(stream, turn, lines, dialect);
    }

    enum class LineKind { raw, piece, closing };
    struct Line {
        std::string text;  // with its line feed(s)
        LineKind kind;
    };

    static std::string piece_text(const std::string& model, const std::string& text, Dialect dialect) {
        if (dialect == Dialect::ollama) return piece_line(model, text) + "\n";
        return "data: " + chat_chunk(model, {{"content", text}}, std::nullopt) + "\n\n";
    }

    static std::string closing_text(const std::string& model, const std::string& text, Dialect dialect) {
        if (dialect == Dialect::ollama) return done_line(model, text) + "\n";
        const nlohmann::ordered_json delta = text.empty() ? nlohmann::ordered_json::object()
                                                          : nlohmann::ordered_json{{"content", text}};
        return "data: " + chat_chunk(model, delta, "stop") + "\n\ndata: [DONE]\n\n";
    }

    static std::vector<Line> lines_of(const ModelTurn& turn, const std::string& model,
                                      const std::vector<std::string>& pieces, Dialect dialect) {
        std::vector<Line> lines;
        for (std::size_t i = 0; i <= pieces.size(); ++i) {
            if (const auto raw = turn.raw_lines.find(i); raw != turn.raw_lines.end()) {
                lines.push_back({dialect == Dialect::ollama ? raw->second + "\n" : raw->second, LineKind::raw});
            }
            if (i < pieces.size()) lines.push_back({piece_text(model, pieces[i], dialect), LineKind::piece});
        }
        if (turn.send_done) lines.push_back({closing_text(model, turn.done_text, dialect), LineKind::closing});
        if (turn.last_line_unterminated && !lines.empty()) {
            std::string& last = lines.back().text;
            while (last.ends_with('\n')) last.pop_back();
        }
        return lines;
    }

    // Where a cut or a hold may fall: before a piece, and before the end.
    // false: the stream ends here.
    template <class Stream>
    boost::asio::awaitable<bool> checkpoint(Stream& stream, const ModelTurn& turn, std::size_t pieces_sent) {
        if (turn.cut_after == pieces_sent) co_return false;
        if (turn.hold_after == pieces_sent) {
            const bool alive = co_await hold(stream);
            co_return alive;
        }
        co_return true;
    }

    template <class Stream>
    boost::asio::awaitable<void> stream_lines(Stream& stream, const ModelTurn& turn, const std::vector<Line>& lines,
                                              Dialect dialect) {
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
            dialect == Dialect::ollama ? "application/x-ndjson" : "text/event-stream");
        const bool head_sent = co_await send(stream, head);
        if (!head_sent) co_return;
        if (turn.endless_line_bytes) {
            co_await endless_line(stream, *turn.endless_line_bytes, dialect);
            co_return;
        }
        if (turn.framing == ModelTurn::Framing::all_at_once) {
            std::string all;
            for (const auto& line : lines) all += line.text;
            const bool sent = co_await send(stream, chunk(all));
            if (sent) co_await send(stream, "0\r\n\r\n");
            co_return;
        }
        std::size_t pieces_sent = 0;
        bool end_checked = false;
        for (const Line& line : lines) {
            if (line.kind != LineKind::raw) {
                end_checked = line.kind == LineKind::closing;
                const bool go_on = co_await checkpoint(stream, turn, pieces_sent);
                if (!go_on) co_return;  // no closing chunk: the body is cut
            }
            if (line.kind == LineKind::piece) co_await pause(turn.piece_delay);
            const bool sent = co_await send_line(stream, line.text, turn.framing);
            if (!sent) co_return;
            if (line.kind == LineKind::piece) {
                ++pieces_sent;
                const std::lock_guard lock(mutex_);
                piece_times_.push_back(std::chrono::steady_clock::now());
            }
        }
        if (!end_checked) {
            const bool go_on = co_await checkpoint(stream, turn, pieces_sent);
            if (!go_on) co_return;
        }
        co_await send(stream, "0\r\n\r\n");
    }

    // Ends only when the client goes (counted as a hang-up) or the server stops.
    template <class Stream>
    boost::asio::awaitable<void> endless_document(Stream& stream, const std::string& model) {
        const std::string opening =
            fmt::format(R"({{"model":{},"created_at":"{}","response":")", nlohmann::json(model).dump(), created_at);
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n{}",
            json_type, chunk(opening));
        const std::string text = chunk(std::string(endless_chunk_bytes, 'x'));
        bool sent = co_await send(stream, head);
        while (sent && !stopping_) sent = co_await send(stream, text);
    }

    // A line that never ends, then silence; the body is closed only after a release.
    template <class Stream>
    boost::asio::awaitable<void> endless_line(Stream& stream, std::size_t bytes, Dialect dialect) {
        if (dialect == Dialect::openai) {
            const bool sent = co_await send(stream, chunk("data: "));
            if (!sent) co_return;
        }
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t now = std::min(left, endless_chunk_bytes);
            const bool sent = co_await send(stream, chunk(std::string(now, 'x')));
            if (!sent) co_return;
            left -= now;
        }
        const bool alive = co_await hold(stream);
        if (alive) co_await send(stream, "0\r\n\r\n");
    }

    template <class Stream>
    boost::asio::awaitable<bool> send_line(Stream& stream, const std::string& line, ModelTurn::Framing framing) {
        if (framing != ModelTurn::Framing::split_lines || line.size() < 2) {
            const bool sent = co_await send(stream, chunk(line));
            co_return sent;
        }
        const std::size_t half = line.size() / 2;
        const bool first = co_await send(stream, chunk(std::string_view(line).substr(0, half)));
        if (!first) co_return false;
        // Apart, so the client reads the halves separately.
        co_await pause(std::chrono::milliseconds(20));
        const bool second = co_await send(stream, chunk(std::string_view(line).substr(half)));
        co_return second;
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_;
    tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    mutable std::mutex mutex_;
    std::vector<std::string> models_;
    std::optional<std::string> key_;
    std::deque<ModelTurn> turns_;
    std::vector<ModelRequest> requests_;
    std::vector<std::chrono::steady_clock::time_point> piece_times_;
    std::atomic<bool> released_ = false;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::size_t> hung_up_ = 0;
    std::atomic<std::size_t> holding_ = 0;
    std::jthread thread_;
};

}  // namespace velk_testing

#pragma once
// A stand-in local model server for tests: the Ollama REST forms on
// 127.0.0.1 port 0 (GET /api/tags, POST /api/generate streamed as NDJSON in
// HTTP chunks, or one object with "stream": false), written from what the
// application expects of a real one.
//
// It answers from the prompt: it finds the "Facts:" section, quotes fact 1's
// first line and cites the other numbers it finds ("From fact [1]: report.pdf.
// See also [2]."), sent word by word. Every request is recorded, and each can
// be scripted to misbehave: refused, unknown model, held silent, cut off,
// lines split across writes, slowed down. Dropping the server stops it and
// ends every connection.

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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk_testing {

// How the stand-in answers one request; the default is a good answer.
struct ModelTurn {
    enum class Kind {
        answer,
        hang_up,        // closes the connection without a word
        server_error,   // 500 with an error object
        unknown_model,  // 404 with the server's model error, whatever the model
    };
    enum class Framing {
        line_per_write,  // each line one HTTP chunk, one write
        split_lines,     // each line in two chunks, written apart
        all_at_once,     // every line in one chunk
    };

    Kind kind = Kind::answer;
    // The texts of the pieces; none: the answer to the prompt, word by word.
    std::optional<std::vector<std::string>> pieces{};
    std::string done_text{};  // "response" of the closing piece
    bool send_done = true;    // false: the stream ends without a closing piece
    std::optional<std::size_t> cut_after{};   // closes after this many pieces, the body unfinished
    std::optional<std::size_t> hold_after{};  // after the head and this many pieces, silent until release()
    bool hold_before_head = false;            // silent until release() before answering at all
    Framing framing = Framing::line_per_write;  // all_at_once leaves out cuts and holds
    bool last_line_unterminated = false;  // the stream's last line without its line feed
    // Lines written as given (a line feed added) before piece n; n equal to
    // the number of pieces: before the closing piece.
    std::map<std::size_t, std::string> raw_lines{};
    std::chrono::milliseconds piece_delay{0};  // before each piece
    bool one_document = false;                 // streaming switched off: a streamed request gets one object
    // The body as given, for the model list or a whole answer.
    std::optional<std::string> body{};
};

// One request as it arrived.
struct ModelRequest {
    std::string method;
    std::string target;
    std::string body;
    nlohmann::json json;  // the body parsed, or null
};

class ModelServer {
public:
    explicit ModelServer(std::vector<std::string> models = {"deepseek-r1:8b", "llama3.2:latest",
                                                            "nomic-embed-text:latest"})
        : models_(std::move(models)) {
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::jthread([this] { io_.run(); });
    }
    ~ModelServer() {
        stopping_ = true;
        io_.stop();
        thread_.join();
    }
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

    void set_models(std::vector<std::string> models) {
        const std::lock_guard lock(mutex_);
        models_ = std::move(models);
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

private:
    using tcp = boost::asio::ip::tcp;
    static constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);
    static constexpr std::string_view created_at = "2026-12-18T09:30:00.123456Z";

    boost::asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(no_throw);
            if (error) co_return;
            boost::asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), boost::asio::detached);
        }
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
    boost::asio::awaitable<bool> hold(tcp::socket& socket) {
        ++holding_;
        boost::asio::steady_timer tick(io_);
        bool alive = true;
        while (!released_ && !stopping_) {
            if (client_gone(socket)) {
                alive = false;
                ++hung_up_;
                break;
            }
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(no_throw);
        }
        --holding_;
        co_return alive && !stopping_;
    }

    boost::asio::awaitable<void> pause(std::chrono::milliseconds delay) {
        if (delay.count() <= 0) co_return;
        boost::asio::steady_timer timer(io_, delay);
        co_await timer.async_wait(no_throw);
    }

    // false when the client is gone.
    boost::asio::awaitable<bool> send(tcp::socket& socket, std::string bytes) {
        if (bytes.empty()) co_return true;
        if (client_gone(socket)) {
            ++hung_up_;
            co_return false;
        }
        auto [error, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), no_throw);
        if (error) ++hung_up_;
        co_return !error;
    }

    static std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

    static std::string whole(std::string_view status, std::string_view type, std::string_view body) {
        return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                           type, body.size(), body);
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

    boost::asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> request;
        auto [unreadable, read] = co_await boost::beast::http::async_read(*socket, buffer, request, no_throw);
        if (unreadable) co_return;
        ModelRequest seen{std::string(request.method_string()), std::string(request.target()), request.body(),
                          nlohmann::json::parse(request.body(), nullptr, false)};
        if (seen.json.is_discarded()) seen.json = nullptr;
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(seen);
        }
        const ModelTurn turn = next_turn();
        if (turn.hold_before_head) {
            const bool alive = co_await hold(*socket);
            if (!alive) co_return;
        }
        if (turn.kind == ModelTurn::Kind::hang_up) co_return;
        if (turn.kind == ModelTurn::Kind::server_error) {
            co_await send(*socket, whole("500 Internal Server Error", "application/json; charset=utf-8",
                                         R"({"error":"the model runner stopped"})"));
            co_return;
        }
        if (seen.target == "/api/tags" && seen.method == "GET") {
            co_await send(*socket, whole("200 OK", "application/json; charset=utf-8", turn.body.value_or(tags_body())));
            co_return;
        }
        if (seen.target != "/api/generate" || seen.method != "POST" || !seen.json.is_object()) {
            co_await send(*socket, whole("404 Not Found", "text/plain", "404 page not found"));
            co_return;
        }
        const std::string model = seen.json.value("model", "");
        if (turn.kind == ModelTurn::Kind::unknown_model || !knows(model)) {
            co_await send(*socket, whole("404 Not Found", "application/json; charset=utf-8", missing_model(model)));
            co_return;
        }
        const std::vector<std::string> pieces =
            turn.pieces.value_or(pieces_of(answer_to(seen.json.value("prompt", ""))));
        if (seen.json.value("stream", true) == false || turn.one_document) {
            std::string text;
            for (const auto& piece : pieces) text += piece;
            co_await send(*socket, whole("200 OK", "application/json; charset=utf-8",
                                         turn.body.value_or(done_line(model, text + turn.done_text))));
            co_return;
        }
        co_await stream(*socket, turn, model, pieces);
    }

    enum class LineKind { raw, piece, closing };
    struct Line {
        std::string text;  // with its line feed
        LineKind kind;
    };

    static std::vector<Line> lines_of(const ModelTurn& turn, const std::string& model,
                                      const std::vector<std::string>& pieces) {
        std::vector<Line> lines;
        for (std::size_t i = 0; i <= pieces.size(); ++i) {
            if (const auto raw = turn.raw_lines.find(i); raw != turn.raw_lines.end()) {
                lines.push_back({raw->second + "\n", LineKind::raw});
            }
            if (i < pieces.size()) lines.push_back({piece_line(model, pieces[i]) + "\n", LineKind::piece});
        }
        if (turn.send_done) lines.push_back({done_line(model, turn.done_text) + "\n", LineKind::closing});
        if (turn.last_line_unterminated && !lines.empty()) lines.back().text.pop_back();
        return lines;
    }

    // Where a cut or a hold may fall: before a piece, and before the end.
    // false: the stream ends here.
    boost::asio::awaitable<bool> checkpoint(tcp::socket& socket, const ModelTurn& turn, std::size_t pieces_sent) {
        if (turn.cut_after == pieces_sent) co_return false;
        if (turn.hold_after == pieces_sent) {
            const bool alive = co_await hold(socket);
            co_return alive;
        }
        co_return true;
    }

    boost::asio::awaitable<void> stream(tcp::socket& socket, const ModelTurn& turn, const std::string& model,
                                        const std::vector<std::string>& pieces) {
        const std::vector<Line> lines = lines_of(turn, model, pieces);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n";
        const bool head_sent = co_await send(socket, head);
        if (!head_sent) co_return;
        if (turn.framing == ModelTurn::Framing::all_at_once) {
            std::string all;
            for (const auto& line : lines) all += line.text;
            const bool sent = co_await send(socket, chunk(all));
            if (sent) co_await send(socket, "0\r\n\r\n");
            co_return;
        }
        std::size_t pieces_sent = 0;
        bool end_checked = false;
        for (const Line& line : lines) {
            if (line.kind != LineKind::raw) {
                end_checked = line.kind == LineKind::closing;
                const bool go_on = co_await checkpoint(socket, turn, pieces_sent);
                if (!go_on) co_return;  // no closing chunk: the body is cut
            }
            if (line.kind == LineKind::piece) co_await pause(turn.piece_delay);
            const bool sent = co_await send_line(socket, line.text, turn.framing);
            if (!sent) co_return;
            if (line.kind == LineKind::piece) {
                ++pieces_sent;
                const std::lock_guard lock(mutex_);
                piece_times_.push_back(std::chrono::steady_clock::now());
            }
        }
        if (!end_checked) {
            const bool go_on = co_await checkpoint(socket, turn, pieces_sent);
            if (!go_on) co_return;
        }
        co_await send(socket, "0\r\n\r\n");
    }

    boost::asio::awaitable<bool> send_line(tcp::socket& socket, const std::string& line, ModelTurn::Framing framing) {
        if (framing != ModelTurn::Framing::split_lines || line.size() < 2) {
            const bool sent = co_await send(socket, chunk(line));
            co_return sent;
        }
        const std::size_t half = line.size() / 2;
        const bool first = co_await send(socket, chunk(std::string_view(line).substr(0, half)));
        if (!first) co_return false;
        // Apart, so the client reads the halves separately.
        co_await pause(std::chrono::milliseconds(20));
        const bool second = co_await send(socket, chunk(std::string_view(line).substr(half)));
        co_return second;
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    mutable std::mutex mutex_;
    std::vector<std::string> models_;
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

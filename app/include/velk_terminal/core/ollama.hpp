#pragma once
// The client of the local model server: a separate program on this machine
// speaking the Ollama REST interface (GET /api/tags, POST /api/generate).
// Everything that talks to it (the chat command, the question answers, the
// service bus's chat route) goes through here, to the one address
// server_from_environment() gives, and turns a failure into a sentence with
// describe_ollama_error.
//
// The server is plain http, so it may only ever be on this machine's
// loopback: the prompts carry the person's own facts.
//
// Streams: the server answers one JSON object per line (NDJSON). The client
// reads them as they arrive, whatever the chunking (a line split across
// chunks, several lines in one, a last line without its line feed), and hands
// each to the caller as one item: a piece, or a failure. The caller decides
// after every item whether to go on, so one caller can skip an unreadable
// line while another ends there.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_terminal::ollama {

inline constexpr std::string_view log_target = "velk_terminal::ollama";
inline constexpr std::string_view default_server = "http://127.0.0.1:11434";
inline constexpr std::string_view server_variable = "VELK_LOCAL_MODEL_SERVER";

// The client's failure kinds; describe_ollama_error gives each its sentence.
enum class ErrorKind {
    transport,               // the request could not be made or completed; detail: the transport's text
    empty_response,          // a success answer without a body
    http_status,             // a status outside 2xx; status and reason
    malformed_stream_event,  // a streamed line that does not read as a piece; detail: why
    no_stream_callback,      // a stream asked for without a receiver of its items
    model_not_found,         // the server does not have the model asked for
    streaming_disabled,      // a stream asked for, one whole JSON answer given
    invalid_address,         // detail: the address parser's text
    unreadable_reply,        // an answer that is not the JSON expected; detail: the reader's text
};

struct Error;
// The readable sentence of a failure, with the fixed starts people see:
// "cannot reach the model service: <detail>", "the model service answered
// HTTP 404 Not Found", "the model service sent a malformed streaming event", ...
std::string describe_ollama_error(const Error& error);

struct Error {
    ErrorKind kind = ErrorKind::transport;
    std::string detail{};
    int status = 0;        // http_status only
    std::string reason{};  // http_status only: "Not Found"

    std::string text() const { return describe_ollama_error(*this); }
    bool operator==(const Error&) const = default;
};

// A longer form for logs: the kind and every detail (never the prompt).
std::string diagnostic(const Error& error);

// A checked server address: http to this machine's loopback, an optional
// port, nothing else. Only server_address() makes one.
class Server {
public:
    // "http://127.0.0.1:11434", without a trailing slash.
    const std::string& base_url() const { return base_url_; }
    bool operator==(const Server&) const = default;

private:
    friend std::expected<Server, Error> server_address(std::optional<std::string_view> variable);
    explicit Server(std::string base_url) : base_url_(std::move(base_url)) {}
    std::string base_url_;
};

// The server at `variable` (VELK_LOCAL_MODEL_SERVER's value); unset or
// empty is the default address. A value that is not plain http to
// 127.0.0.0/8, [::1] or localhost with an optional port (no login, no path
// but "/", no query or fragment) is refused as invalid_address: it would
// send the person's facts off this machine, or in the clear.
std::expected<Server, Error> server_address(std::optional<std::string_view> variable);

// server_address of the environment, read once for the whole process: every
// caller talks to the same server. The application refuses to start when it
// is refused.
const std::expected<Server, Error>& server_from_environment();

// How a generation is answered: streamed (the server's default, no "stream"
// key sent) or as one whole object ("stream": false).
enum class Delivery { streamed, whole };

// The generate request's JSON: {"model", "prompt"} and, for a whole answer,
// "stream": false; nothing else, so the server's defaults hold. The error
// is why it cannot be formed (text that is not UTF-8).
std::expected<std::string, std::string> generation_request(std::string_view model, std::string_view prompt,
                                                           Delivery delivery);

// One line of a streamed answer. Lines lacking model, created_at, response
// or done do not read as pieces.
struct Piece {
    std::string response;  // the text since the previous piece
    bool done = false;     // the last piece
    bool operator==(const Piece&) const = default;
};

// An item of a stream: a piece, or a failure in the middle of it: an
// unreadable line (malformed_stream_event, the stream goes on if the caller
// wants) or a broken transfer (transport, always the last item).
using Item = std::expected<Piece, Error>;
enum class Next { go_on, stop };

struct StreamHandlers {
    // Once the server has accepted the request (a 2xx head), before any item.
    std::function<void()> on_start{};
    // Every item in arrival order; stop ends the stream there.
    std::function<Next(Item)> on_item{};
};

// How a stream that began ended.
enum class Ended {
    finished,  // the server ended its answer, or the transfer broke (told as an item)
    stopped,   // on_item said stop, or the stop token was set
};

// Limits of one call. Generation has no time limit (a model may think for
// minutes) but a stall limit: a server silent that long is taken as gone.
struct Limits {
    std::chrono::seconds stall = std::chrono::minutes(10);
    std::uint64_t max_reply_bytes = std::uint64_t{64} << 20;
};

// A client of one server; cheap to make, keeps no connection.
class Client {
public:
    explicit Client(Server server, Limits limits = {}) : server_(std::move(server)), limits_(limits) {}

    const Server& server() const { return server_; }

    // The names of the server's models, in its order, embedding models too.
    std::expected<std::vector<std::string>, Error> list_models(std::stop_token stop = {}) const;

    // The whole answer's text, for a request from generation_request(...,
    // Delivery::whole). The server's own done state is not looked at.
    std::expected<std::string, Error> generate(std::string_view request_json, std::stop_token stop = {}) const;

    // Streams the answer to a request from generation_request(...,
    // Delivery::streamed). An error means the stream never began: nothing
    // reached the handlers (no receiver, unreachable, a status outside 2xx,
    // an unknown model, streaming disabled). Once begun, failures come as
    // items and the call answers how it ended. A stop, before or after the
    // start, ends the call within moments as Ended::stopped, with no handler
    // called after it.
    std::expected<Ended, Error> generate_stream(std::string_view request_json, const StreamHandlers& handlers,
                                                std::stop_token stop = {}) const;

private:
    Server server_;
    Limits limits_;
};

// The reader of a streamed body, as the client uses it: feed() each chunk as
// it comes, finish() once the body has ended. Each complete line goes to the
// handler as one item; blank lines are passed over. Public for the tests of
// line splitting.
class LineReader {
public:
    explicit LineReader(std::function<Next(Item)> on_item) : on_item_(std::move(on_item)) {}

    // Next::stop once the handler asked to stop; later calls then do nothing.
    Next feed(std::string_view bytes);
    Next finish();

private:
    Next deliver(std::string_view line);

    std::function<Next(Item)> on_item_;
    std::string partial_;
    bool stopped_ = false;
};

// One line of a streamed answer read as a piece. An error object
// ({"error": "model \"x\" not found"}) reads as model_not_found when it says
// so, any other line that is not a piece as malformed_stream_event.
Item read_piece(std::string_view line);

}  // namespace velk_terminal::ollama

#pragma once
// The node's own request-response protocol "/ovro/request-response/1.0.0":
// its messages, their wire codec and the handler that answers each request.
//
// One exchange a stream: the requester writes a request, the responder a
// response. Integers are big-endian; a text is a 16-bit byte count and its
// UTF-8 (bytes that are not UTF-8 read as the empty text). A file answer
// is its name and then chunks of at most 4096 bytes (32-bit length, data,
// last flag; a length of 0 ends it). The responder streams a plain file
// from directly inside "shared"; the requester streams the chunks into
// "downloads" under a temporary name, renamed to "downloaded_" + name once
// the last chunk is in and removed on any failure. No chunk length above
// 4096 and no transfer above 1 GiB is accepted from a peer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ovro/network/duplex.hpp"
#include "ovro/network/identity.hpp"

namespace ovro::network::req_res {

inline constexpr std::string_view protocol_id = "/ovro/request-response/1.0.0";
inline constexpr std::size_t max_chunk = 4096;
inline constexpr std::uint64_t max_transfer = 1ull << 30;
inline constexpr std::string_view download_prefix = "downloaded_";

struct GetNews {
    std::string topic;
};
struct GetNearby {
    std::string location;
};
struct GetFile {
    std::string name;
};
struct GetBook {
    std::string isbn;
};
using RRequest = std::variant<GetNews, GetNearby, GetFile, GetBook>;

struct FileChunk {
    std::vector<std::uint8_t> data;
    bool is_last = false;
};
struct FileResponse {
    std::vector<FileChunk> chunks;  // always empty inside the process: the bytes go file to file
};

struct ResponseNews {
    std::string headlines;
};
struct ResponseNearby {
    std::string info;
};
struct ResponseFile {
    std::string name;
    FileResponse response;
    // Where the requester wrote the file; empty on the responder's side.
    std::filesystem::path path;
};
struct ResponseBook {
    std::string text;
};
using RResponse = std::variant<ResponseNews, ResponseNearby, ResponseFile, ResponseBook>;

// The structured rendering used in log lines: GetNews { topic: "ab" }.
std::string debug_form(const RRequest& request);
std::string debug_form(const RResponse& response);

// One plain file name: not empty, not "." or "..", without "/", "\" or NUL.
bool is_plain_name(std::string_view name);

// The two folders, absolute; the node makes them (0700) before it listens.
struct Folders {
    std::filesystem::path shared;
    std::filesystem::path downloads;
};

class RCodec {
public:
    // `max_file` bounds what one file answer may write; only tests lower it.
    explicit RCodec(Folders folders, std::uint64_t max_file = max_transfer)
        : folders_(std::move(folders)), max_file_(max_file) {}

    net::awaitable<base::Result<RRequest>> read_request(Duplex& stream) const;
    net::awaitable<base::Result<void>> write_request(Duplex& stream, const RRequest& request) const;
    // A file answer streams "shared/<name>" onto the wire.
    net::awaitable<base::Result<void>> write_response(Duplex& stream, const RResponse& response) const;
    // A file answer lands in "downloads".
    net::awaitable<base::Result<RResponse>> read_response(Duplex& stream) const;

    const Folders& folders() const { return folders_; }

private:
    net::awaitable<base::Result<void>> send_file(Duplex& stream, const std::string& name) const;
    net::awaitable<base::Result<RResponse>> receive_file(Duplex& stream) const;

    Folders folders_;
    std::uint64_t max_file_;
};

// The reply slot of one inbound request. The first answer is taken; once
// the exchange has ended (the connection went, or the request timed out)
// answers are refused.
class ResponseChannel {
public:
    // `wake` is called, from the answering thread, when an answer arrives.
    explicit ResponseChannel(std::function<void()> wake);
    bool send(RResponse response) const;
    // For the exchange: the answer, if one has come; it is the only one taken.
    std::optional<RResponse> take() const;
    // For the exchange: no answer is taken from now on.
    void close() const;

private:
    struct State {
        std::mutex mutex;
        std::optional<RResponse> answer;
        bool closed = false;
        std::function<void()> wake;
    };
    std::shared_ptr<State> state_;
};

// What the request-response part reports to the node loop.
struct Request {
    PeerId peer;
    std::uint64_t connection = 0;
    std::uint64_t id = 0;
    RRequest request;
    ResponseChannel channel;
};
struct Response {
    PeerId peer;
    std::uint64_t connection = 0;
    std::uint64_t id = 0;  // of this node's request
    RResponse response;
};
struct OutboundFailure {
    PeerId peer;
    std::optional<std::uint64_t> connection;  // none when no connection could be had
    std::uint64_t id = 0;
    base::Error error;
};
struct InboundFailure {
    PeerId peer;
    std::uint64_t connection = 0;
    std::uint64_t id = 0;
    base::Error error;
};
struct ResponseSent {
    PeerId peer;
    std::uint64_t connection = 0;
    std::uint64_t id = 0;
};
using Event = std::variant<Request, Response, OutboundFailure, InboundFailure, ResponseSent>;

// The canned answer to a request.
RResponse answer(const RRequest& request);

// Answers an inbound request at once and logs every event. Every outcome of
// one of this node's requests comes back with its id, so that no caller is
// left waiting: a response of any kind, or the failure as an error.
std::optional<std::pair<std::uint64_t, base::Result<RResponse>>> handle_request_response_event(Event event);

}  // namespace ovro::network::req_res

#include "ovro/network/req_res.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace ovro::network::req_res {
namespace {

constexpr std::string_view log_target = "ovro::network::req_res";
constexpr std::size_t max_text = 0xffff;

base::Error invalid_data(std::string text) { return {base::ErrorKind::invalid_input, std::move(text)}; }

base::Error os_error(std::string_view what, const std::filesystem::path& path) {
    const int code = errno;
    return {base::ErrorKind::io, fmt::format("{} {}: {}", what, path.string(), std::strerror(code)), code};
}

std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A text the 16-bit count cannot hold is refused rather than cut.
base::Result<void> put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    if (text.size() > max_text) return std::unexpected(invalid_data("a text over 65,535 bytes cannot be sent"));
    put_u16(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return {};
}

net::awaitable<base::Result<std::uint8_t>> read_byte(Duplex& stream) {
    std::uint8_t byte = 0;
    auto read = co_await read_exact(stream, std::span(&byte, 1));
    if (!read) co_return base::failed(read);
    co_return byte;
}

net::awaitable<base::Result<std::string>> read_text(Duplex& stream) {
    std::array<std::uint8_t, 2> count{};
    auto counted = co_await read_exact(stream, count);
    if (!counted) co_return base::failed(counted);
    std::string text(static_cast<std::size_t>(count[0]) << 8 | count[1], '\0');
    auto read = co_await read_exact(stream, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!read) co_return base::failed(read);
    if (!base::is_valid_utf8(text)) text.clear();
    co_return text;
}

template <class Message>
std::uint8_t tag_of(const Message& message) {
    return static_cast<std::uint8_t>(message.index());
}

std::string_view text_of(const RRequest& request) {
    return std::visit(
        [](const auto& kind) -> std::string_view {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, GetNews>) return kind.topic;
            if constexpr (std::is_same_v<Kind, GetNearby>) return kind.location;
            if constexpr (std::is_same_v<Kind, GetFile>) return kind.name;
            if constexpr (std::is_same_v<Kind, GetBook>) return kind.isbn;
        },
        request);
}

RRequest request_of(std::uint8_t tag, std::string text) {
    switch (tag) {
        case 0: return GetNews{std::move(text)};
        case 1: return GetNearby{std::move(text)};
        case 2: return GetFile{std::move(text)};
        default: return GetBook{std::move(text)};
    }
}

// Reads until the block is full or the file ends, so a short block is the last.
base::Result<std::size_t> fill(int fd, std::span<std::uint8_t> block, const std::filesystem::path& path) {
    std::size_t used = 0;
    while (used < block.size()) {
        const ssize_t got = ::read(fd, block.data() + used, block.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error("read", path));
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    return used;
}

}  // namespace

std::string debug_form(const RRequest& request) {
    static constexpr std::array<std::string_view, 4> kinds{"GetNews", "GetNearby", "GetFile", "GetBook"};
    static constexpr std::array<std::string_view, 4> fields{"topic", "location", "name", "isbn"};
    return fmt::format("{} {{ {}: {} }}", kinds[request.index()], fields[request.index()],
                       debug_text(text_of(request)));
}

std::string debug_form(const RResponse& response) {
    return std::visit(
        [](const auto& kind) -> std::string {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ResponseNews>)
                return fmt::format("ResponseNews {{ headlines: {} }}", debug_text(kind.headlines));
            if constexpr (std::is_same_v<Kind, ResponseNearby>)
                return fmt::format("ResponseNearby {{ info: {} }}", debug_text(kind.info));
            if constexpr (std::is_same_v<Kind, ResponseFile>)
                return fmt::format("ResponseFile {{ name: {}, response: FileResponse {{ chunks: [] }} }}",
                                   debug_text(kind.name));
            if constexpr (std::is_same_v<Kind, ResponseBook>)
                return fmt::format("ResponseBook {{ text: {} }}", debug_text(kind.text));
        },
        response);
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

net::awaitable<base::Result<RRequest>> RCodec::read_request(Duplex& stream) const {
    auto tag = co_await read_byte(stream);
    if (!tag) co_return base::failed(tag);
    if (*tag > 3) co_return std::unexpected(invalid_data("unknown request tag"));
    auto text = co_await read_text(stream);
    if (!text) co_return base::failed(text);
    co_return request_of(*tag, std::move(*text));
}

net::awaitable<base::Result<void>> RCodec::write_request(Duplex& stream, const RRequest& request) const {
    std::vector<std::uint8_t> out{tag_of(request)};
    if (auto put = put_text(out, text_of(request)); !put) co_return put;
    co_return co_await stream.write(out);
}

net::awaitable<base::Result<void>> RCodec::write_response(Duplex& stream, const RResponse& response) const {
    if (const auto* file = std::get_if<ResponseFile>(&response)) co_return co_await send_file(stream, file->name);
    std::vector<std::uint8_t> out{tag_of(response)};
    const std::string_view text = std::visit(
        [](const auto& kind) -> std::string_view {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ResponseNews>) return kind.headlines;
            if constexpr (std::is_same_v<Kind, ResponseNearby>) return kind.info;
            if constexpr (std::is_same_v<Kind, ResponseBook>) return kind.text;
            return {};
        },
        response);
    if (auto put = put_text(out, text); !put) co_return put;
    co_return co_await stream.write(out);
}

net::awaitable<base::Result<void>> RCodec::send_file(Duplex& stream, const std::string& name) const {
    const std::vector<std::uint8_t> tag{2};
    if (auto written = co_await stream.write(tag); !written) co_return written;
    // Only a plain file directly inside "shared", and never through a link.
    const auto path = folders_.shared / name;
    base::UniqueFd fd;
    if (is_plain_name(name)) fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (!is_plain_name(name)) co_return std::unexpected(invalid_data("not a plain file name: " + debug_text(name)));
        co_return std::unexpected(os_error("open", path));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) co_return std::unexpected(os_error("stat", path));
    if (!S_ISREG(info.st_mode)) co_return std::unexpected(invalid_data("not a regular file: " + debug_text(name)));

    std::vector<std::uint8_t> out;
    if (auto put = put_text(out, name); !put) co_return put;
    std::uint64_t total = 0;
    std::uint32_t chunks = 0;
    std::array<std::uint8_t, max_chunk> block{};
    for (bool last = false; !last;) {
        auto got = fill(fd.get(), block, path);
        if (!got) co_return base::failed(got);
        put_u32(out, static_cast<std::uint32_t>(*got));
        if (*got == 0) break;
        last = *got < max_chunk;
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*got));
        out.push_back(last ? 1 : 0);
        total += *got;
        ++chunks;
        auto written = co_await stream.write(out);
        if (!written) co_return written;
        out.clear();
    }
    if (!out.empty()) {
        auto written = co_await stream.write(out);
        if (!written) co_return written;
    }
    fmt::print(stderr, "File request handled, {}, {}, {} \n", name, total, chunks);
    co_return base::Result<void>{};
}

net::awaitable<base::Result<RResponse>> RCodec::read_response(Duplex& stream) const {
    auto tag = co_await read_byte(stream);
    if (!tag) co_return base::failed(tag);
    if (*tag == 2) co_return co_await receive_file(stream);
    if (*tag > 3) co_return std::unexpected(invalid_data("unknown response tag"));
    auto text = co_await read_text(stream);
    if (!text) co_return base::failed(text);
    if (*tag == 0) co_return ResponseNews{std::move(*text)};
    if (*tag == 1) co_return ResponseNearby{std::move(*text)};
    co_return ResponseBook{std::move(*text)};
}

net::awaitable<base::Result<RResponse>> RCodec::receive_file(Duplex& stream) const {
    auto name = co_await read_text(stream);
    if (!name) co_return base::failed(name);
    if (!is_plain_name(*name)) co_return std::unexpected(invalid_data("not a plain file name: " + debug_text(*name)));
    const auto target = folders_.downloads / (std::string(download_prefix) + *name);
    // The file appears under its own name only once it is whole.
    const auto partial = folders_.downloads / ("." + base::uuid_v4_simple() + ".part");
    base::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) co_return std::unexpected(os_error("create", partial));
    base::TempFileGuard guard(partial);

    std::uint64_t total = 0;
    std::uint32_t chunks = 0;
    std::vector<std::uint8_t> data(max_chunk + 1);
    for (;;) {
        std::array<std::uint8_t, 4> length{};
        auto read = co_await read_exact(stream, length);
        if (!read) co_return base::failed(read);
        const std::uint32_t d =
            std::uint32_t{length[0]} << 24 | std::uint32_t{length[1]} << 16 | std::uint32_t{length[2]} << 8 | length[3];
        if (d == 0) break;
        if (d > max_chunk) co_return std::unexpected(invalid_data(fmt::format("a chunk of {} bytes is over 4096", d)));
        if (total + d > max_file_)
            co_return std::unexpected(invalid_data("the file is over " + base::http::size_text(max_file_)));
        // The data and its last flag in one read.
        read = co_await read_exact(stream, std::span(data).first(d + 1));
        if (!read) co_return base::failed(read);
        if (!base::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data.data()), d)))
            co_return std::unexpected(os_error("write", partial));
        total += d;
        ++chunks;
        if (data[d] == 1) break;
    }
    fmt::print(stderr, "File received, {}, {}, {} \n", *name, total, chunks);
    if (::fsync(fd.get()) != 0) co_return std::unexpected(os_error("sync", partial));
    fd.reset();
    if (::rename(partial.c_str(), target.c_str()) != 0) co_return std::unexpected(os_error("rename", target));
    guard.keep();
    co_return ResponseFile{*name, {}, target};
}

ResponseChannel::ResponseChannel(std::function<void()> wake) : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
}

bool ResponseChannel::send(RResponse response) const {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->answer) return false;
        state_->answer = std::move(response);
    }
    if (state_->wake) state_->wake();
    return true;
}

std::optional<RResponse> ResponseChannel::take() const {
    const std::lock_guard lock(state_->mutex);
    if (state_->answer) state_->closed = true;
    return std::exchange(state_->answer, std::nullopt);
}

void ResponseChannel::close() const {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
}

RResponse answer(const RRequest& request) {
    return std::visit(
        [](const auto& kind) -> RResponse {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, GetNews>) return ResponseNews{"News about " + kind.topic + "..."};
            if constexpr (std::is_same_v<Kind, GetNearby>) return ResponseNearby{"Info about " + kind.location + "..."};
            if constexpr (std::is_same_v<Kind, GetFile>) return ResponseFile{kind.name, {}, {}};
            if constexpr (std::is_same_v<Kind, GetBook>) return ResponseBook{"Content of book " + kind.isbn + "..."};
        },
        request);
}

std::optional<std::pair<std::uint64_t, base::Result<RResponse>>> handle_request_response_event(Event event) {
    using Handled = std::optional<std::pair<std::uint64_t, base::Result<RResponse>>>;
    return std::visit(
        [](auto& happened) -> Handled {
            using Kind = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<Kind, Request>) {
                base::log::debug(log_target, "Received request {} from {}", debug_form(happened.request),
                                 happened.peer.to_text());
                auto reply = answer(happened.request);
                const auto shown = debug_form(reply);
                if (!happened.channel.send(std::move(reply)))
                    base::log::error(log_target, "Failed to send response: {}", shown);
                return std::nullopt;
            } else if constexpr (std::is_same_v<Kind, Response>) {
                base::log::debug(log_target, "Received response to request {}: {}", happened.id,
                                 debug_form(happened.response));
                if (!std::holds_alternative<ResponseNews>(happened.response))
                    base::log::debug(log_target, "Received other response: {}", debug_form(happened.response));
                return std::pair{happened.id, base::Result<RResponse>(std::move(happened.response))};
            } else if constexpr (std::is_same_v<Kind, OutboundFailure>) {
                base::log::warn(log_target, "Outbound request failed with error: {}, {}, {}, {}",
                                happened.peer.to_text(),
                                happened.connection ? fmt::format("{}", *happened.connection) : "None", happened.id,
                                happened.error.message);
                return std::pair{happened.id, base::Result<RResponse>(std::unexpected(happened.error))};
            } else if constexpr (std::is_same_v<Kind, InboundFailure>) {
                base::log::warn(log_target, "Inbound request failed with error: {}, {}, {}, {}",
                                happened.peer.to_text(), happened.connection, happened.id, happened.error.message);
                return std::nullopt;
            } else {
                base::log::debug(log_target, "Response sent to peer: {}, {}, {}", happened.peer.to_text(),
                                 happened.connection, happened.id);
                return std::nullopt;
            }
        },
        event);
}

}  // namespace ovro::network::req_res

/*
 * Agrees with the peer on one protocol name over a Duplex, using lines that carry a length prefix
 * and end in a newline. select proposes its names in order until the peer echoes one; accept
 * answers proposals with an echo or a refusal until one matches. Both check the peer's header
 * before they read anything else, and a failed read or write ends the negotiation with an error.
 */
#include "ovro/network/multistream.hpp"

#include <algorithm>

namespace ovro::network::multistream {
namespace {

constexpr std::string_view not_available = "na";

void append_message(std::vector<std::uint8_t>& out, std::string_view text) {
    // The length counts the newline: "na" goes out as 3 followed by three bytes.
    append_uvarint(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
}

// Braced lists are kept out of the coroutines: GCC 12 miscompiles them there.
std::vector<std::uint8_t> messages(std::string_view first, std::string_view second = {}) {
    std::vector<std::uint8_t> out;
    append_message(out, first);
    if (!second.empty()) append_message(out, second);
    return out;
}

// bytes is taken by value so that the buffer lives in this coroutine's frame while the write is
// suspended.
net::awaitable<base::Result<void>> send(Duplex& stream, std::vector<std::uint8_t> bytes) {
    co_return co_await stream.write(bytes);
}

net::awaitable<base::Result<std::string>> read_message(Duplex& stream) {
    // The limit is one above max_line because the length on the wire includes the newline.
    auto length = co_await read_uvarint(stream, max_line + 1);
    if (!length) co_return base::fail(base::ErrorKind::invalid_input, "multistream: " + length.error().message);
    std::string line(*length, '\0');
    auto read = co_await read_exact(stream, std::span(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
    if (!read) co_return base::failed(read);
    // A zero length gives an empty line, which has to be caught before back() is called.
    if (line.empty() || line.back() != '\n')
        co_return base::fail(base::ErrorKind::invalid_input, "multistream: a message without its newline");
    line.pop_back();
    co_return line;
}

net::awaitable<base::Result<void>> expect_header(Duplex& stream) {
    auto line = co_await read_message(stream);
    if (!line) co_return base::failed(line);
    if (*line != header) co_return base::fail(base::ErrorKind::invalid_input, "multistream: unknown header");
    co_return base::Result<void>{};
}

}  // namespace

net::awaitable<base::Result<std::string>> select(Duplex& stream, const std::vector<std::string>& protocols) {
    if (protocols.empty()) co_return base::fail(base::ErrorKind::invalid_input, "multistream: nothing to propose");
    // Sending the header and the first proposal together saves a round trip; the loop below
    // therefore sends only from index 1 on.
    if (auto sent = co_await send(stream, messages(header, protocols.front())); !sent) co_return base::failed(sent);
    if (auto got = co_await expect_header(stream); !got) co_return base::failed(got);
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        if (i > 0) {
            if (auto sent = co_await send(stream, messages(protocols[i])); !sent) co_return base::failed(sent);
        }
        auto answer = co_await read_message(stream);
        if (!answer) co_return base::failed(answer);
        if (*answer == protocols[i]) co_return protocols[i];
        // A refusal moves on to the next name; any other answer means the two sides are out of
        // step.
        if (*answer != not_available)
            co_return base::fail(base::ErrorKind::invalid_input, "multistream: unexpected answer");
    }
    co_return base::fail(base::ErrorKind::unavailable, "multistream: the peer supports none of the protocols");
}

net::awaitable<base::Result<std::string>> accept(Duplex& stream, const std::vector<std::string>& supported) {
    if (auto got = co_await expect_header(stream); !got) co_return base::failed(got);
    if (auto sent = co_await send(stream, messages(header)); !sent) co_return base::failed(sent);
    // Each refused proposal uses up one round, which bounds how long a peer can keep this loop
    // going.
    for (int i = 0; i < max_proposals; ++i) {
        auto proposal = co_await read_message(stream);
        if (!proposal) co_return base::failed(proposal);
        if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
            if (auto sent = co_await send(stream, messages(*proposal)); !sent) co_return base::failed(sent);
            co_return *proposal;
        }
        if (auto sent = co_await send(stream, messages(not_available)); !sent) co_return base::failed(sent);
    }
    co_return base::fail(base::ErrorKind::invalid_input, "multistream: too many proposals");
}

}  // namespace ovro::network::multistream

#pragma once
// multistream-select 1.0: agreeing on the protocol of a connection or stream.
// Messages are a varint length, the text and "\n"; the dialer sends the header
// and its first choice in one write, as other implementations pipeline them,
// and moves to its next choice on "na".

#include <string>
#include <string_view>
#include <vector>

#include "ovro/network/duplex.hpp"

namespace ovro::network::multistream {

inline constexpr std::string_view header = "/multistream/1.0.0";
// Protocol ids are short; a longer line is a hostile or broken peer.
inline constexpr std::size_t max_line = 1024;
// How many proposals a listener hears out before giving up on the peer.
inline constexpr int max_proposals = 16;

// The protocol the listener accepted, from `protocols` in order of preference.
net::awaitable<base::Result<std::string>> select(Duplex& stream, const std::vector<std::string>& protocols);

// The protocol of `supported` that the dialer proposed.
net::awaitable<base::Result<std::string>> accept(Duplex& stream, const std::vector<std::string>& supported);

}  // namespace ovro::network::multistream

#pragma once
// The one error for an answer of another arm than the request calls for, shared
// by every caller that expects one particular arm.

#include "morva/client/transport.hpp"
#include "morva/v0/response.morva.hpp"

#include <string_view>

namespace morva::client {

// Protocol "expected {expected}, got {the answer's debug form}", such as
// "expected Chats, got Ok(Ok)".
Error unexpected(std::string_view expected, const proto::v0::Response::Kind& answer);

}  // namespace morva::client

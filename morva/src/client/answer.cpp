/*
 * Builds the protocol error for an answer whose kind differs from the one asked for.
 */
#include "morva/client/answer.hpp"

#include <string>

namespace morva::client {

Error unexpected(std::string_view expected, const proto::v0::Response::Kind& answer) {
    return Error::protocol("expected " + std::string(expected) + ", got " + proto::v0::debug_string(answer));
}

}  // namespace morva::client

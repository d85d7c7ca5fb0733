/*
 * Turns the chat client's errors into the program's own base::Error and answers two questions
 * about the result. The two predicates read only the kind, so they depend on the mapping made
 * here.
 */
#include "velk_terminal/velk_chat/account_link/failure.hpp"

#include <variant>

namespace velk_terminal::velk_chat::account_link::failure {
namespace {

namespace v0 = morva::proto::v0;
using base::ErrorKind;
using morva::client::Error;

ErrorKind kind_of(v0::Status::Code code) {
    switch (code) {
        case v0::Status::Code::CODE_INVALID:
        case v0::Status::Code::CODE_TOO_LARGE: return ErrorKind::invalid_input;
        case v0::Status::Code::CODE_NOT_FOUND: return ErrorKind::not_found;
        case v0::Status::Code::CODE_CONFLICT: return ErrorKind::already_exists;
        case v0::Status::Code::CODE_UNAUTHENTICATED: return ErrorKind::closed;
        // Codes not named above become unavailable, which neither predicate below matches.
        default: return ErrorKind::unavailable;
    }
}

// std::visit needs an overload for every alternative, so a new kind of error fails to compile
// until it is mapped here.
struct KindOf {
    ErrorKind operator()(const v0::Status& status) const { return kind_of(status.code); }
    ErrorKind operator()(const Error::Connect&) const { return ErrorKind::network; }
    ErrorKind operator()(const Error::Closed&) const { return ErrorKind::network; }
    ErrorKind operator()(const Error::Timeout&) const { return ErrorKind::timeout; }
    ErrorKind operator()(const Error::Protocol&) const { return ErrorKind::internal; }
    ErrorKind operator()(const Error::Store&) const { return ErrorKind::io; }
};

}  // namespace

// The kind is coarser than the service's code: CODE_INVALID and CODE_TOO_LARGE both become
// invalid_input. The number is kept in code to tell them apart, and is 0 when the error carries no
// service status.
base::Error of(const Error& error) {
    const auto* status = error.service_status();
    return {.kind = std::visit(KindOf{}, error.value),
            .message = error.display(),
            .code = status != nullptr ? static_cast<int>(status->code) : 0};
}

bool refused_for_good(const base::Error& error) { return error.kind == ErrorKind::invalid_input; }

// Only CODE_UNAUTHENTICATED maps to closed. A dropped connection, Error::Closed, maps to network
// and so does not count as signed out.
bool signed_out(const base::Error& error) { return error.kind == ErrorKind::closed; }

}  // namespace velk_terminal::velk_chat::account_link::failure

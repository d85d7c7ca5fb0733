#include "velk_terminal/velk_chat/account_link/failure.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velk_terminal::velk_chat::account_link::failure {
namespace {

using base::ErrorKind;
using morva::client::Error;
using Code = morva::proto::v0::Status::Code;

Error status(Code code, std::string message) { return Error::status({.code = code, .message = std::move(message)}); }

// The kind decides, whatever the words: a refusal worded like a passing one is
// still for good, and a passing one worded like a refusal is not.
TEST(ChatFailure, TheKindNotTheWordingDecides) {
    struct Case {
        const char* what;
        Error error;
        ErrorKind kind;
        const char* message;
        bool for_good;
        bool signed_out;
    };
    const Case cases[] = {
        {"invalid", status(Code::CODE_INVALID, "try again later"), ErrorKind::invalid_input,
         "CODE_INVALID: try again later", true, false},
        {"too large", status(Code::CODE_TOO_LARGE, "too large"), ErrorKind::invalid_input, "CODE_TOO_LARGE: too large",
         true, false},
        {"forbidden", status(Code::CODE_FORBIDDEN, "CODE_INVALID: never"), ErrorKind::unavailable,
         "CODE_FORBIDDEN: CODE_INVALID: never", false, false},
        {"rate limited", status(Code::CODE_RATE_LIMITED, "slow down"), ErrorKind::unavailable,
         "CODE_RATE_LIMITED: slow down", false, false},
        {"unavailable", status(Code::CODE_UNAVAILABLE, "later"), ErrorKind::unavailable, "CODE_UNAVAILABLE: later",
         false, false},
        {"not found", status(Code::CODE_NOT_FOUND, "no such chat"), ErrorKind::not_found,
         "CODE_NOT_FOUND: no such chat", false, false},
        {"conflict", status(Code::CODE_CONFLICT, "taken"), ErrorKind::already_exists, "CODE_CONFLICT: taken", false,
         false},
        {"signed out", status(Code::CODE_UNAUTHENTICATED, "gone"), ErrorKind::closed, "CODE_UNAUTHENTICATED: gone",
         false, true},
        {"connect", Error::connect("CODE_INVALID: from a proxy"), ErrorKind::network,
         "cannot connect: CODE_INVALID: from a proxy", false, false},
        {"closed", Error::closed(), ErrorKind::network, "the connection closed", false, false},
        {"timeout", Error::timeout(), ErrorKind::timeout, "no answer in time", false, false},
        {"protocol", Error::protocol("odd frame"), ErrorKind::internal, "protocol: odd frame", false, false},
        {"store", Error::store("CODE_TOO_LARGE: short read"), ErrorKind::io,
         "the file store: CODE_TOO_LARGE: short read", false, false},
    };
    for (const auto& c : cases) {
        const auto error = of(c.error);
        EXPECT_EQ(error.kind, c.kind) << c.what;
        EXPECT_EQ(error.message, c.message) << c.what;
        EXPECT_EQ(refused_for_good(error), c.for_good) << c.what;
        EXPECT_EQ(signed_out(error), c.signed_out) << c.what;
    }
}

TEST(ChatFailure, AServiceStatusKeepsItsCode) {
    EXPECT_EQ(of(status(Code::CODE_TOO_LARGE, "x")).code, static_cast<int>(Code::CODE_TOO_LARGE));
    EXPECT_EQ(of(Error::timeout()).code, 0);
}

// The area's own check refuses for good, as the service would.
TEST(ChatFailure, AnAreaRefusalIsForGoodAndAnyOtherKindIsNot) {
    EXPECT_TRUE(refused_for_good(base::Error{ErrorKind::invalid_input, "There is nothing to send."}));
    for (const auto kind : {ErrorKind::database, ErrorKind::io, ErrorKind::network, ErrorKind::closed})
        EXPECT_FALSE(refused_for_good(base::Error{kind, "CODE_INVALID: words alone"})) << base::to_string(kind);
}

}  // namespace
}  // namespace velk_terminal::velk_chat::account_link::failure

#pragma once
// One sign-in by mobile number in progress: the service sends a code to the
// number, the person types it back, and the service answers with a new
// session or first asks for the account's two-step password. Both steps go
// over the sign-in's own anonymous connection, never over the live link.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morva/client/device_key.hpp"
#include "morva/client/signin.hpp"
#include "morva/v0/account.morva.hpp"
#include "velk_terminal/velk_chat/account_link/session.hpp"

namespace velk_terminal::velk_chat::account_link::by_number {

namespace v0 = morva::proto::v0;

struct ByNumber {
    morva::client::signin::PhoneSignIn flow;
    std::string number;  // trimmed, as typed
    std::string install_id;
    morva::client::device_key::DeviceKey key;  // this machine's key for the new session
    std::string device_name;
    // Set while the service waits for the two-step password.
    std::optional<std::vector<std::uint8_t>> continuation{};
    // Set once the number proved to hold an account of its own: the code then signs in rather than links.
    bool own_account = false;
};

// Asks the service to send a code to `number`; a client error comes back unchanged.
morva::client::Result<v0::CodeSent> request_code(morva::client::signin::PhoneSignIn& flow, const std::string& number,
                                                 const std::string& install_id);

// The service wants the two-step password; the continuation is held in the ByNumber.
struct TwoStepNeeded {};
using Verified = std::variant<session::Session, TwoStepNeeded, session::Refused>;

// Checks `code`. A new session is kept in `store` before it is answered; a
// refusal leaves `sign_in` as it was, so the person can type the code again.
Verified verify(ByNumber& sign_in, session::SecretStore& store, const std::string& code);

// The session the service's answer makes with this sign-in's key, kept in `store`.
std::expected<session::Session, session::Refused> keep(const ByNumber& sign_in, session::SecretStore& store,
                                                       const v0::SignedIn& answer);

}  // namespace velk_terminal::velk_chat::account_link::by_number

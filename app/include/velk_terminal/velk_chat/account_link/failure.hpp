#pragma once
// The chat areas' one error form is base::Error. A messaging client's error
// keeps its display text as the message, which is what the commands answer;
// its kind says what failed, so callers decide on the kind and never on the
// wording. A service status also keeps its code in `code`.
//
//   service status                      kind
//   CODE_INVALID, CODE_TOO_LARGE        invalid_input  (the request itself: asking again fails alike)
//   CODE_NOT_FOUND                      not_found
//   CODE_CONFLICT                       already_exists
//   CODE_UNAUTHENTICATED                closed         (the session is over)
//   any other code                      unavailable    (not now, or not for this account)
//   Connect, Closed / Timeout / Protocol / Store: network / timeout / internal / io

#include "base/error.hpp"
#include "morva/client/transport.hpp"

namespace velk_terminal::velk_chat::account_link::failure {

base::Error of(const morva::client::Error& error);

// A failed client result's error in the area's form, for a function answering a base::Result.
template <class T>
std::unexpected<base::Error> failed(const morva::client::Result<T>& result) {
    return std::unexpected(of(result.error()));
}

// Whether the request itself was refused, by the service or by the area's own
// check before it went out, so sending it again can never succeed.
bool refused_for_good(const base::Error& error);

// Whether the service ended the session: the account must sign in again.
bool signed_out(const base::Error& error);

}  // namespace velk_terminal::velk_chat::account_link::failure

#pragma once
// Starting libsodium, once for the whole process.
//
// sodium_init fails only when the library cannot reach a secure random source;
// libsodium's own advice is then to use none of its functions. No caller has a
// safe fallback (a key or nonce from a weaker source is worse than none), so a
// failed start stops the process with a clear message, whichever library asks
// first.

namespace base {

// Idempotent and thread-safe; call before any libsodium function. Does not
// return when libsodium cannot start.
void ensure_sodium();

}  // namespace base

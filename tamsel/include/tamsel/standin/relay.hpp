#pragma once
// The relay stand-in's rules and state, one SQLite file, with no network:
// the server hands each request here and sends back the answer.
//
// Where the client leaves the relay open, it decides so:
// - signed calls need a registered key, a timestamp within the window of
//   now and a valid signature over the path and body, else 401;
// - the first membership document pins the profile's root key; a later one
//   must verify under that key with a higher version, else 409;
// - before any membership, registered keys may act (founding); after it,
//   members act, and a registered non-member may pull only "roster" and
//   "enroll.*" (joining);
// - a revoked key gets 403 for good, except for pulling "roster";
// - a device id keeps the first key it registered (409 for another);
// - a publish needs a sequence number above the channel's head (409);
//   "compact" keeps the newest segment only, "retain" every one;
// - an "enroll.*" channel is gone after its first pull that returns a
//   segment, or once its lifetime has passed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace tamsel::standin {

struct Answer {
    int status = 200;
    std::string body{};
    bool operator==(const Answer&) const = default;
};

// The three signature headers as they came; empty when absent.
struct Signature {
    std::string device_id{};
    std::string ts{};
    std::string sig{};
};

struct RelayOptions {
    std::chrono::seconds signature_window{300};
    std::chrono::seconds enroll_lifetime{300};
};

class Relay {
public:
    static base::Result<Relay> open(const std::filesystem::path& database, RelayOptions options = {});

    // Profile and channel are checked by the caller's routing; `now` is Unix seconds.
    Answer register_device(std::string_view profile, std::string_view body);
    Answer put_membership(std::string_view profile, std::string_view body);
    Answer publish(std::string_view profile, std::string_view channel, std::string_view path,
                   const Signature& signature, std::string_view body, std::int64_t now);
    Answer pull(std::string_view profile, std::string_view channel, std::string_view path, const Signature& signature,
                std::uint64_t after_seq, std::int64_t now);
    // The refusal of a wait, or none when it may go on.
    std::optional<Answer> admit_wait(std::string_view profile, std::string_view path, const Signature& signature,
                                     std::int64_t now);
    // The profile's event counter (0 before any publish) and its channels' heads.
    Answer events(std::string_view profile, std::int64_t now);
    std::uint64_t event(std::string_view profile);

private:
    enum class Use { publish, pull, wait };
    Relay(base::sqlite::Connection db, RelayOptions options) : db_(std::move(db)), options_(options) {}
    std::optional<Answer> admit(std::string_view profile, std::string_view channel, Use use, std::string_view path,
                                const Signature& signature, std::string_view body, std::int64_t now);
    base::Result<void> sweep_enrolments(std::string_view profile, std::int64_t now);

    base::sqlite::Connection db_;
    RelayOptions options_;
};

}  // namespace tamsel::standin

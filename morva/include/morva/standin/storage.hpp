#pragma once
// The stand-in's object storage: a plain HTTP listener on 127.0.0.1 that
// takes the bytes of pictures and files by PUT and serves them by GET at
// addresses the service signs. An address names one object and one method,
// and carries its expiry and an HMAC-SHA256 over the three: a bad or expired
// signature answers 403, a missing object 404. A PUT must bring exactly the
// size and SHA-256 its StartUpload announced.
//
// Objects are kept in the folder "<database>.media" beside the stand-in's
// SQLite file, each written under a temporary name and renamed into place;
// the uploads asked for and the signing key (0600) are kept there too, so
// addresses and uploads outlive a restart. The network runs on a thread of
// its own; the service's calls may come from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "morva/v0/media.morva.hpp"
#include "morva/v0/rpc.morva.hpp"

namespace morva::standin {

struct StorageOptions {
    std::filesystem::path database{};    // the service's; the objects' folder is named after it
    std::uint16_t port = 0;              // 0: any free port
    std::chrono::seconds lifetime{900};  // of a signed address
};

// Test hooks: how the next GET or PUT is answered instead of the usual way.
struct Misbehave {
    enum class Kind {
        status,        // `status`, with no body (a PUT's body is read first)
        extra_byte,    // the object and one byte more, chunked, with no length
        changed_byte,  // the object with one byte changed
        short_body,    // the object without its last byte, announced so
        stall,         // half the object, then nothing until the client leaves
        drop,          // half of an announced whole object, then the connection closes
        redirect,      // 302 to `location`
    };
    Kind kind = Kind::status;
    int status = 500;
    std::string location{};
};

class Storage {
public:
    static base::Result<std::unique_ptr<Storage>> start(StorageOptions options);
    ~Storage();  // stops the thread and closes every connection
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // "http://127.0.0.1:PORT"
    std::string address() const;

    // The upload the account asked for under this client_msg_id, signed for
    // a PUT: a new one, or the same one again when the same file is asked
    // for again; the refusal when that id was asked for a different file.
    base::Result<std::variant<proto::v0::Upload, proto::v0::Status>> start_upload(const std::string& account_id,
                                                                                  const proto::v0::StartUpload& ask);
    // The signed GET address of the object.
    proto::v0::MediaUrl media_url(const std::string& media_id);
    // The size of the object kept under this id; none while nothing is kept.
    std::optional<std::uint64_t> stored_bytes(const std::string& media_id) const;
    // The SHA-256 announced when the upload was asked for; none for no such upload.
    std::optional<std::vector<std::uint8_t>> announced_sha256(const std::string& media_id) const;

    // Test mode only, never reached from the wire.
    void arm(Misbehave misbehave);
    // An address signed as the service signs, for any method and expiry.
    std::string signed_address(std::string_view method, const std::string& media_id, std::int64_t expires_at_ms) const;
    std::filesystem::path object_path(const std::string& media_id) const;

    struct State;

private:
    explicit Storage(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace morva::standin

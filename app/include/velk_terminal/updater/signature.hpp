#pragma once
// Update packages are signed with minisign: its public-key file names the key
// by an 8-byte id; its signature file holds the signature of the package (of
// the package's BLAKE2b-512 hash in the prehashed form minisign writes by
// default, of the bytes themselves in the legacy form) and a trusted comment,
// signed together with that signature. Both signatures are checked here with
// libsodium; a package that fails either is not trusted.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk_terminal::updater::signature {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> package{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> comment{};  // over `package` and the trusted comment
};

// A public-key file: "untrusted comment: …" and the key line.
base::Result<PublicKey> read_public_key(std::string_view file_text);
// A signature file: comment, signature line, "trusted comment: …", its signature line.
base::Result<Signature> read_signature(std::string_view file_text);

// "D0174F44AF855D0B": the id as minisign prints it (no leading zeros).
std::string key_id_text(const KeyId& id);

// The legacy form signs the whole package, so it is read into memory; above
// this size it is refused.
inline constexpr std::uint64_t max_legacy_bytes = std::uint64_t{64} << 20;

// Checks that `signature` was made by `key` (the same key id) and that its
// trusted comment is the one signed; the package itself is not looked at.
base::Result<void> verify_comment(const Signature& signature, const PublicKey& key);

// Checks `package` against `signature` made by `key`: verify_comment, then
// the contents. Answers the trusted comment.
base::Result<std::string> verify_file(const std::filesystem::path& package, const Signature& signature,
                                      const PublicKey& key);

}  // namespace velk_terminal::updater::signature

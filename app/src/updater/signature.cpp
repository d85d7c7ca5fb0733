#include "velk_terminal/updater/signature.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/sodium.hpp"
#include "velk_text/chars.hpp"

namespace velk_terminal::updater::signature {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t key_line_bytes = 2 + 8 + 32;
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
constexpr std::size_t hash_chunk = 1 << 16;

base::Error refused(std::string_view what) { return base::Error{base::ErrorKind::invalid_input, std::string(what)}; }

// The lines of a small text file; a final line break is optional, CR LF is read as LF.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

base::Result<std::vector<std::uint8_t>> decoded(std::string_view line, std::size_t size, std::string_view what) {
    auto bytes = base::from_base64(velk_text::trim_space(line));
    if (!bytes || bytes->size() != size) return std::unexpected(refused(fmt::format("the {} is not readable", what)));
    return std::move(*bytes);
}

// Reads the file into the hash (prehashed) or into `whole` (legacy).
base::Result<void> read_package(const std::filesystem::path& package, bool prehashed,
                                std::array<std::uint8_t, crypto_generichash_BYTES_MAX>& hash,
                                std::vector<std::uint8_t>& whole) {
    auto fd = base::open_regular_file(package);
    if (!fd) return std::unexpected(std::move(fd.error()));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    std::vector<std::uint8_t> chunk(hash_chunk);
    for (;;) {
        const ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
        if (got < 0) return std::unexpected(base::errno_error("read", package.string(), errno));
        if (got == 0) break;
        if (prehashed) {
            crypto_generichash_update(&state, chunk.data(), static_cast<std::size_t>(got));
        } else {
            if (whole.size() + static_cast<std::size_t>(got) > max_legacy_bytes)
                return std::unexpected(refused("the package is too large for a legacy signature"));
            whole.insert(whole.end(), chunk.begin(), chunk.begin() + got);
        }
    }
    crypto_generichash_final(&state, hash.data(), hash.size());
    return {};
}

}  // namespace

base::Result<PublicKey> read_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(refused("the update key is not a minisign public key"));
    auto bytes = decoded(lines[1], key_line_bytes, "update key");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(refused("the update key is not an Ed25519 key"));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

base::Result<Signature> read_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(refused("the package's signature is not a minisign signature"));
    auto line = decoded(lines[1], signature_line_bytes, "package's signature");
    if (!line) return std::unexpected(std::move(line.error()));
    auto comment = decoded(lines[3], 64, "signature of the trusted comment");
    if (!comment) return std::unexpected(std::move(comment.error()));
    Signature signature;
    const std::string_view algorithm(reinterpret_cast<const char*>(line->data()), 2);
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return std::unexpected(refused("the package's signature is of an unknown kind"));
    }
    std::copy_n(line->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(line->begin() + 10, signature.package.size(), signature.package.begin());
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(comment->begin(), signature.comment.size(), signature.comment.begin());
    return signature;
}

// As minisign prints it: the little-endian number in upper-case hex, unpadded.
std::string key_id_text(const KeyId& id) {
    std::uint64_t number = 0;
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) number = (number << 8) | *byte;
    return fmt::format("{:X}", number);
}

base::Result<void> verify_comment(const Signature& signature, const PublicKey& key) {
    base::ensure_sodium();
    if (signature.key_id != key.id) {
        return std::unexpected(refused(fmt::format("the package is signed by key {}, not by this build's key {}",
                                                   key_id_text(signature.key_id), key_id_text(key.id))));
    }
    std::vector<std::uint8_t> comment_message(signature.package.begin(), signature.package.end());
    comment_message.insert(comment_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.comment.data(), comment_message.data(), comment_message.size(),
                                    key.key.data()) != 0)
        return std::unexpected(refused("the package's trusted comment does not match its signature"));
    return {};
}

base::Result<std::string> verify_file(const std::filesystem::path& package, const Signature& signature,
                                      const PublicKey& key) {
    if (auto comment = verify_comment(signature, key); !comment) return std::unexpected(std::move(comment.error()));
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    std::vector<std::uint8_t> whole;
    if (auto read = read_package(package, signature.prehashed, hash, whole); !read)
        return std::unexpected(std::move(read.error()));
    const auto* message = signature.prehashed ? hash.data() : whole.data();
    const std::size_t size = signature.prehashed ? hash.size() : whole.size();
    if (crypto_sign_verify_detached(signature.package.data(), message, size, key.key.data()) != 0)
        return std::unexpected(refused("the package does not match its signature"));
    return signature.trusted_comment;
}

}  // namespace velk_terminal::updater::signature

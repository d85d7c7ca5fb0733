#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 as peers of this network use it: each
// handshake message and each transport message is framed by a two-byte
// big-endian length (so no frame exceeds 65,535 bytes), and the second and
// third messages carry a handshake payload with the sender's Ed25519 identity
// key and its signature of the sender's X25519 static key. The handshake
// proves the remote peer id; a dialled id that differs fails it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ovro/network/duplex.hpp"
#include "ovro/network/identity.hpp"

namespace ovro::network::noise {

inline constexpr std::string_view protocol_id = "/noise";
inline constexpr std::size_t max_frame = 65535;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t max_plaintext = max_frame - tag_size;

enum class Role { initiator, responder };

class StaticKey {
public:
    static StaticKey generate();
    StaticKey(const StaticKey&) = delete;
    StaticKey& operator=(const StaticKey&) = delete;
    StaticKey(StaticKey&& other) noexcept;
    ~StaticKey();
    const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    const std::array<std::uint8_t, 32>& secret() const { return secret_; }

private:
    StaticKey() = default;
    std::array<std::uint8_t, 32> secret_{};
    std::array<std::uint8_t, 32> public_{};
};

// The handshake payload: identity key and its signature of the static key.
std::vector<std::uint8_t> signed_payload(const Keypair& identity, const std::array<std::uint8_t, 32>& static_public);

// One direction's key and nonce counter.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const std::array<std::uint8_t, 32>& key) : key_(key) {}
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    ~CipherState();

    void encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
    base::Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> cipher);

private:
    std::array<std::uint8_t, 32> key_{};
    std::uint64_t nonce_ = 0;
};

// A Duplex over the secured connection; writes are cut into frames.
class SecureChannel final : public Duplex {
public:
    SecureChannel(std::unique_ptr<Duplex> inner, CipherState send, CipherState receive, PeerId remote);
    net::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override;
    net::awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes) override;
    void close() override { inner_->close(); }
    const PeerId& remote() const { return remote_; }

private:
    std::unique_ptr<Duplex> inner_;
    CipherState send_;
    CipherState receive_;
    PeerId remote_;
    std::vector<std::uint8_t> plain_;  // decrypted bytes not yet read
    std::size_t plain_at_ = 0;
};

// The whole XX handshake over `inner`, proving our identity with `identity`.
net::awaitable<base::Result<std::unique_ptr<SecureChannel>>> handshake(std::unique_ptr<Duplex> inner,
                                                                       const Keypair& identity, Role role,
                                                                       std::optional<PeerId> expected);

// The same with a given static key and payload, so that a test can send a
// payload that does not prove what it claims.
net::awaitable<base::Result<std::unique_ptr<SecureChannel>>> handshake_with(std::unique_ptr<Duplex> inner, Role role,
                                                                            const StaticKey& static_key,
                                                                            std::vector<std::uint8_t> payload,
                                                                            std::optional<PeerId> expected);

}  // namespace ovro::network::noise

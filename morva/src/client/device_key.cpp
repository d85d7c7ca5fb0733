#include "morva/client/device_key.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/uuid.hpp"

namespace morva::client::device_key {
namespace {

// A SHA-256 output, and equally a 32-byte scalar of the P-256 group: the
// order is 256 bits long, so RFC 6979's bits2int needs no shift and one HMAC
// output is one nonce candidate.
using Block = std::array<std::uint8_t, 32>;

// OpenSSL fails these calls only when memory runs out; no caller could do
// anything better than stop, and a half-made key or signature must never
// leave this file.
[[noreturn]] void stop(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) stop(what);
}

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct ContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Cleared on every way out, for the secret-bearing buffers of one call.
template <std::size_t N>
struct WipedBytes {
    std::array<std::uint8_t, N> bytes{};
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The group and a scratch context, made per operation: keys are made and
// used once per sign-in, so nothing is kept between calls.
class Curve {
public:
    explicit Curve(const char* what)
        : group_(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), context_(BN_CTX_secure_new()) {
        require(group_ != nullptr && context_ != nullptr, what);
    }

    const EC_GROUP* group() const { return group_.get(); }
    BN_CTX* context() const { return context_.get(); }
    const BIGNUM* order() const { return EC_GROUP_get0_order(group_.get()); }

    // A number for secret values: secure heap where the process has one,
    // constant-time code paths where BIGNUM offers them.
    Bignum secret_number(const char* what) const {
        Bignum number(BN_secure_new());
        require(number != nullptr, what);
        BN_set_flags(number.get(), BN_FLG_CONSTTIME);
        return number;
    }

    Bignum public_number(const char* what) const {
        Bignum number(BN_new());
        require(number != nullptr, what);
        return number;
    }

    Point point(const char* what) const {
        Point made(EC_POINT_new(group_.get()));
        require(made != nullptr, what);
        return made;
    }

private:
    std::unique_ptr<EC_GROUP, GroupFree> group_;
    std::unique_ptr<BN_CTX, ContextFree> context_;
};

constexpr const char* key_failed = "the P-256 public key could not be computed";
constexpr const char* sign_failed = "signature operation failed";

Block sha256(std::span<const std::uint8_t> message) {
    Block digest{};
    unsigned int length = 0;
    require(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
                length == digest.size(),
            sign_failed);
    return digest;
}

void hmac_sha256(const Block& key, std::span<const std::uint8_t> data, Block& out) {
    unsigned int length = 0;
    require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
                 &length) != nullptr &&
                length == out.size(),
            sign_failed);
}

// The nonce candidates of RFC 6979 section 3.2 (HMAC-SHA-256, no extra
// data), in order. The caller takes the first one that is in 1 .. n-1 and
// gives r != 0 and s != 0, which is nearly always the first.
class NonceSequence {
public:
    // `reduced_digest` is bits2octets(h1): the message digest reduced mod n.
    NonceSequence(std::span<const std::uint8_t, secret_size> secret, const Block& reduced_digest) {
        v_.bytes.fill(0x01);
        k_.bytes.fill(0x00);
        mix(0x00, secret, reduced_digest);  // steps d and e
        mix(0x01, secret, reduced_digest);  // steps f and g
    }

    // Step h: the next candidate, as 32 big-endian bytes.
    const Block& next() {
        if (started_) {
            // Step h.3 after a refused candidate: K = HMAC_K(V || 0x00), V = HMAC_K(V).
            WipedBytes<33> input;
            std::copy(v_.bytes.begin(), v_.bytes.end(), input.bytes.begin());
            input.bytes[32] = 0x00;
            hmac_sha256(k_.bytes, input.bytes, k_.bytes);
            hmac_sha256(k_.bytes, v_.bytes, v_.bytes);
        }
        started_ = true;
        hmac_sha256(k_.bytes, v_.bytes, v_.bytes);
        return v_.bytes;
    }

private:
    // K = HMAC_K(V || separator || int2octets(x) || bits2octets(h1)); V = HMAC_K(V).
    void mix(std::uint8_t separator, std::span<const std::uint8_t, secret_size> secret, const Block& reduced_digest) {
        WipedBytes<32 + 1 + secret_size + 32> input;
        auto at = std::copy(v_.bytes.begin(), v_.bytes.end(), input.bytes.begin());
        *at++ = separator;
        at = std::copy(secret.begin(), secret.end(), at);
        std::copy(reduced_digest.begin(), reduced_digest.end(), at);
        hmac_sha256(k_.bytes, input.bytes, k_.bytes);
        hmac_sha256(k_.bytes, v_.bytes, v_.bytes);
    }

    WipedBytes<32> v_;
    WipedBytes<32> k_;
    bool started_ = false;
};

void write_scalar(const BIGNUM* number, std::span<std::uint8_t> out) {
    require(BN_bn2binpad(number, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()),
            sign_failed);
}

// s = k^-1 (h + r d) mod n, or false when the candidate k gives r = 0 or
// s = 0 and the next one must be tried.
bool sign_with_nonce(const Curve& curve, const BIGNUM* secret, const BIGNUM* digest, const BIGNUM* nonce,
                     Signature& signature) {
    BN_CTX* context = curve.context();
    const BIGNUM* order = curve.order();

    const Point commitment = curve.point(sign_failed);
    require(EC_POINT_mul(curve.group(), commitment.get(), nonce, nullptr, nullptr, context) == 1, sign_failed);
    const Bignum x = curve.public_number(sign_failed);
    require(EC_POINT_get_affine_coordinates(curve.group(), commitment.get(), x.get(), nullptr, context) == 1,
            sign_failed);
    const Bignum r = curve.public_number(sign_failed);
    require(BN_nnmod(r.get(), x.get(), order, context) == 1, sign_failed);
    if (BN_is_zero(r.get())) return false;

    // k^-1 as k^(n-2) mod n (n is prime): a constant-time exponentiation,
    // where BN_mod_inverse would branch on the bits of the nonce.
    const Bignum exponent = curve.public_number(sign_failed);
    require(BN_copy(exponent.get(), order) != nullptr && BN_sub_word(exponent.get(), 2) == 1, sign_failed);
    const Bignum inverse = curve.secret_number(sign_failed);
    require(BN_mod_exp_mont_consttime(inverse.get(), nonce, exponent.get(), order, context, nullptr) == 1,
            sign_failed);

    const Bignum sum = curve.secret_number(sign_failed);
    require(BN_mod_mul(sum.get(), r.get(), secret, order, context) == 1 &&
                BN_mod_add(sum.get(), sum.get(), digest, order, context) == 1,
            sign_failed);
    const Bignum s = curve.public_number(sign_failed);
    require(BN_mod_mul(s.get(), inverse.get(), sum.get(), order, context) == 1, sign_failed);
    if (BN_is_zero(s.get())) return false;

    write_scalar(r.get(), std::span(signature).first<32>());
    write_scalar(s.get(), std::span(signature).last<32>());
    return true;
}

}  // namespace

DeviceKey DeviceKey::generate() {
    WipedBytes<secret_size> candidate;
    for (;;) {
        base::random_bytes(candidate.bytes);
        // Only 0 and values >= n are refused: about one draw in 2^32.
        if (auto key = from_secret(candidate.bytes)) return std::move(*key);
    }
}

base::Result<DeviceKey> DeviceKey::from_secret(std::span<const std::uint8_t> secret) {
    if (secret.size() != secret_size) {
        return base::fail(base::ErrorKind::invalid_input, "a P-256 private key is 32 bytes");
    }
    const Curve curve(key_failed);
    const Bignum scalar = curve.secret_number(key_failed);
    require(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), scalar.get()) != nullptr, key_failed);
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), curve.order()) >= 0) {
        return base::fail(base::ErrorKind::invalid_input, "not a P-256 private key");
    }

    const Point point = curve.point(key_failed);
    require(EC_POINT_mul(curve.group(), point.get(), scalar.get(), nullptr, nullptr, curve.context()) == 1,
            key_failed);
    DeviceKey key;
    require(EC_POINT_point2oct(curve.group(), point.get(), POINT_CONVERSION_UNCOMPRESSED, key.public_key_.data(),
                               key.public_key_.size(), curve.context()) == key.public_key_.size(),
            key_failed);
    std::copy(secret.begin(), secret.end(), key.secret_.begin());
    return key;
}

DeviceKey::DeviceKey(DeviceKey&& other) noexcept : secret_(other.secret_), public_key_(other.public_key_) {
    other.wipe();
}

DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
    if (this != &other) {
        secret_ = other.secret_;
        public_key_ = other.public_key_;
        other.wipe();
    }
    return *this;
}

DeviceKey::~DeviceKey() {
    wipe();
}

void DeviceKey::wipe() noexcept {
    OPENSSL_cleanse(secret_.data(), secret_.size());
    public_key_.fill(0);
}

Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
    const Curve curve(sign_failed);
    const Block hashed = sha256(message);

    const Bignum scalar = curve.secret_number(sign_failed);
    require(BN_bin2bn(secret_.data(), static_cast<int>(secret_.size()), scalar.get()) != nullptr, sign_failed);
    // bits2int(h1) is the digest itself; bits2octets(h1) is it reduced mod n,
    // which for P-256 means subtracting n at most once.
    const Bignum digest = curve.public_number(sign_failed);
    require(BN_bin2bn(hashed.data(), static_cast<int>(hashed.size()), digest.get()) != nullptr &&
                BN_nnmod(digest.get(), digest.get(), curve.order(), curve.context()) == 1,
            sign_failed);
    Block reduced_digest{};
    write_scalar(digest.get(), reduced_digest);

    NonceSequence nonces(secret_, reduced_digest);
    const Bignum nonce = curve.secret_number(sign_failed);
    Signature signature{};
    for (;;) {
        const Block& candidate = nonces.next();
        require(BN_bin2bn(candidate.data(), static_cast<int>(candidate.size()), nonce.get()) != nullptr, sign_failed);
        if (BN_is_zero(nonce.get()) || BN_cmp(nonce.get(), curve.order()) >= 0) continue;
        if (sign_with_nonce(curve, scalar.get(), digest.get(), nonce.get(), signature)) return signature;
    }
}

proto::v0::DeviceInfo DeviceKey::device(proto::v0::DeviceKind kind, std::string name, std::string platform) const {
    proto::v0::DeviceInfo info;
    info.kind = kind;
    info.name = std::move(name);
    info.platform = std::move(platform);
    info.key_alg = proto::v0::KeyAlg::KEY_ALG_P256;
    info.public_key.assign(public_key_.begin(), public_key_.end());
    return info;
}

std::string DeviceKey::debug_form() const {
    return "DeviceKey(P-256, secret hidden)";
}

}  // namespace morva::client::device_key

/*
 * Writes a 32-byte account key as 24 words and reads it back. encode appends one SHA-256 checksum
 * byte and cuts the 264 bits into 11-bit groups, each an index into a list of 2048 words; decode
 * turns the words back into bits and compares the checksum. Both work on one Buffer, which is
 * wiped before they return.
 */
#include "drusk/recovery.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bip39_english.hpp"
#include "drusk/typed_text.hpp"

namespace drusk::recovery {
namespace {

constexpr std::size_t bits_per_word = 11;
constexpr std::size_t list_size = std::size_t{1} << bits_per_word;
constexpr std::size_t key_len = 32;
constexpr std::size_t longest_word = 8;
// The key followed by one checksum byte: 24 × 11 = 264 bits.
using Buffer = std::array<std::uint8_t, key_len + 1>;

// Split once, on first use; the magic static makes later threads wait for it.
const std::vector<std::string_view>& word_list() {
    static const std::vector<std::string_view> words = [] {
        auto lines = typed_text::split_at_white_space(word_lists::bip39_english);
        if (lines.size() != list_size) std::abort();  // the build pinned the list's checksum
        return lines;
    }();
    return words;
}

// Hashes only the 32 key bytes, so the result does not depend on what the last byte holds; encode
// calls it before that byte is set and decode after.
std::uint8_t checksum_byte(const Buffer& buffer) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(buffer.data(), key_len, digest.data());
    const std::uint8_t first = digest[0];
    crypto::keys::wipe(digest);
    return first;
}

// Reads bits from the highest down, across byte borders: group 1 covers bits 11 to 21, the low
// five bits of byte 1 and the top six of byte 2.
std::size_t group_at(const Buffer& buffer, std::size_t index) {
    std::size_t value = 0;
    for (std::size_t bit = index * bits_per_word; bit < (index + 1) * bits_per_word; ++bit) {
        value = (value << 1) | ((buffer[bit / 8] >> (7 - bit % 8)) & 1U);
    }
    return value;
}

// Only sets bits, so the buffer must start zeroed and each group be written once. Value 3 at index
// 0 sets bits 9 and 10, which makes byte 1 equal 0x60.
void put_group(Buffer& buffer, std::size_t index, std::size_t value) {
    for (std::size_t i = 0; i < bits_per_word; ++i) {
        const std::size_t bit = index * bits_per_word + i;
        if ((value >> (bits_per_word - 1 - i)) & 1U) buffer[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
    }
}

}  // namespace

RecoveryError RecoveryError::wrong_word_count(std::size_t found) {
    RecoveryError error(RecoveryErrorKind::wrong_word_count);
    error.words_found_ = found;
    return error;
}

RecoveryError RecoveryError::unknown_word(std::string word) {
    RecoveryError error(RecoveryErrorKind::unknown_word);
    error.word_ = std::move(word);
    return error;
}

RecoveryError RecoveryError::bad_checksum() { return RecoveryError(RecoveryErrorKind::bad_checksum); }

std::string RecoveryError::text() const {
    switch (kind_) {
        case RecoveryErrorKind::wrong_word_count:
            return "recovery key must be " + std::to_string(word_count) + " words, got " + std::to_string(words_found_);
        case RecoveryErrorKind::unknown_word: return "not a recovery word: " + typed_text::quoted(word_);
        case RecoveryErrorKind::bad_checksum: return "recovery key checksum failed — check for a mistyped word";
    }
    return {};
}

std::string encode(const crypto::AccountKey& key) {
    Buffer buffer{};
    std::ranges::copy(key.bytes(), buffer.begin());
    buffer[key_len] = checksum_byte(buffer);
    std::string text;
    text.reserve(word_count * (longest_word + 1));  // no reallocation leaves words behind
    for (std::size_t i = 0; i < word_count; ++i) {
        if (i > 0) text += ' ';
        text += word_list()[group_at(buffer, i)];
    }
    crypto::keys::wipe(buffer);
    return text;
}

std::expected<crypto::AccountKey, RecoveryError> decode(std::string_view text) {
    const auto words = typed_text::split_at_white_space(text);
    if (words.size() != word_count) return std::unexpected(RecoveryError::wrong_word_count(words.size()));
    const auto& list = word_list();
    Buffer buffer{};
    for (std::size_t i = 0; i < word_count; ++i) {
        // Binary search needs the list in sorted order. It returns the first word not below the
        // typed one, so a mistyped word can land on a neighbour, and the second test is what
        // refuses it.
        const auto found = std::ranges::lower_bound(list, words[i]);
        if (found == list.end() || *found != words[i]) {
            crypto::keys::wipe(buffer);
            return std::unexpected(RecoveryError::unknown_word(std::string(words[i])));
        }
        put_group(buffer, i, static_cast<std::size_t>(found - list.begin()));
    }
    // Computed before the wipe clears the bytes it compares.
    const bool checksum_holds = checksum_byte(buffer) == buffer[key_len];
    auto key = crypto::AccountKey::from_bytes(crypto::KeyView(buffer.data(), key_len));
    crypto::keys::wipe(buffer);
    if (!checksum_holds) return std::unexpected(RecoveryError::bad_checksum());
    return key;
}

}  // namespace drusk::recovery

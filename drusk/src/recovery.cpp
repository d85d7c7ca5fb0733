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

constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kListSize = std::size_t{1} << kBitsPerWord;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kLongestWord = 8;
// The key followed by one checksum byte: 24 × 11 = 264 bits.
using Buffer = std::array<std::uint8_t, kKeyLen + 1>;

// Split once, on first use; the magic static makes later threads wait for it.
const std::vector<std::string_view>& word_list() {
    static const std::vector<std::string_view> words = [] {
        auto lines = typed_text::split_at_white_space(word_lists::bip39_english);
        if (lines.size() != kListSize) std::abort();  // the build pinned the list's checksum
        return lines;
    }();
    return words;
}

std::uint8_t checksum_byte(const Buffer& buffer) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(buffer.data(), kKeyLen, digest.data());
    const std::uint8_t first = digest[0];
    crypto::keys::wipe(digest);
    return first;
}

std::size_t group_at(const Buffer& buffer, std::size_t index) {
    std::size_t value = 0;
    for (std::size_t bit = index * kBitsPerWord; bit < (index + 1) * kBitsPerWord; ++bit) {
        value = (value << 1) | ((buffer[bit / 8] >> (7 - bit % 8)) & 1U);
    }
    return value;
}

void put_group(Buffer& buffer, std::size_t index, std::size_t value) {
    for (std::size_t i = 0; i < kBitsPerWord; ++i) {
        const std::size_t bit = index * kBitsPerWord + i;
        if ((value >> (kBitsPerWord - 1 - i)) & 1U) buffer[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
    }
}

}  // namespace

RecoveryError RecoveryError::wrong_word_count(std::size_t found) {
    RecoveryError error(RecoveryErrorKind::WrongWordCount);
    error.words_found_ = found;
    return error;
}

RecoveryError RecoveryError::unknown_word(std::string word) {
    RecoveryError error(RecoveryErrorKind::UnknownWord);
    error.word_ = std::move(word);
    return error;
}

RecoveryError RecoveryError::bad_checksum() { return RecoveryError(RecoveryErrorKind::BadChecksum); }

std::string RecoveryError::text() const {
    switch (kind_) {
        case RecoveryErrorKind::WrongWordCount:
            return "recovery key must be " + std::to_string(kWordCount) + " words, got " + std::to_string(words_found_);
        case RecoveryErrorKind::UnknownWord: return "not a recovery word: " + typed_text::quoted(word_);
        case RecoveryErrorKind::BadChecksum: return "recovery key checksum failed — check for a mistyped word";
    }
    return {};
}

std::string encode(const crypto::AccountKey& key) {
    Buffer buffer{};
    std::ranges::copy(key.bytes(), buffer.begin());
    buffer[kKeyLen] = checksum_byte(buffer);
    std::string text;
    text.reserve(kWordCount * (kLongestWord + 1));  // no reallocation leaves words behind
    for (std::size_t i = 0; i < kWordCount; ++i) {
        if (i > 0) text += ' ';
        text += word_list()[group_at(buffer, i)];
    }
    crypto::keys::wipe(buffer);
    return text;
}

std::expected<crypto::AccountKey, RecoveryError> decode(std::string_view text) {
    const auto words = typed_text::split_at_white_space(text);
    if (words.size() != kWordCount) return std::unexpected(RecoveryError::wrong_word_count(words.size()));
    const auto& list = word_list();
    Buffer buffer{};
    for (std::size_t i = 0; i < kWordCount; ++i) {
        const auto found = std::ranges::lower_bound(list, words[i]);
        if (found == list.end() || *found != words[i]) {
            crypto::keys::wipe(buffer);
            return std::unexpected(RecoveryError::unknown_word(std::string(words[i])));
        }
        put_group(buffer, i, static_cast<std::size_t>(found - list.begin()));
    }
    const bool checksum_holds = checksum_byte(buffer) == buffer[kKeyLen];
    auto key = crypto::AccountKey::from_bytes(crypto::KeyView(buffer.data(), kKeyLen));
    crypto::keys::wipe(buffer);
    if (!checksum_holds) return std::unexpected(RecoveryError::bad_checksum());
    return key;
}

}  // namespace drusk::recovery

#pragma once
// The Recovery Key: the 32-byte account key as a 24-word BIP-39 English
// mnemonic, for copying on paper and typing back.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "drusk/crypto.hpp"

namespace drusk::recovery {

inline constexpr std::size_t word_count = 24;

enum class RecoveryErrorKind { wrong_word_count, unknown_word, bad_checksum };

class RecoveryError {
public:
    static RecoveryError wrong_word_count(std::size_t found);
    static RecoveryError unknown_word(std::string word);
    static RecoveryError bad_checksum();

    RecoveryErrorKind kind() const { return kind_; }
    std::size_t words_found() const { return words_found_; }
    const std::string& word() const { return word_; }
    std::string text() const;

private:
    explicit RecoveryError(RecoveryErrorKind kind) : kind_(kind) {}
    RecoveryErrorKind kind_;
    std::size_t words_found_ = 0;
    std::string word_;  // as typed
};

// The 24 lower-case words separated by single spaces.
std::string encode(const crypto::AccountKey& key);

// Words split at any Unicode white space, matched exactly (no case folding);
// the first problem wins, in the order count, word, checksum.
std::expected<crypto::AccountKey, RecoveryError> decode(std::string_view text);

}  // namespace drusk::recovery

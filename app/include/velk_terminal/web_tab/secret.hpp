#pragma once
// A text that must not outlive its use: a password caught from a page or
// opened for one. It lives in libsodium's guarded, locked memory (never
// swapped out) and is overwritten with zeros before that memory is given
// back, on every path that ends it: destroyed, moved over or cleared.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace velk_terminal::web_tab::secret {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { clear(); }

    // Valid until this text is cleared, moved from or destroyed.
    std::string_view view() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    void clear() noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Tests only: sees every wiped buffer after the zeros and before the release.
using WipeProbe = std::function<void(std::span<const char> wiped)>;
void set_wipe_probe(WipeProbe probe);

}  // namespace velk_terminal::web_tab::secret

#include "velk_terminal/web_tab/secret.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <sodium.h>

#include "base/sodium.hpp"

namespace velk_terminal::web_tab::secret {
namespace {

std::mutex probe_mutex;
WipeProbe& probe() {
    static WipeProbe installed;
    return installed;
}

}  // namespace

SecretText::SecretText(std::string_view text) {
    if (text.empty()) return;
    base::ensure_sodium();  // before sodium_malloc
    data_ = static_cast<char*>(sodium_malloc(text.size()));
    if (data_ == nullptr) throw std::bad_alloc();
    std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretText::clear() noexcept {
    if (data_ == nullptr) return;
    sodium_memzero(data_, size_);
    {
        const std::lock_guard lock(probe_mutex);
        if (probe()) probe()(std::span<const char>(data_, size_));
    }
    sodium_free(data_);
    data_ = nullptr;
    size_ = 0;
}

void set_wipe_probe(WipeProbe installed) {
    const std::lock_guard lock(probe_mutex);
    probe() = std::move(installed);
}

}  // namespace velk_terminal::web_tab::secret

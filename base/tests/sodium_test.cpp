#include "base/sodium.hpp"

#include <thread>
#include <vector>

#include <sodium.h>

#include <gtest/gtest.h>

namespace {

// Libraries start libsodium from whichever thread needs it first.
TEST(Sodium, StartsOnceWhicheverThreadAsksFirst) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { base::ensure_sodium(); });
    threads.clear();
    EXPECT_EQ(sodium_init(), 1);  // already started
    unsigned char key[crypto_secretbox_KEYBYTES] = {};
    crypto_secretbox_keygen(key);
    EXPECT_FALSE(sodium_is_zero(key, sizeof key));
}

}  // namespace

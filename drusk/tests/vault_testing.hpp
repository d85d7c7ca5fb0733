#pragma once
// Helpers the vault's tests share.

#include <gtest/gtest.h>

#include "drusk/vault.hpp"
#include "velk_testing/support.hpp"

namespace drusk::testing {

using velk_testing::ok;

// The kind of an error the call had to answer.
template <class T>
vault::VaultErrorKind error_of(const vault::VaultResult<T>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? vault::VaultErrorKind::store : result.error().kind();
}

}  // namespace drusk::testing

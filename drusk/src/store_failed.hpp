#pragma once
// The vault's border for storage failures: a store or SQLite error becomes a
// VaultError here, once, for every vault operation.

#include <expected>

#include "base/error.hpp"
#include "drusk/db.hpp"
#include "drusk/vault.hpp"

namespace drusk::vault {

template <class T>
std::unexpected<VaultError> store_failed(const db::StoreResult<T>& result) {
    return std::unexpected(VaultError::store(result.error()));
}

// A SQLite failure outside the store's functions: a transaction's begin or commit.
template <class T>
std::unexpected<VaultError> store_failed(const base::Result<T>& result) {
    return std::unexpected(VaultError::store(db::error::sqlite(result.error())));
}

}  // namespace drusk::vault

#pragma once
// This device's side of the account's activity record, kept in velk.db: the
// installation id every activity id is derived from, one cursor per source
// (the search box's choices in velk.db, the readings in korvex.db) saying how
// far it has been sent, the batch builder over them, and the ids deleted here
// with whether the account has been told.
//
// Ids are name-based (UUID v5), so the same row always yields the same id and
// a batch sent twice adds nothing at the account. Cursors move past rows that
// are withheld, so a row never offered is never offered again. Everything here
// is synchronous database work on connections the caller opened.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "korvex/browsing/activity.hpp"
#include "morva/v0/account_data.morva.hpp"

namespace velk_terminal::activity::record {

using Connection = base::sqlite::Connection;
namespace v0 = morva::proto::v0;

// Rows read from each source per batch, and deleted ids told per request.
inline constexpr std::int64_t batch_rows = 500;
inline constexpr std::int64_t untold_most = 500;

// The signed 64-bit decimal number the whole text is, one leading sign
// allowed; 0 for anything else (empty, a stray character, out of range).
std::int64_t number_or_zero(std::string_view text);

// The installation id, made and stored on the first call; concurrent first
// calls agree, since the stored one is always read back.
base::Result<std::string> install(Connection& app);

std::string id_of(std::string_view install, std::string_view key);
std::string box_id(std::string_view install, std::int64_t row_id, std::int64_t at_s);
// The current form, then the older one keyed by the row id alone.
std::array<std::string, 2> box_ids(std::string_view install, std::int64_t row_id, std::int64_t at_s);
// Keyed by the address cut before its first "#", so a fragment changes nothing.
std::string read_id(std::string_view install, std::string_view url, std::int64_t first_at);

// The stored cursor of "box" or "reads", or none.
base::Result<std::optional<std::string>> upto(Connection& app, std::string_view source);

struct BoxPosition {
    std::int64_t at_s = 0;
    std::int64_t row_id = 0;
    bool operator==(const BoxPosition&) const = default;
};
// "at_s|row", or the older row id alone (its at_s looked up, 0 when the row is gone).
base::Result<BoxPosition> box_position(Connection& app, const std::optional<std::string>& cursor);
// "last_at|address" (only the first bar splits), or the older time alone,
// resumed strictly after that time.
korvex::browsing::activity::Position cursor(const std::optional<std::string>& reads);

struct Next {
    std::vector<v0::Activity> items;  // box items first
    std::optional<std::string> box;   // present when the source yielded a row, item or not
    std::optional<std::string> reads;
    bool used_up() const { return !box && !reads; }
};

// The next batch: at most 500 rows of each source after its cursor. Without
// the engine connection the readings are left alone.
base::Result<Next> next(Connection& app, Connection* engine);
// Records the batch's cursors, box first; stops at the first failure.
base::Result<void> sent(Connection& app, const Next& batch);

base::Result<bool> gone(Connection& app, std::string_view id);
// At most 500 deleted ids the account has not been told of.
base::Result<std::vector<std::string>> untold(Connection& app);
// Records the ids as deleted; a told id never becomes untold again.
base::Result<void> forget_ids(Connection& app, const std::vector<std::string>& ids, bool told);
// Records the readings of these stored addresses as deleted and untold; an
// address without a reading is passed over. Nothing is written on a failure.
base::Result<void> forget_reads(Connection& app, Connection& engine, const std::vector<std::string>& urls);
// Records both ids of each (row id, at_s) box choice as deleted and untold.
base::Result<void> forget_box(Connection& app, const std::vector<std::pair<std::int64_t, std::int64_t>>& choices);
// Deletes the box choices with either id among `ids`, or every choice with `all`.
base::Result<void> forget_here(Connection& app, const std::vector<std::string>& ids, bool all);

}  // namespace velk_terminal::activity::record

#pragma once
// The stand-in's side of the account's activity record: what each device of
// an account searched and read, kept with the device that sent it and listed
// newest first across all of them. Ids are the devices' own, name-based, so
// an item recorded again adds nothing. Answers are Responses whose error arm
// is a refusal; a failed Result is the store failing. Not thread-safe, like
// the Service that owns it.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "morva/v0/account_data.morva.hpp"
#include "morva/v0/response.morva.hpp"

namespace morva::standin {

inline constexpr std::size_t most_activity_recorded = 500;

class ActivityRecord {
public:
    // Uses the service's own connection, so a request's savepoint holds its writes.
    explicit ActivityRecord(base::sqlite::Connection& db) : db_(db) {}

    // At most 500 items a request, each with an id.
    base::Result<proto::v0::Response> record(const std::string& account_id, const std::string& device_id,
                                             const proto::v0::RecordActivity& ask);
    // Newest first (at_ms, then id), after the item before_ms and before_id
    // name when before_ms is over 0; of one kind when it is given.
    base::Result<proto::v0::Response> list(const std::string& account_id, const proto::v0::ListActivity& ask);
    // The ids named, or every item of the account.
    base::Result<proto::v0::Response> remove(const std::string& account_id, const proto::v0::DeleteActivity& ask);

private:
    base::Result<void> table();

    base::sqlite::Connection& db_;
};

}  // namespace morva::standin

#pragma once
// The records in which logins and vault reports travel to and from the web
// interface. Keys are snake case and written in a fixed order.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "drusk/manager.hpp"

namespace velk_terminal::commands::vault {

using nlohmann::ordered_json;

// The whole login, secrets included; absent optional fields are null.
ordered_json login_dto(const drusk::login::Login& login);
// The `login` argument: an object (extra keys ignored) or an array in field
// order. The error is the decoder's text, e.g. "missing field `password`".
std::expected<drusk::login::Login, std::string> login_from_dto(const nlohmann::json& value);

// A login without its password, TOTP secret or id.
ordered_json entry_dto(const drusk::login::Login& login);
ordered_json summary_dtos(const std::vector<drusk::entries::EntrySummary>& summaries);
ordered_json history_dtos(const std::vector<drusk::entries::HistoryVersion>& versions);
ordered_json totp_dto(std::string_view code, std::uint64_t seconds_remaining);

ordered_json import_report_dto(const drusk::import::ImportReport& report, std::string_view source, bool kept_file);
ordered_json audit_report_dto(const drusk::audit::AuditReport& report);
ordered_json verify_report_dto(const drusk::verify::Report& report);
ordered_json migration_report_dto(const drusk::migrate::MigrationReport& report);
ordered_json change_batch_dto(std::string batch_base64, drusk::batch::Cursor cursor, bool is_empty);
ordered_json merge_report_dto(const drusk::sync::MergeReport& report);

}  // namespace velk_terminal::commands::vault

#pragma once
// Maintenance of the contentless full-text tables of korvex.db.

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::search::text_index {

// Brings the full-text entries in line with the stored text: run by every
// application of the schema.
base::Result<void> bring_forward(base::sqlite::Connection& connection);

}  // namespace korvex::search::text_index

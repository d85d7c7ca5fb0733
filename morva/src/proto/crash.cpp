/*
 * Bounds a report through base::utf8_prefix, with max_report_bytes as the limit.
 */
#include "morva/proto/crash.hpp"

#include "base/utf8.hpp"

namespace morva::proto::crash {

std::string_view report_cut(std::string_view report) { return base::utf8_prefix(report, max_report_bytes); }

}  // namespace morva::proto::crash

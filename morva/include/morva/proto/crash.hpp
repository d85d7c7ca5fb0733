#pragma once
// The crash report a person chose to send (ReportCrash): the service takes at
// most 32 KiB of report text; we send at most 30 KiB, leaving room to spare.

#include <cstddef>
#include <string_view>

namespace morva::proto::crash {

inline constexpr std::size_t max_report_bytes = 30'720;

// The part of a report's text that is sent: the whole text when it is at most
// max_report_bytes long, else its longest start within that size that ends on
// a character boundary (a character straddling the limit is left out whole).
std::string_view report_cut(std::string_view report);

}  // namespace morva::proto::crash

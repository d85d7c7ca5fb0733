#pragma once
// The name arm: files whose name or folder path holds the question's words,
// graded on a ladder from "the question is the file's name" down to "the
// question is inside its folder path".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/search/signals/arms.hpp"

namespace korvex::search::signals {

// The question split at white space, hyphens and low lines, without empty
// pieces and stopwords, as written.
std::vector<std::string> candidate_terms(std::string_view text);

// The ladder score in 0..1 of a file for the question; 0 is no evidence.
double score_filename_path(std::string_view question, std::string_view filename, std::string_view path);

class FilenamePathSignal final : public Signal {
public:
    SignalKind kind() const override { return SignalKind::filename_path; }
    base::Result<std::vector<SignalHit>> retrieve(const QueryContext& context, SearchStore& store,
                                                  std::uint64_t limit) const override;
};

}  // namespace korvex::search::signals

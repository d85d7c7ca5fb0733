#pragma once
// Label names in the text model's space, and what a question asks of them.
// Every label's English and Chinese names are embedded per model and stored
// as `kind_examples` rows of role "name"; a question asks for the labels one
// of whose names lies at least at the model's gate and within its `near` of
// the closest label. The names of a model are read once and held in memory
// until they change.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace korvex::labels {

// (tag name "label:" + identifier, texts): the labels whose stored names for
// a model are not the dictionary's, in identifier order.
using NamesToEmbed = std::vector<std::pair<std::string, std::vector<std::string>>>;
// (tag name, strength from 0 to 1), strongest first, equal strengths by name.
using AskedLabels = std::vector<std::pair<std::string, float>>;

base::Result<NamesToEmbed> names_to_embed(base::sqlite::Connection& connection, std::string_view model);

// Replaces the label's name rows for the model (vectors made unit length,
// paired up to the shorter list) in one immediate transaction, then lets go
// of the names held for questions.
base::Result<void> put_names(base::sqlite::Connection& connection, std::string_view tag_name, std::string_view model,
                             std::span<const std::string> names, std::span<const std::vector<float>> vectors);

// Empty for a model without a gate, an empty vector or one whose length no
// stored name has.
base::Result<AskedLabels> labels_asked(base::sqlite::Connection& connection, std::string_view model,
                                       std::span<const float> question);

// How well a photo answers: the sum of its confidence for each asked label
// (0 when it lacks it) times the label's strength, over the larger of the
// strengths' sum and 1, so weak questions are not scaled up.
double photo_evidence(std::span<const std::pair<std::string, float>> asked,
                      const std::unordered_map<std::string, double>& photo_labels);

}  // namespace korvex::labels

#pragma once
// The helper's labels mode: picture paths in, one per line, and one answer
// line out for each, written as soon as it is known: the path as read, a tab,
// then the labels above the floor ("beach:0.52,sky:0.31") or "!" when the
// path gave no picture or there is no classifier. Never exits with 1.
//
// The classifier is zero-shot with the picture models of the model cache:
// every label's English names are embedded once with the picture-query text
// model, each picture with the image model, and a label scores its best
// name's cosine. Without both models complete in the cache every answer is
// "!"; nothing is ever downloaded.

#include <cstddef>
#include <cstdint>
#include <istream>

namespace glyph_scan {

// A label is listed only when its confidence is strictly above this.
inline constexpr float label_confidence_floor = 0.3f;
inline constexpr std::size_t labels_per_image = 10;
// CLIP's logit scale: confidences are a softmax over 100 x cosine.
inline constexpr double logit_scale = 100.0;
// The most address space a labelling run takes; the picture models need
// well under half of it.
inline constexpr std::uint64_t labels_address_space = std::uint64_t{4} << 30;

// Answers every path of `paths` until end of input; answers the exit status,
// which is always 0.
int run_labels_mode(std::istream& paths);

}  // namespace glyph_scan

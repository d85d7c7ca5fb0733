#include "korvex/text_index.hpp"

namespace korvex::search::text_index {

// The entries are written by the text rule's segmenter; until the index
// writer exists there is nothing to bring forward.
base::Result<void> bring_forward(base::sqlite::Connection&) { return {}; }

}  // namespace korvex::search::text_index

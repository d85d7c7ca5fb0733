#pragma once
// Names from outside (files, devices, people) as they may be shown or
// saved: without the characters that make a name draw other than it reads.

#include <string>
#include <string_view>

namespace velk_text {

// A character that changes how the text around it is drawn, or is drawn as
// nothing: controls (C0, DEL, C1), bidirectional marks, embeddings, overrides
// and isolates, line and paragraph separators, and the invisible format
// characters (zero width space, word joiner, soft hyphen, BOM and the like).
// The zero width joiner and non-joiner are not among them: emoji sequences
// and Persian or Indic spelling need them, and neither reorders or hides text.
bool is_hidden_mark(char32_t c);

// The name without hidden marks, so that what is drawn is what the name says
// ("invoice\u202Efdp.exe" -> "invoicefdp.exe"); malformed bytes read as U+FFFD.
std::string visible_name(std::string_view utf8);

}  // namespace velk_text

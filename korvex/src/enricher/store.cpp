#include "korvex/enricher/store.hpp"

#include "velk_text/chars.hpp"

namespace korvex::enricher::store {

std::string normalize_tag_name(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (const char32_t c : velk_text::to_chars(velk_text::lower_text(velk_text::trim_space(text)))) {
        if (velk_text::is_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space) out += ' ';
        in_space = false;
        velk_text::append_char(out, c);
    }
    return out;
}

}  // namespace korvex::enricher::store

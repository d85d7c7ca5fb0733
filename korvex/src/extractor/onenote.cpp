/*
 * Turns the bytes of a OneNote section into a tree of page series, pages, outlines and tables,
 * then into plain text with one piece per line. extract_onenote reads the file and runs
 * text_of_section on a pool; that calls read_section to build the tree and text_of to flatten it.
 * ModelBuilder does the building, following ids from the root object through a current object
 * space that changes with each page. Its inner steps don't return errors: they set a flag and hand
 * back something empty, and section() turns the flags into an error at the end.
 */
#include "korvex/extractor/onenote.hpp"

#include <cstring>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "korvex/extractor/onenote_store.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::onenote {
namespace {

using Bytes = std::span<const std::uint8_t>;
using store::ExtendedGuid;
using store::Object;
using store::ObjectSpace;

// Budgets of the walk over the objects: a sound section stays far below each.
constexpr int max_outline_depth = 64;
// Counts ids followed, not distinct objects: an object listed by three parents counts three times,
// and an id that resolves to nothing counts too.
constexpr std::size_t max_model_nodes = 1'000'000;
// 64 MiB of raw property bytes, summed over the section before conversion. It also keeps the
// lengths cast to int32 in the converters in range, even the tripled buffer of from_cp1252.
constexpr std::size_t max_text_bytes = 64u << 20;

std::unexpected<base::Error> damaged(std::string message) {
    return base::fail(base::ErrorKind::invalid_input, std::move(message));
}

// ---- text ----

constexpr std::string_view link_marker = "\uFDDF";
constexpr std::string_view link_field = "HYPERLINK \"";

void outline_item_text(const OutlineItem& item, std::vector<std::string>& pieces);

// Pieces are never empty: text that is blank once link fields and outer space are gone adds
// nothing.
void append_plain(std::string_view text, std::vector<std::string>& pieces) {
    std::string cleaned = plain(text);
    if (!cleaned.empty()) pieces.push_back(std::move(cleaned));
}

// Recurses together with element_text: groups are unfolded here, elements there. Pieces come out
// in document order, and a group leaves no trace of its own.
void outline_item_text(const OutlineItem& item, std::vector<std::string>& pieces) {
    if (const auto* element = std::get_if<OutlineElement>(&item.node)) {
        element_text(*element, pieces);
        return;
    }
    for (const auto& inner : std::get<OutlineGroup>(item.node).items) outline_item_text(inner, pieces);
}

// The first piece found in item order, or nullopt when no item holds text. Each item is flattened
// whole, so the piece can come from a nested child or a table cell.
std::optional<std::string> opening_text(const std::vector<OutlineItem>& items) {
    std::vector<std::string> pieces;
    for (const auto& item : items) {
        outline_item_text(item, pieces);
        if (!pieces.empty()) return pieces.front();
    }
    return std::nullopt;
}

// An odd last byte is dropped: 5 bytes give 2 units. The copy by memcpy avoids reading 16-bit
// units from a possibly unaligned address, and takes the bytes in the host's order. Only NULs at
// the end are cut, those inside the text stay.
std::string from_utf16(Bytes raw) {
    std::u16string units(raw.size() / 2, u'\0');
    std::memcpy(units.data(), raw.data(), units.size() * 2);
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    std::string text;
    icu::UnicodeString(units.data(), static_cast<std::int32_t>(units.size())).toUTF8String(text);
    return text;
}

// Single-byte text in the Windows code page, ending at its first NUL.
std::string from_cp1252(Bytes raw) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    const std::string_view text = bytes.substr(0, bytes.find('\0'));
    UErrorCode status = U_ZERO_ERROR;
    // A character of this code page takes at most 3 bytes in UTF-8, as the euro sign does (0x80
    // becomes E2 82 AC); the extra byte is for the terminating NUL, which the returned length
    // leaves out.
    std::string out(text.size() * 3 + 1, '\0');
    const std::int32_t written =
        ucnv_convert("UTF-8", "windows-1252", out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                     static_cast<std::int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return base::to_valid_utf8(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// ---- the page model ----
// Objects refer to each other by id; a crafted section can make them refer
// in circles or share one object a great many times, so the walk is bounded
// in depth, in objects visited and in text copied.

class ModelBuilder {
public:
    // Keeps a reference, and the walk passes around pointers into the same maps, so the contents
    // must outlive the builder and stay unchanged.
    explicit ModelBuilder(const store::Contents& spaces) : spaces_(spaces) {}

    base::Result<Section> section() {
        const auto root_space = spaces_.spaces.find(spaces_.root);
        if (root_space == spaces_.spaces.end() || !root_space->second.root) {
            return damaged("the section has no root object");
        }
        // Must be set before the first object() call, which looks ids up in this space without a
        // null check.
        space_ = &root_space->second;
        const Object* root = object(*space_->root);
        if (root == nullptr || root->jcid != jcid::section)
            return damaged("the section's root object is not a section");
        Section section;
        for (const Object* series : children(*root, property::element_children, jcid::page_series)) {
            section.page_series.push_back(page_series(*series));
            // page_series leaves space_ on the last page it opened; this returns it to the
            // section's own space.
            space_ = &root_space->second;
        }
        // Checked only after the whole walk: a set flag means that some lists or texts came back
        // empty, so the tree is dropped rather than returned with gaps.
        if (too_deep_) return damaged("the section's outlines nest too deep");
        if (exhausted_) return damaged("the section's objects refer to each other too often");
        return section;
    }

private:
    // The ids here name object spaces, not objects, so they are looked up in the contents and not
    // through object(). A space that is missing, has no root or holds no page is skipped, and the
    // other pages are still read.
    PageSeries page_series(const Object& series) {
        PageSeries out;
        const auto spaces = series.properties.find(property::page_spaces);
        if (spaces == series.properties.end()) return out;
        for (const ExtendedGuid& id : spaces->second.ids) {
            const auto space = spaces_.spaces.find(id);
            if (space == spaces_.spaces.end() || !space->second.root) continue;
            space_ = &space->second;
            if (auto read = page()) out.pages.push_back(std::move(*read));
        }
        return out;
    }

    // Reads the page of the current space. The root may be the page itself or a manifest, in which
    // case the first page it lists is taken; with neither there is no page.
    std::optional<Page> page() {
        const Object* node = object(*space_->root);
        if (node != nullptr && node->jcid == jcid::page_manifest) {
            const auto pages = children(*node, property::content_children, jcid::page);
            node = pages.empty() ? nullptr : pages.front();
        }
        if (node == nullptr || node->jcid != jcid::page) return std::nullopt;
        Page out;
        std::vector<OutlineItem> title;
        for (const Object* title_node : children(*node, property::structure_children, jcid::title)) {
            for (const Object* outline : children(*title_node, property::element_children, jcid::outline)) {
                for (auto& item : items(*outline, 0)) title.push_back(std::move(item));
            }
        }
        // The title's own outlines come first. If they hold no text, the first outline on the page
        // that has some supplies the title in the loop below.
        out.title_text = opening_text(title);
        for (const Object* content : children(*node, property::element_children)) {
            if (content->jcid != jcid::outline) {
                // Content other than an outline keeps its place in the order as an entry without
                // text.
                out.contents.emplace_back(NoText{});
                continue;
            }
            Outline outline{items(*content, 0)};
            if (!out.title_text) out.title_text = opening_text(outline.items);
            out.contents.emplace_back(std::move(outline));
        }
        return out;
    }

    // Depth 0 is the outline itself, and 64 is the last level read. Each nested element or group
    // adds one, and a table one more: an element at depth 1 has its table and the items of its
    // cells at depth 2, and elements in those cells at 3. This bound is what ends the recursion
    // when objects refer in a circle.
    std::vector<OutlineItem> items(const Object& parent, int depth) {
        std::vector<OutlineItem> out;
        if (depth > max_outline_depth) {
            too_deep_ = true;
            return out;
        }
        for (const Object* child : children(parent, property::element_children)) {
            if (child->jcid == jcid::outline_element) out.push_back({element(*child, depth + 1)});
            if (child->jcid == jcid::outline_group) out.push_back({OutlineGroup{items(*child, depth + 1)}});
        }
        return out;
    }

    OutlineElement element(const Object& node, int depth) {
        OutlineElement out;
        for (const Object* content : children(node, property::content_children)) {
            if (content->jcid == jcid::rich_text) {
                out.contents.emplace_back(RichText{text(*content)});
            } else if (content->jcid == jcid::table) {
                out.contents.emplace_back(table(*content, depth + 1));
            } else {
                out.contents.emplace_back(NoText{});
            }
        }
        // Uses the depth as it came in, since items() already added one for this element.
        out.children = items(node, depth);
        return out;
    }

    Table table(const Object& node, int depth) {
        Table out;
        for (const Object* row : children(node, property::element_children, jcid::table_row)) {
            TableRow cells;
            for (const Object* cell : children(*row, property::element_children, jcid::table_cell)) {
                TableCell inner;
                for (auto& item : items(*cell, depth)) {
                    // A group in a cell keeps its items as children of an empty element.
                    if (auto* element = std::get_if<OutlineElement>(&item.node)) {
                        inner.elements.push_back(std::move(*element));
                    } else {
                        inner.elements.push_back({{}, std::move(std::get<OutlineGroup>(item.node).items)});
                    }
                }
                cells.cells.push_back(std::move(inner));
            }
            out.rows.push_back(std::move(cells));
        }
        return out;
    }

    // Unicode text wins when a node has both properties; a node with neither gives an empty
    // string.
    std::string text(const Object& node) {
        const auto unicode = node.properties.find(property::unicode_text);
        const auto ascii = node.properties.find(property::ascii_text);
        const bool is_unicode = unicode != node.properties.end();
        if (!is_unicode && ascii == node.properties.end()) return {};
        const Bytes raw = is_unicode ? unicode->second.data : ascii->second.data;
        // Charged before converting, so text over the budget is never decoded. The sum isn't
        // lowered again, so every later text node with either property comes back empty too.
        text_bytes_ += raw.size();
        if (text_bytes_ > max_text_bytes) {
            exhausted_ = true;
            return {};
        }
        return is_unicode ? from_utf16(raw) : from_cp1252(raw);
    }

    const Object* object(const ExtendedGuid& id) const {
        const auto found = space_->objects.find(id);
        return found == space_->objects.end() ? nullptr : &found->second;
    }

    // The objects a property lists, in order; ids of missing objects, or of
    // another type than `only` asks for, are passed over.
    std::vector<const Object*> children(const Object& parent, std::uint32_t property,
                                        std::optional<std::uint32_t> only = std::nullopt) {
        std::vector<const Object*> out;
        const auto listed = parent.properties.find(property);
        if (listed == parent.properties.end()) return out;
        for (const ExtendedGuid& id : listed->second.ids) {
            // Once over the budget the count stays over it, so each later call stops at its first
            // id and the rest of the walk ends quickly.
            if (++visited_ > max_model_nodes) {
                exhausted_ = true;
                return {};
            }
            const Object* child = object(id);
            if (child != nullptr && (!only || child->jcid == *only)) out.push_back(child);
        }
        return out;
    }

    const store::Contents& spaces_;
    // The space that object() searches; an id is resolved only within it, so it has to match the
    // page being read.
    const ObjectSpace* space_ = nullptr;
    // Both totals run across all pages of the section and are not reset between them.
    std::size_t visited_ = 0;
    std::size_t text_bytes_ = 0;
    bool too_deep_ = false;
    bool exhausted_ = false;
};

}  // namespace

base::Result<Section> read_section(std::span<const std::uint8_t> bytes) {
    auto spaces = store::read_store(bytes);
    if (!spaces) return base::failed(spaces);
    return ModelBuilder(*spaces).section();
}

// Removes each link marker and, when a link field follows it, the field up to its closing quote,
// leaving the visible label: marker, HYPERLINK "target", Docs becomes Docs. Outer space is trimmed
// last.
std::string plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (!text.substr(at).starts_with(link_marker)) {
            // Copying byte by byte can't split the marker or match it inside another character,
            // since UTF-8 sequences don't overlap.
            out += text[at++];
            continue;
        }
        at += link_marker.size();
        if (!text.substr(at).starts_with(link_field)) continue;
        const auto closing = text.find('"', at + link_field.size());
        // Without a closing quote only the marker is dropped, and the field's words stay as text.
        if (closing != std::string_view::npos) at = closing + 1;
    }
    return velk_text::trim_space(out);
}

// An element's own contents come before its children; tables are read row by row, cell by cell.
// Entries without text add nothing.
void element_text(const OutlineElement& element, std::vector<std::string>& pieces) {
    for (const auto& content : element.contents) {
        if (const auto* rich = std::get_if<RichText>(&content)) {
            append_plain(rich->text, pieces);
        } else if (const auto* table = std::get_if<Table>(&content)) {
            for (const auto& row : table->rows) {
                for (const auto& cell : row.cells) {
                    for (const auto& inner : cell.elements) element_text(inner, pieces);
                }
            }
        }
    }
    for (const auto& child : element.children) outline_item_text(child, pieces);
}

// The title of a page comes before its outlines. As pieces are never empty, testing the text for
// emptiness is enough to put a newline between each two and none at the ends.
std::string text_of(const Section& section) {
    std::vector<std::string> pieces;
    for (const auto& series : section.page_series) {
        for (const auto& page : series.pages) {
            if (page.title_text) append_plain(*page.title_text, pieces);
            for (const auto& content : page.contents) {
                if (const auto* outline = std::get_if<Outline>(&content)) {
                    for (const auto& item : outline->items) outline_item_text(item, pieces);
                }
            }
        }
    }
    std::string text;
    for (const auto& piece : pieces) {
        if (!text.empty()) text += '\n';
        text += piece;
    }
    return text;
}

// Keeps the kind of the underlying error and only wraps its message; the label serves that message
// alone.
base::Result<std::string> text_of_section(std::span<const std::uint8_t> bytes, std::string_view label) {
    auto section = read_section(bytes);
    if (!section) {
        return base::fail(section.error().kind,
                          fmt::format("not a OneNote section {}: {}", label, section.error().message));
    }
    return text_of(*section);
}

base::Result<std::string> extract_onenote(base::BlockingPool& pool, const std::filesystem::path& path) {
    auto bytes = base::read_file(path, max_section_bytes);
    if (!bytes) return base::failed(bytes);
    // A native path may hold bytes that aren't UTF-8, so it is cleaned before it goes into a
    // message.
    const std::string label = base::to_valid_utf8(path.native());
    // The task borrows bytes and label from this frame, which is sound only because wait() is
    // called before they go out of scope.
    auto text = pool.submit([&bytes, &label] {
                        const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                                 bytes->size());
                        return text_of_section(view, label);
                    })
                    .wait();
    // Two layers of result: this one tells whether the task delivered anything, while an error
    // from reading the section sits inside and is passed on below.
    if (!text) return base::fail(base::ErrorKind::cancelled, "the section reading stopped before it finished");
    return std::move(*text);
}

}  // namespace korvex::extractor::onenote

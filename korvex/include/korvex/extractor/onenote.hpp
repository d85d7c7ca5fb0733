#pragma once
// Plain text of a OneNote section file, page by page: page titles, then the
// paragraphs of each outline in order, table cells row by row, nested groups
// in order. The section reader turns the objects of the file's revision store
// (korvex/onenote_store.hpp) into the model below; the walk over the model is
// independent of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace korvex::extractor::onenote {

// Object types (JCID) and properties of the page model.
namespace jcid {
inline constexpr std::uint32_t section = 0x00060007;
inline constexpr std::uint32_t page_series = 0x00060008;
inline constexpr std::uint32_t page = 0x0006000B;
inline constexpr std::uint32_t outline = 0x0006000C;
inline constexpr std::uint32_t outline_element = 0x0006000D;
inline constexpr std::uint32_t rich_text = 0x0006000E;
inline constexpr std::uint32_t image = 0x00060011;
inline constexpr std::uint32_t outline_group = 0x00060019;
inline constexpr std::uint32_t table = 0x00060022;
inline constexpr std::uint32_t table_row = 0x00060023;
inline constexpr std::uint32_t table_cell = 0x00060024;
inline constexpr std::uint32_t title = 0x0006002C;
inline constexpr std::uint32_t page_manifest = 0x00060037;
}  // namespace jcid
namespace property {
inline constexpr std::uint32_t content_children = 0x24001C1F;
inline constexpr std::uint32_t element_children = 0x24001C20;
inline constexpr std::uint32_t unicode_text = 0x1C001C22;
inline constexpr std::uint32_t structure_children = 0x24001D5F;
inline constexpr std::uint32_t page_spaces = 0x2C001D63;
inline constexpr std::uint32_t ascii_text = 0x1C003498;
}  // namespace property

// ---- what a section holds ----

struct OutlineElement;
struct OutlineItem;

struct RichText {
    std::string text;  // may carry hyperlink field codes; see plain()
};
// Images, embedded files, ink: nothing to read.
struct NoText {};

struct TableCell {
    std::vector<OutlineElement> elements;
};
struct TableRow {
    std::vector<TableCell> cells;
};
struct Table {
    std::vector<TableRow> rows;
};

using ElementContent = std::variant<RichText, Table, NoText>;

struct OutlineElement {
    std::vector<ElementContent> contents;
    std::vector<OutlineItem> children;
};
struct OutlineGroup {
    std::vector<OutlineItem> items;  // nest to any depth
};
struct OutlineItem {
    std::variant<OutlineElement, OutlineGroup> node;
};
struct Outline {
    std::vector<OutlineItem> items;
};

using PageContent = std::variant<Outline, NoText>;

struct Page {
    // The text opening the title, or for an untitled page the opening text of
    // its first outline that has one.
    std::optional<std::string> title_text;
    std::vector<PageContent> contents;
};
struct PageSeries {
    std::vector<Page> pages;
};
struct Section {
    std::vector<PageSeries> page_series;
};

// ---- the section reader ----

// The largest section file read whole.
inline constexpr std::size_t max_section_bytes = 512u << 20;

// Parses a section file's bytes into its pages as last saved; the error says
// what is wrong with them.
base::Result<Section> read_section(std::span<const std::uint8_t> bytes);

// ---- text ----

// A rich text without its hyperlink field codes (the U+FDDF marker and a
// following `HYPERLINK "address"`), trimmed.
std::string plain(std::string_view text);

// Appends an element's own texts and then its children's.
void element_text(const OutlineElement& element, std::vector<std::string>& pieces);

// Every page title and paragraph of the section, one per line.
std::string text_of(const Section& section);

// "not a OneNote section {label}: {error}" for bytes that are not a section.
base::Result<std::string> text_of_section(std::span<const std::uint8_t> bytes, std::string_view label);

// Reads the file, then parses it on the blocking pool.
base::Result<std::string> extract_onenote(base::BlockingPool& pool, const std::filesystem::path& path);

}  // namespace korvex::extractor::onenote

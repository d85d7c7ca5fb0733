#pragma once
// Writes small OneNote section files byte by byte, as the revision store lays
// them out: the 1,024-byte header, a transaction log, and for each object
// space its manifest list, revision manifest list and object group list, with
// every object's property set in a chunk of its own.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex/extractor/onenote.hpp"

namespace onenote_fixture {

namespace jcid = korvex::extractor::onenote::jcid;
namespace property {
using namespace korvex::extractor::onenote::property;
constexpr std::uint32_t font_size = 0x10001C0B;  // two bytes of data
}  // namespace property

// A property; its type sits in bits 26-30 of its id and says which field is written.
struct Property {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;      // fixed-width and length-prefixed values
    std::vector<std::uint32_t> objects;  // object numbers in the same space
    std::vector<std::size_t> spaces;     // indexes of object spaces in the file
};

inline Property with_data(std::uint32_t id, std::vector<std::uint8_t> data) {
    Property p;
    p.id = id;
    p.data = std::move(data);
    return p;
}
inline Property with_objects(std::uint32_t id, std::vector<std::uint32_t> objects) {
    Property p;
    p.id = id;
    p.objects = std::move(objects);
    return p;
}
inline Property with_spaces(std::uint32_t id, std::vector<std::size_t> spaces) {
    Property p;
    p.id = id;
    p.spaces = std::move(spaces);
    return p;
}

struct Object {
    std::uint32_t number = 0;  // below 2^24, unique in its space
    std::uint32_t jcid = 0;
    std::vector<Property> properties;
};

struct Space {
    std::vector<Object> objects;
    std::vector<Object> revised;     // a second revision, when not empty
    bool revised_elsewhere = false;  // that revision lies in a context of its own
    std::uint32_t root = 0;          // number of the default content root
    std::uint16_t storage = 0;       // odcsDefault of its revisions: 2 is encrypted
    bool committed = true;           // false: its reference lies past the committed node count
};

class FileWriter {
public:
    // spaces[0] is the root object space.
    std::vector<std::uint8_t> write(const std::vector<Space>& spaces) {
        bytes_.assign(1024, 0);
        put_bytes(0, section_type);
        put_bytes(48, store_format);
        std::vector<std::uint8_t> root_nodes = node(0x004, std::nullopt, space_id(0));
        std::size_t committed = 1;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t k = 0; k < spaces.size(); ++k) {
                if (spaces[k].committed != (pass == 0)) continue;
                append_to(root_nodes, node(0x008, write_space(spaces, k), space_id(k), 2));
                if (pass == 0) ++committed;
            }
        }
        const Ref root = list(root_nodes, committed);
        const Ref log = transaction_log();
        put(96, 1, 4);  // one transaction
        put(160, log.offset, 8);
        put(168, log.size, 4);
        put(172, root.offset, 8);
        put(180, root.size, 4);
        return bytes_;
    }

private:
    struct Ref {
        std::uint64_t offset = 0;
        std::uint32_t size = 0;
    };
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::array<std::uint8_t, 16> section_type = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                                                  0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
    static constexpr std::array<std::uint8_t, 16> store_format = {0x3F, 0xDD, 0x9A, 0x10, 0x1B, 0x91, 0xF5, 0x49,
                                                                  0xA5, 0xD0, 0x17, 0x91, 0xED, 0xC8, 0xAE, 0xD8};

    static void append_to(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
    static void push(Bytes& out, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void put(std::size_t at, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void put_bytes(std::size_t at, const std::array<std::uint8_t, 16>& value) {
        std::copy(value.begin(), value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    Ref append(const Bytes& chunk) {
        const Ref ref{bytes_.size(), static_cast<std::uint32_t>(chunk.size())};
        append_to(bytes_, chunk);
        return ref;
    }

    // GUIDs: space k is named by {k, 0x5A...}; its objects by {k, block, 0x0B...}
    // and n, where the object's number is block * 256 + n. In every global id
    // table index `block` names an object block, so an object's CompactID is
    // its number, and index space_index + j names space j.
    static constexpr std::uint32_t space_index = 0x10000;
    static Bytes guid(std::size_t k, std::uint8_t kind, std::uint32_t block = 0) {
        Bytes out(16, kind);
        for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(k >> (8 * i));
        for (std::size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(block >> (8 * i));
        return out;
    }
    static Bytes space_id(std::size_t k) {
        Bytes out = guid(k, 0x5A);
        push(out, 0, 4);
        return out;
    }
    static Bytes object_id(std::size_t k, std::uint32_t number) {
        Bytes out = guid(k, 0x0B, number >> 8);
        push(out, number & 0xFF, 4);
        return out;
    }
    static std::uint32_t space_compact_id(std::size_t k) { return (space_index + static_cast<std::uint32_t>(k)) << 8; }

    // A file node; a reference is written with an 8-byte offset and a 4-byte size.
    static Bytes node(std::uint32_t id, std::optional<Ref> ref, const Bytes& body, std::uint32_t base_type = 1) {
        const std::uint32_t size = 4 + (ref ? 12 : 0) + static_cast<std::uint32_t>(body.size());
        Bytes out;
        push(out, id | (size << 10) | ((ref ? base_type : 0) << 27), 4);
        if (ref) {
            push(out, ref->offset, 8);
            push(out, ref->size, 4);
        }
        append_to(out, body);
        return out;
    }

    // A list of one fragment, ending with a chunk terminator.
    Ref list(const Bytes& nodes, std::size_t count) {
        const std::uint32_t id = next_list_id_++;
        list_counts_.push_back({id, static_cast<std::uint32_t>(count)});
        Bytes out;
        push(out, 0xA4567AB1F5F7F4C4ULL, 8);
        push(out, id, 4);
        push(out, 0, 4);
        append_to(out, nodes);
        push(out, 0x0FF | (4u << 10), 4);
        push(out, ~std::uint64_t{0}, 8);
        push(out, 0, 4);
        push(out, 0x8BC215C38233BA4BULL, 8);
        return append(out);
    }
    Ref list(const Bytes& nodes) { return list(nodes, count_nodes(nodes)); }
    static std::size_t count_nodes(const Bytes& nodes) {
        std::size_t count = 0;
        for (std::size_t at = 0; at < nodes.size(); ++count) {
            std::uint32_t header = 0;
            for (std::size_t i = 0; i < 4; ++i) header |= std::uint32_t{nodes[at + i]} << (8 * i);
            at += (header >> 10) & 0x1FFF;
        }
        return count;
    }

    Ref transaction_log() {
        Bytes out;
        for (const auto& [id, count] : list_counts_) {
            push(out, id, 4);
            push(out, count, 4);
        }
        push(out, 1, 4);  // the end of the transaction
        push(out, 0, 4);
        push(out, ~std::uint64_t{0}, 8);
        push(out, 0, 4);
        return append(out);
    }

    Ref property_set(const Object& object) {
        Bytes oids;
        Bytes osids;
        Bytes prids;
        Bytes data;
        for (const auto& p : object.properties) {
            push(prids, p.id, 4);
            const std::uint32_t type = (p.id >> 26) & 0x1F;
            if (type == 0x7) push(data, p.data.size(), 4);
            if (type == 0x9) push(data, p.objects.size(), 4);
            if (type == 0xB) push(data, p.spaces.size(), 4);
            append_to(data, p.data);
            for (const auto number : p.objects) push(oids, number, 4);
            for (const auto k : p.spaces) push(osids, space_compact_id(k), 4);
        }
        Bytes out;
        push(out, (oids.size() / 4) | (osids.empty() ? 1u << 31 : 0u), 4);
        append_to(out, oids);
        if (!osids.empty()) {
            push(out, osids.size() / 4, 4);
            append_to(out, osids);
        }
        push(out, object.properties.size(), 2);
        append_to(out, prids);
        append_to(out, data);
        return append(out);
    }

    Ref object_group(const std::vector<Space>& spaces, std::size_t k, const std::vector<Object>& objects) {
        Bytes nodes = node(0x0B4, std::nullopt, space_id(k));
        append_to(nodes, node(0x022, std::nullopt, {}));
        const auto entry = [&nodes](std::uint32_t index, const Bytes& guid) {
            Bytes body;
            push(body, index, 4);
            append_to(body, guid);
            append_to(nodes, node(0x024, std::nullopt, body));
        };
        std::uint32_t blocks = 1;
        for (const auto& object : objects) blocks = std::max(blocks, (object.number >> 8) + 1);
        for (std::uint32_t block = 0; block < blocks; ++block) entry(block, guid(k, 0x0B, block));
        for (std::size_t j = 0; j < spaces.size(); ++j) entry(space_index + static_cast<std::uint32_t>(j), guid(j, 0x5A));
        append_to(nodes, node(0x028, std::nullopt, {}));
        for (const auto& object : objects) {
            Bytes body;
            push(body, object.number, 4);
            push(body, object.jcid, 4);
            push(body, 0x3, 1);  // it may refer to objects and object spaces
            push(body, 1, 1);    // reference count
            append_to(nodes, node(0x0A4, property_set(object), body));
        }
        append_to(nodes, node(0x0B8, std::nullopt, {}));
        return list(nodes);
    }

    Bytes revision(const std::vector<Space>& spaces, std::size_t k, const std::vector<Object>& objects,
                   std::uint8_t number) {
        const Space& space = spaces[k];
        Bytes start = guid(k, 0x4E);
        push(start, number, 4);
        append_to(start, Bytes(20, 0));  // depends on no other revision
        push(start, 1, 4);               // the default content role
        push(start, space.storage, 2);
        const bool elsewhere = number > 1 && space.revised_elsewhere;
        if (elsewhere) append_to(start, guid(k, 0xC7));  // the context's id
        if (elsewhere) push(start, 0, 4);
        Bytes nodes = node(elsewhere ? 0x01F : 0x01E, std::nullopt, start);
        append_to(nodes, node(0x0B0, object_group(spaces, k, objects), space_id(k), 2));
        Bytes root = object_id(k, space.root);
        push(root, 1, 4);
        append_to(nodes, node(0x05A, std::nullopt, root));
        append_to(nodes, node(0x01C, std::nullopt, {}));
        return nodes;
    }

    Ref write_space(const std::vector<Space>& spaces, std::size_t k) {
        Bytes start = space_id(k);
        push(start, 0, 4);
        Bytes revisions = node(0x014, std::nullopt, start);
        append_to(revisions, revision(spaces, k, spaces[k].objects, 1));
        if (!spaces[k].revised.empty()) append_to(revisions, revision(spaces, k, spaces[k].revised, 2));
        Bytes manifest = node(0x00C, std::nullopt, space_id(k));
        append_to(manifest, node(0x010, list(revisions), {}, 2));
        return list(manifest);
    }

    Bytes bytes_;
    std::uint32_t next_list_id_ = 0x10;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list_counts_;
};

// Adds the objects of one object space, numbering them in order.
class SpaceBuilder {
public:
    std::uint32_t add(std::uint32_t type, std::vector<Property> properties = {}) {
        space_.objects.push_back({next_, type, std::move(properties)});
        return next_++;
    }
    std::uint32_t rich(const std::u16string& text) {
        return add(jcid::rich_text, {with_data(property::unicode_text, utf16(text))});
    }
    std::uint32_t ascii(const std::string& bytes) {
        return add(jcid::rich_text, {with_data(property::ascii_text, {bytes.begin(), bytes.end()})});
    }
    std::uint32_t element(std::vector<std::uint32_t> contents, std::vector<std::uint32_t> children = {}) {
        return add(jcid::outline_element, {with_objects(property::content_children, std::move(contents)),
                                           with_objects(property::element_children, std::move(children))});
    }
    std::uint32_t paragraph(const std::u16string& text) { return element({rich(text)}); }
    std::uint32_t holding(std::uint32_t type, std::vector<std::uint32_t> children) {
        return add(type, {with_objects(property::element_children, std::move(children))});
    }
    std::uint32_t table(const std::vector<std::vector<std::u16string>>& rows) {
        std::vector<std::uint32_t> row_ids;
        for (const auto& row : rows) {
            std::vector<std::uint32_t> cells;
            for (const auto& text : row) cells.push_back(holding(jcid::table_cell, {paragraph(text)}));
            row_ids.push_back(holding(jcid::table_row, cells));
        }
        return holding(jcid::table, row_ids);
    }
    // A page node under a page manifest, which becomes the space's root.
    Space page(std::optional<std::u16string> title, std::vector<std::uint32_t> contents) {
        std::vector<Property> properties = {with_objects(property::element_children, std::move(contents))};
        if (title) {
            const auto outline = holding(jcid::outline, {paragraph(*title)});
            properties.push_back(with_objects(property::structure_children, {holding(jcid::title, {outline})}));
        }
        const auto page_node = add(jcid::page, std::move(properties));
        space_.root = add(jcid::page_manifest, {with_objects(property::content_children, {page_node})});
        return space_;
    }
    Space& space() { return space_; }

    static std::vector<std::uint8_t> utf16(const std::u16string& text) {
        std::vector<std::uint8_t> out;
        for (const char16_t unit : text) {
            out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        return out;
    }

private:
    Space space_;
    std::uint32_t next_ = 1;
};

// A page of paragraphs in one outline, under an optional title.
inline Space paragraphs_page(std::optional<std::u16string> title, const std::vector<std::u16string>& paragraphs) {
    SpaceBuilder b;
    std::vector<std::uint32_t> items;
    for (const auto& text : paragraphs) items.push_back(b.paragraph(text));
    return b.page(std::move(title), {b.holding(jcid::outline, items)});
}

inline std::vector<std::uint8_t> file_of(const std::vector<Space>& spaces) { return FileWriter().write(spaces); }

// A section of page series, each a list of page spaces: the root space holds
// the section node and the series that name the pages' spaces.
inline std::vector<Space> section_of(const std::vector<std::vector<Space>>& series) {
    std::vector<Space> spaces(1);
    SpaceBuilder root;
    std::vector<std::uint32_t> series_ids;
    for (const auto& pages : series) {
        std::vector<std::size_t> page_spaces;
        for (const auto& page : pages) {
            page_spaces.push_back(spaces.size());
            spaces.push_back(page);
        }
        series_ids.push_back(root.add(jcid::page_series, {with_spaces(property::page_spaces, page_spaces)}));
    }
    root.space().root = root.add(jcid::section, {with_objects(property::element_children, series_ids)});
    spaces[0] = root.space();
    return spaces;
}

}  // namespace onenote_fixture

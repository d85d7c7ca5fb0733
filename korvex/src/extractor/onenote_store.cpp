/*
 * Turns the bytes of a OneNote section file into its object spaces, each with objects, their
 * property sets and a root object. read_store checks the header first, and the later reads at
 * fixed header offsets rely on that. The transaction log then tells how many nodes of each list
 * count, and the root list leads to the object spaces, whose revisions and object groups declare
 * the objects. One ListReader serves the whole file, so its limits on nodes and property bytes are
 * shared by all spaces. Damage found on the way ends the reading with an error instead of a
 * partial result.
 */
#include "korvex/extractor/onenote_store.hpp"

#include <cstring>
#include <set>
#include <type_traits>

#include <fmt/format.h>

namespace korvex::extractor::onenote::store {
namespace {

// ---- the revision store's frame ----
// A section file is a 1,024-byte header and lists of file nodes in fragments
// that chain to each other; every offset and count in it comes from the file,
// so each is checked against the bytes before use, and the whole reading runs
// on budgets so that crafted loops and shared references end.

using Bytes = std::span<const std::uint8_t>;

// {7B5C52E4-D88C-4DA7-AEB1-5378D02996D3}, as stored (first three fields little-endian).
constexpr Guid section_file_type = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                    0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
// {43FF2FA1-EFD9-4C76-9EE2-10EA5722765F}: a notebook's table of contents.
constexpr Guid toc_file_type = {0xA1, 0x2F, 0xFF, 0x43, 0xD9, 0xEF, 0x76, 0x4C,
                                0x9E, 0xE2, 0x10, 0xEA, 0x57, 0x22, 0x76, 0x5F};
// {109ADD3F-911B-49F5-A5D0-1791EDC8AED8}: the revision store format.
constexpr Guid store_file_format = {0x3F, 0xDD, 0x9A, 0x10, 0x1B, 0x91, 0xF5, 0x49,
                                    0xA5, 0xD0, 0x17, 0x91, 0xED, 0xC8, 0xAE, 0xD8};

constexpr std::size_t header_size = 1024;
// The offsets count from the start of the file. The furthest read made from them ends at byte 172
// + 12 = 184, well inside the 1,024 bytes that check_header demands, so the subspan calls on them
// need no check of their own.
constexpr std::size_t transactions_in_log_offset = 96;
constexpr std::size_t transaction_log_offset = 160;
constexpr std::size_t root_list_offset = 172;
constexpr std::uint64_t fragment_header_magic = 0xA4567AB1F5F7F4C4ULL;
constexpr std::uint64_t fragment_footer_magic = 0x8BC215C38233BA4BULL;
// The magic takes the first 8 bytes and the list id the next 4; that id finds the list's committed
// count. The remaining 4 bytes are stepped over.
constexpr std::size_t fragment_header_size = 16;
constexpr std::size_t fragment_tail_size = 20;  // next fragment (12) + footer magic (8)
// Stands in a log entry where a list id would, so an entry with this value closes a transaction
// instead of giving a node count.
constexpr std::uint32_t transaction_end = 1;

// Budgets: a sound section stays far below each.
constexpr std::size_t max_nodes = 1'000'000;
// Bounds the recursion through nested property sets. The outermost set has depth 0, so depths 0 to
// 16 are read and a set at depth 17 fails its object.
constexpr int max_property_depth = 16;

// File node ids.
namespace node {
constexpr std::uint32_t object_space_root = 0x004;
constexpr std::uint32_t object_space_reference = 0x008;
constexpr std::uint32_t revision_list_reference = 0x010;
// Either id opens a revision. The second form carries a context id behind the fields they share,
// which decides whether the revision's nodes are read at all.
constexpr std::uint32_t revision_start6 = 0x01E;
constexpr std::uint32_t revision_start7 = 0x01F;
constexpr std::uint32_t global_ids_start = 0x022;
constexpr std::uint32_t global_id_entry = 0x024;
// These two pack the object's type into a 16-bit field, while the declaration2 forms below carry a
// full 32-bit type; declare has a branch for each.
constexpr std::uint32_t declaration_with_ref_count = 0x02D;
constexpr std::uint32_t declaration_with_ref_count2 = 0x02E;
constexpr std::uint32_t revision_with_ref_count = 0x041;
constexpr std::uint32_t revision_with_ref_count2 = 0x042;
// This form names the root by a compact id, which needs the global id table; the next one holds
// the whole id and needs no table.
constexpr std::uint32_t root_reference2 = 0x059;
constexpr std::uint32_t root_reference3 = 0x05A;
constexpr std::uint32_t declaration2 = 0x0A4;
constexpr std::uint32_t declaration2_large = 0x0A5;
constexpr std::uint32_t object_group_reference = 0x0B0;
constexpr std::uint32_t read_only_declaration2 = 0x0C4;
constexpr std::uint32_t read_only_declaration2_large = 0x0C5;
// Ends the nodes of one fragment, not of the list: reading goes on in the next fragment of the
// chain.
constexpr std::uint32_t chunk_terminator = 0x0FF;
}  // namespace node

// The JCID bit of objects that hold a property set rather than file data.
constexpr std::uint32_t jcid_is_property_set = 1u << 17;
constexpr std::uint32_t default_content_role = 1;

std::unexpected<base::Error> damaged(std::string message) {
    return base::fail(base::ErrorKind::invalid_input, std::move(message));
}

// Reads little-endian values; a read past the end yields zeros and marks the
// cursor failed, so a structure is read whole and checked once.
class Cursor {
public:
    // Keeps a view, not a copy, so the bytes must outlive the cursor and whatever take_bytes hands
    // out.
    explicit Cursor(Bytes bytes) : bytes_(bytes) {}

    template <class T>
    T take() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        const Bytes raw = take_bytes(sizeof(T));
        if (raw.size() == sizeof(T)) std::memcpy(&value, raw.data(), sizeof(T));
        return value;  // the format is little-endian, as are the machines we build for
    }
    // Puts the bytes together lowest first: 34 12 with width 2 gives 0x1234. The width must not
    // exceed 8, the bytes that fit the result; a short read gives 0 and marks the cursor failed.
    std::uint64_t take_width(std::size_t width) {
        std::uint64_t value = 0;
        const Bytes raw = take_bytes(width);
        for (std::size_t i = 0; i < raw.size(); ++i) value |= std::uint64_t{raw[i]} << (8 * i);
        return value;
    }
    Bytes take_bytes(std::size_t count) {
        // Compares with what is left rather than adding to the position, so a huge count from the
        // file cannot wrap around. After a failure the cursor stands at the end, and later reads
        // of one byte or more fail too.
        if (count > remaining()) {
            failed_ = true;
            at_ = bytes_.size();
            return {};
        }
        const Bytes out = bytes_.subspan(at_, count);
        at_ += count;
        return out;
    }
    std::size_t remaining() const { return bytes_.size() - at_; }
    bool failed() const { return failed_; }

private:
    Bytes bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// Takes 20 bytes: the 16 of the GUID as stored, then the 32-bit number. If they run out the id is
// not usable, so callers test failed() before they rely on it.
ExtendedGuid take_extended_guid(Cursor& cursor) {
    ExtendedGuid id;
    const Bytes raw = cursor.take_bytes(id.guid.size());
    if (!raw.empty()) std::memcpy(id.guid.data(), raw.data(), id.guid.size());
    id.n = cursor.take<std::uint32_t>();
    return id;
}

struct ChunkRef {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Nil and zero both mean "no chunk" and both end a chain of fragments. take_reference widens
    // the all-ones offset of the short forms to 64 bits so that this one test covers them.
    bool is_nil() const { return offset == ~std::uint64_t{0} && size == 0; }
    bool is_zero() const { return offset == 0 && size == 0; }
};

base::Result<Bytes> chunk(Bytes file, ChunkRef ref) {
    // The offset is tested first so that the subtraction cannot wrap. In a file of 1,000 bytes,
    // offset 990 with size 20 is refused because 20 > 10. Size 0 passes and gives an empty span,
    // so callers check the least size they need.
    if (ref.offset > file.size() || ref.size > file.size() - ref.offset) {
        return damaged(
            fmt::format("a reference points past the end of the file (offset {}, {} bytes)", ref.offset, ref.size));
    }
    return file.subspan(static_cast<std::size_t>(ref.offset), static_cast<std::size_t>(ref.size));
}

struct NodeHeader {
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    std::uint32_t offset_format = 0;  // StpFormat
    std::uint32_t size_format = 0;    // CbFormat
};

// Unpacks the fields from the low bits up: 10 for the id, 13 for the size, 2 for each format. The
// word 0x008050A4 gives id 0x0A4, size 20, offset format 1 and size format 0. The size counts the
// header word itself.
NodeHeader node_header(std::uint32_t word) {
    return {word & 0x3FF, (word >> 10) & 0x1FFF, (word >> 23) & 0x3, (word >> 25) & 0x3};
}

struct FileNode {
    NodeHeader header;
    Bytes data;  // behind the 32-bit header
};

// A FileNodeChunkReference in one of its compressed forms.
ChunkRef take_reference(Cursor& cursor, const NodeHeader& header) {
    // Both formats are two bits wide, so they index these tables of four without a check.
    static constexpr std::array<std::size_t, 4> offset_widths = {8, 4, 2, 4};
    static constexpr std::array<std::size_t, 4> size_widths = {4, 8, 1, 2};
    const std::size_t offset_width = offset_widths[header.offset_format];
    // Braced initialisers are evaluated left to right, so the offset is read before the size, as
    // they are stored. Parentheses would not promise that order.
    ChunkRef ref{cursor.take_width(offset_width), cursor.take_width(size_widths[header.size_format])};
    // The 8-byte width has its own case because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t all_ones = offset_width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * offset_width)) - 1;
    // Nil must be recognised before scaling, or a 2-byte 0xFFFF would turn into the plain offset
    // 524,280. Formats 2 and 3 store offsets in units of 8 bytes, so a stored 0x0200 means byte
    // 4,096.
    if (ref.offset == all_ones) {
        ref.offset = ~std::uint64_t{0};  // nil in every width
    } else if (header.offset_format >= 2) {
        ref.offset *= 8;
    }
    // Sizes are scaled the same way in formats 2 and 3: a one-byte 0x10 stands for 128 bytes.
    if (header.size_format >= 2) ref.size *= 8;
    return ref;
}

// ---- transactions ----
// Nodes past a list's count in the last committed transaction were never
// committed; a file without a log has every node read up to a terminator.

using CommittedCounts = std::map<std::uint32_t, std::uint32_t>;

// Replays the log up to the number of transactions given in the header and returns the last
// committed node count of each list. With a count of zero or no log the map is empty, which leaves
// the lists unlimited.
base::Result<CommittedCounts> committed_counts(Bytes file) {
    Cursor count(file.subspan(transactions_in_log_offset));
    const std::uint32_t transactions = count.take<std::uint32_t>();
    Cursor log_reference(file.subspan(transaction_log_offset));
    ChunkRef where{log_reference.take<std::uint64_t>(), log_reference.take<std::uint32_t>()};
    CommittedCounts counts;
    // Holds the counts of a transaction whose end has not been seen. It lives outside the fragment
    // loop, so a transaction may run over from one fragment to the next; what is still here at the
    // end is dropped.
    CommittedCounts pending;
    std::uint32_t done = 0;
    std::set<std::uint64_t> seen;
    while (done < transactions && !where.is_nil() && !where.is_zero()) {
        // Each fragment may be visited once. Without this, a chain that leads back to itself and
        // never closes a transaction would run forever.
        if (!seen.insert(where.offset).second) return damaged("the transaction log loops");
        auto bytes = chunk(file, where);
        if (!bytes) return base::failed(bytes);
        if (bytes->size() < 12) return damaged("a transaction log fragment is damaged");
        // The last 12 bytes refer to the next fragment; the entries before them take 8 bytes each,
        // and a shorter rest is ignored.
        Cursor entries(bytes->first(bytes->size() - 12));
        while (done < transactions && entries.remaining() >= 8) {
            const auto list = entries.take<std::uint32_t>();
            const auto nodes = entries.take<std::uint32_t>();
            if (list != transaction_end) {
                pending[list] = nodes;
                continue;
            }
            // A later transaction replaces the counts of the lists it names and leaves the others.
            // With one transaction in the header, the entries (16, 5), end, (16, 9) give list 16
            // the count 5, since reading stops at the end entry.
            for (const auto& [id, committed] : pending) counts[id] = committed;
            pending.clear();
            ++done;
        }
        Cursor next(bytes->last(12));
        where = {next.take<std::uint64_t>(), next.take<std::uint32_t>()};
    }
    return counts;
}

// ---- file node lists ----

class ListReader {
public:
    // The nodes returned by list are views into these file bytes, which must therefore outlive
    // them.
    ListReader(Bytes file, CommittedCounts counts) : file_(file), counts_(std::move(counts)) {}

    Bytes file() const { return file_; }

    // Follows the fragments from the first reference and gathers their nodes in order. A nil or
    // zero reference gives an empty list, not an error; a bad fragment fails the whole list.
    base::Result<std::vector<FileNode>> list(ChunkRef first) {
        std::vector<FileNode> nodes;
        // Covers the list as a whole, not one fragment, so it is compared with the nodes gathered
        // so far. It stays unset when the log does not mention the list.
        std::optional<std::uint32_t> limit;
        std::set<std::uint64_t> seen;
        for (ChunkRef where = first; !where.is_nil() && !where.is_zero();) {
            if (!seen.insert(where.offset).second) return damaged("a file node list loops");
            auto bytes = chunk(file_, where);
            if (!bytes) return base::failed(bytes);
            // The size test comes first: the two reads after it and the length of the body below
            // need at least 16 + 20 = 36 bytes.
            if (bytes->size() < fragment_header_size + fragment_tail_size ||
                Cursor(*bytes).take<std::uint64_t>() != fragment_header_magic ||
                Cursor(bytes->last(8)).take<std::uint64_t>() != fragment_footer_magic) {
                return damaged("a file node list fragment is damaged");
            }
            if (!limit) {
                Cursor head(bytes->subspan(8));
                if (const auto found = counts_.find(head.take<std::uint32_t>()); found != counts_.end()) {
                    limit = found->second;
                }
            }
            const Bytes body =
                bytes->subspan(fragment_header_size, bytes->size() - fragment_header_size - fragment_tail_size);
            if (auto read = read_fragment(body, limit, nodes); !read) return base::failed(read);
            // The next reference is not followed once the committed nodes are in, so whatever an
            // unfinished save left behind them cannot fail the reading.
            if (limit && nodes.size() >= *limit) break;
            Cursor next(bytes->last(fragment_tail_size));
            where = {next.take<std::uint64_t>(), next.take<std::uint32_t>()};
        }
        return nodes;
    }

    // Counts the property bytes read. Revisions may name an object group
    // again, so some bytes are read more than once, but references shared
    // without end cannot make the reading much longer than the file.
    bool charge(std::size_t bytes) {
        charged_ += bytes;
        // The total runs over all objects of the file. A file of 1 MiB may have 16 + 64 = 80 MiB
        // of property bytes read; the fixed part leaves small files room for repeated groups.
        return charged_ <= 16 * file_.size() + (64u << 20);
    }

private:
    base::Result<void> read_fragment(Bytes body, std::optional<std::uint32_t> limit, std::vector<FileNode>& nodes) {
        for (std::size_t at = 0; at + 4 <= body.size() && (!limit || nodes.size() < *limit);) {
            const NodeHeader header = node_header(Cursor(body.subspan(at)).take<std::uint32_t>());
            // Id 0 is taken as the unused rest of the fragment. Either case ends this fragment
            // without an error.
            if (header.id == 0 || header.id == node::chunk_terminator) break;
            // A size below 4 would make the subtraction below wrap, and a size of 0 would keep the
            // loop on the same node.
            if (header.size < 4 || header.size > body.size() - at) return damaged("a file node runs past its fragment");
            // Counts across all lists read from this file, so many references to one long list
            // reach the limit too.
            if (++nodes_read_ > max_nodes) return damaged("too many file nodes");
            nodes.push_back({header, body.subspan(at + 4, header.size - 4)});
            at += header.size;
        }
        return {};
    }

    Bytes file_;
    CommittedCounts counts_;
    std::size_t nodes_read_ = 0;
    std::size_t charged_ = 0;
};

// ---- objects and their property sets ----

using GlobalIds = std::map<std::uint32_t, Guid>;

// A CompactID names an object through the global id table in force.
std::optional<ExtendedGuid> resolve(const GlobalIds& table, std::uint32_t compact) {
    // The upper 24 bits pick the table entry and the low 8 are the number: 0x00000305 is entry 3
    // with number 5. An index the table lacks gives no id, which callers treat as an unknown
    // object rather than damage.
    const auto found = table.find(compact >> 8);
    if (found == table.end()) return std::nullopt;
    return ExtendedGuid{found->second, compact & 0xFF};
}

struct IdStream {
    std::vector<std::uint32_t> ids;
    // Position of the first id not yet handed out; it moves through the whole object, nested sets
    // included, and stays at or below the size of ids.
    std::size_t next = 0;
};

IdStream take_stream(Cursor& cursor, std::uint32_t header) {
    const std::size_t count = header & 0xFFFFFF;
    // Checked before reserving, because the 24-bit count could ask for over 16 million ids.
    // Reading one byte too many is how the failure gets recorded in the cursor, where read_object
    // finds it. The header's upper bits are left to the caller.
    if (count > cursor.remaining() / 4) {
        cursor.take_bytes(cursor.remaining() + 1);
        return {};
    }
    IdStream stream;
    stream.ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) stream.ids.push_back(cursor.take<std::uint32_t>());
    return stream;
}

bool take_ids(IdStream& stream, std::uint64_t count, const GlobalIds& table, std::vector<ExtendedGuid>& out) {
    if (count > stream.ids.size() - stream.next) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        // An id that does not resolve is used up but not stored. The ids behind it stay matched to
        // their properties, and the output may be shorter than count.
        if (const auto id = resolve(table, stream.ids[stream.next++])) out.push_back(*id);
    }
    return true;
}

// The ids an object refers to are stored ahead of its property set, by kind. The properties hold
// no ids themselves; each takes the next ones of its kind, so the order of reading matters.
struct Streams {
    IdStream objects;
    IdStream spaces;
    IdStream contexts;
};

class PropertySetParser {
public:
    PropertySetParser(Cursor& cursor, Streams& streams, const GlobalIds& table)
        : cursor_(cursor), streams_(streams), table_(table) {}

    // Reads one property set; only the outermost one's properties are kept.
    bool parse(std::map<std::uint32_t, PropertyValue>* keep, int depth) {
        if (depth > max_property_depth) return false;
        const std::size_t count = cursor_.take<std::uint16_t>();
        if (count > cursor_.remaining() / 4) return false;
        std::vector<std::uint32_t> ids;
        // All ids stand before the first value, and the values follow in the same order, hence two
        // loops.
        for (std::size_t i = 0; i < count; ++i) ids.push_back(cursor_.take<std::uint32_t>());
        for (const std::uint32_t id : ids) {
            PropertyValue value;
            if (!value_of((id >> 26) & 0x1F, value, depth) || cursor_.failed()) return false;
            // Drops the top bit, where a Boolean has its value, so that the key is the same for
            // true and false. A repeated property keeps its last value.
            if (keep != nullptr) (*keep)[id & 0x7FFFFFFF] = std::move(value);
        }
        return true;
    }

private:
    bool value_of(std::uint32_t type, PropertyValue& value, int depth) {
        // Context ids are not reported, but they must be taken from their stream to keep it in
        // step.
        std::vector<ExtendedGuid> unused;
        switch (type) {
            case 0x1:
            case 0x2: return true;  // no data, or a Boolean held in the id
            case 0x3: value.data = cursor_.take_bytes(1); return true;
            case 0x4: value.data = cursor_.take_bytes(2); return true;
            case 0x5: value.data = cursor_.take_bytes(4); return true;
            case 0x6: value.data = cursor_.take_bytes(8); return true;
            // The length comes first as 32 bits. A length beyond the object's bytes fails the
            // cursor, which parse tests after each value.
            case 0x7: value.data = cursor_.take_bytes(cursor_.take<std::uint32_t>()); return true;
            case 0x8: return take_ids(streams_.objects, 1, table_, value.ids);
            case 0x9: return take_ids(streams_.objects, cursor_.take<std::uint32_t>(), table_, value.ids);
            case 0xA: return take_ids(streams_.spaces, 1, table_, value.ids);
            case 0xB: return take_ids(streams_.spaces, cursor_.take<std::uint32_t>(), table_, value.ids);
            case 0xC: return take_ids(streams_.contexts, 1, table_, unused);
            case 0xD: return take_ids(streams_.contexts, cursor_.take<std::uint32_t>(), table_, unused);
            case 0x10: return property_values(depth);
            case 0x11: return parse(nullptr, depth + 1);
            // The length of an unknown type cannot be told, so nothing behind it could be found.
            default: return false;
        }
    }

    bool property_values(int depth) {
        const std::uint32_t count = cursor_.take<std::uint32_t>();
        // An empty array ends after its count; reading an id here would eat into the next
        // property.
        if (count > 0) cursor_.take<std::uint32_t>();  // the property id they share
        // Needs no separate limit on the count: each set takes at least its own 2-byte count, so a
        // large number soon runs out of bytes and fails.
        for (std::uint32_t i = 0; i < count && !cursor_.failed(); ++i) {
            if (!parse(nullptr, depth + 1)) return false;
        }
        return !cursor_.failed();
    }

    Cursor& cursor_;
    Streams& streams_;
    const GlobalIds& table_;
};

base::Result<Object> read_object(ListReader& store, ChunkRef where, std::uint32_t type, const GlobalIds& table) {
    auto bytes = chunk(store.file(), where);
    if (!bytes) return base::failed(bytes);
    // Charged before parsing, so an object named many times is paid for each time it is read.
    if (!store.charge(bytes->size())) return damaged("the section's objects refer to each other too often");
    Cursor cursor(*bytes);
    Streams streams;
    const auto object_header = cursor.take<std::uint32_t>();
    streams.objects = take_stream(cursor, object_header);
    // A clear top bit announces a second stream, for object spaces; bit 30 of that stream's header
    // announces a third, for contexts. Missing streams stay empty, and a property that asks them
    // for an id then fails.
    if ((object_header >> 31) == 0) {
        const auto space_header = cursor.take<std::uint32_t>();
        streams.spaces = take_stream(cursor, space_header);
        if (((space_header >> 30) & 1) != 0) streams.contexts = take_stream(cursor, cursor.take<std::uint32_t>());
    }
    Object object{type, {}};
    if (cursor.failed() || !PropertySetParser(cursor, streams, table).parse(&object.properties, 0)) {
        return damaged("a property set is damaged");
    }
    return object;
}

// ---- object spaces ----

std::unexpected<base::Error> encrypted() {
    return base::fail(base::ErrorKind::invalid_input, "the section is password-protected");
}

// Each revision declares or revises objects; later declarations of an id
// replace earlier ones, so after the last revision the map holds the space
// as last saved, and the last default content root names its top object.
class SpaceReader {
public:
    // One reader serves one space, because read moves the finished space out.
    explicit SpaceReader(ListReader& store) : store_(store) {}

    base::Result<ObjectSpace> read(ChunkRef manifest_list) {
        auto nodes = store_.list(manifest_list);
        if (!nodes) return base::failed(nodes);
        std::optional<ChunkRef> current;
        for (const auto& node : *nodes) {
            if (node.header.id != node::revision_list_reference) continue;
            Cursor cursor(node.data);
            // Each reference overwrites the one before, so the last revision list is the one read.
            // With none, the space comes back empty.
            current = take_reference(cursor, node.header);
            if (cursor.failed()) return damaged("a file node is too short");
        }
        if (current) {
            if (auto read = revisions(*current); !read) return base::failed(read);
        }
        return std::move(space_);
    }

private:
    base::Result<void> revisions(ChunkRef where) {
        auto nodes = store_.list(where);
        if (!nodes) return base::failed(nodes);
        // Serves the declarations and roots that stand directly in the revision list; object
        // groups bring their own table.
        GlobalIds table;
        bool default_context = true;
        for (const auto& node : *nodes) {
            Cursor cursor(node.data);
            base::Result<void> done;
            const bool starts = node.header.id == node::revision_start6 || node.header.id == node::revision_start7;
            // Skips whatever belongs to a revision in another context, table entries included.
            // Start nodes must get through, as they are what switches reading back on.
            if (!starts && !default_context) continue;
            switch (node.header.id) {
                case node::revision_start6:
                case node::revision_start7:
                    // Two ids and a 32-bit field are stepped over to reach the 16-bit one that
                    // tells of encryption.
                    take_extended_guid(cursor);
                    take_extended_guid(cursor);
                    cursor.take<std::uint32_t>();
                    if (cursor.take<std::uint16_t>() != 0) return encrypted();
                    // Revisions in another context (a conflict, say) are not the page shown.
                    default_context =
                        node.header.id == node::revision_start6 || take_extended_guid(cursor) == ExtendedGuid{};
                    break;
                case node::object_group_reference: done = group(take_reference(cursor, node.header)); break;
                case node::global_ids_start: table.clear(); break;
                case node::global_id_entry: add_global_id(cursor, table); break;
                case node::root_reference3: {
                    const ExtendedGuid id = take_extended_guid(cursor);
                    if (cursor.take<std::uint32_t>() == default_content_role && default_context) space_.root = id;
                    break;
                }
                case node::root_reference2: {
                    // A compact id missing from the table leaves the earlier root in place.
                    const auto id = resolve(table, cursor.take<std::uint32_t>());
                    const auto role = cursor.take<std::uint32_t>();
                    if (id && role == default_content_role && default_context) space_.root = *id;
                    break;
                }
                default: done = declare(node, table); break;
            }
            // declare and group read with cursors of their own and report through this result; the
            // check below covers the nodes read here.
            if (!done) return done;
            if (cursor.failed()) return damaged("a file node is too short");
        }
        return {};
    }

    base::Result<void> group(ChunkRef where) {
        auto nodes = store_.list(where);
        if (!nodes) return base::failed(nodes);
        // Starts empty for each group, so ids from the revision or another group cannot be picked
        // up by mistake.
        GlobalIds table;
        for (const auto& node : *nodes) {
            Cursor cursor(node.data);
            if (node.header.id == node::global_ids_start) table.clear();
            if (node.header.id == node::global_id_entry) add_global_id(cursor, table);
            if (auto declared = declare(node, table); !declared) return declared;
            if (cursor.failed()) return damaged("a file node is too short");
        }
        return {};
    }

    static void add_global_id(Cursor& cursor, GlobalIds& table) {
        const auto index = cursor.take<std::uint32_t>();
        Guid guid{};
        const Bytes raw = cursor.take_bytes(guid.size());
        if (!raw.empty()) std::memcpy(guid.data(), raw.data(), guid.size());
        // A repeated index replaces the earlier GUID. Callers check the cursor afterwards, since a
        // short node has put an incomplete entry here.
        table[index] = guid;
    }

    // Object declarations and revisions; other nodes are not ours to read.
    base::Result<void> declare(const FileNode& node, const GlobalIds& table) {
        const std::uint32_t id = node.header.id;
        const bool declaration2 = id == node::declaration2 || id == node::declaration2_large ||
                                  id == node::read_only_declaration2 || id == node::read_only_declaration2_large;
        const bool declaration1 = id == node::declaration_with_ref_count || id == node::declaration_with_ref_count2;
        const bool revision = id == node::revision_with_ref_count || id == node::revision_with_ref_count2;
        if (!declaration2 && !declaration1 && !revision) return {};
        Cursor cursor(node.data);
        // All the kinds accepted above begin with the reference and the compact id; only what
        // follows differs.
        const ChunkRef where = take_reference(cursor, node.header);
        const auto object_id = resolve(table, cursor.take<std::uint32_t>());
        std::uint32_t type = 0;
        if (declaration2) {
            type = cursor.take<std::uint32_t>();
        } else if (declaration1) {
            const auto bits = cursor.take<std::uint16_t>();
            if (((bits >> 10) & 0xF) != 0) return encrypted();
            // The low 10 bits are the type without its flags, and the property-set bit is added:
            // 0x000C becomes 0x2000C.
            type = (bits & 0x3FFu) | jcid_is_property_set;
        } else if (object_id) {
            // A revision carries no type, so it takes that of the object it revises. For an object
            // not seen before the type stays 0, and the test below skips the node.
            const auto known = space_.objects.find(*object_id);
            if (known != space_.objects.end()) type = known->second.jcid;
        }
        if (cursor.failed()) return damaged("a file node is too short");
        // Files, pictures and other binary objects hold no text.
        if (!object_id || (type & jcid_is_property_set) == 0) return {};
        auto object = read_object(store_, where, type, table);
        if (!object) return base::failed(object);
        // Replaces the object as a whole; properties of the earlier version are not merged in.
        space_.objects[*object_id] = std::move(*object);
        return {};
    }

    ListReader& store_;
    ObjectSpace space_;
};

base::Result<Contents> read_contents(Bytes file) {
    auto counts = committed_counts(file);
    if (!counts) return base::failed(counts);
    ListReader store(file, std::move(*counts));
    Cursor root_reference(file.subspan(root_list_offset));
    // The same 12-byte form as the log's reference: a 64-bit offset, then a 32-bit size.
    const ChunkRef root_list{root_reference.take<std::uint64_t>(), root_reference.take<std::uint32_t>()};
    if (root_list.is_nil() || root_list.is_zero()) return damaged("the section has no root file node list");
    auto nodes = store.list(root_list);
    if (!nodes) return base::failed(nodes);
    Contents spaces;
    bool has_root = false;
    for (const auto& node : *nodes) {
        Cursor cursor(node.data);
        if (node.header.id == node::object_space_root) {
            spaces.root = take_extended_guid(cursor);
            has_root = true;
        } else if (node.header.id == node::object_space_reference) {
            const ChunkRef where = take_reference(cursor, node.header);
            const ExtendedGuid id = take_extended_guid(cursor);
            if (cursor.failed()) return damaged("a file node is too short");
            auto space = SpaceReader(store).read(where);
            if (!space) return base::failed(space);
            // If the root list names a space id twice, the later reading replaces the earlier.
            spaces.spaces[id] = std::move(*space);
        }
        if (cursor.failed()) return damaged("a file node is too short");
    }
    // A root id is required, but its space need not be among those read.
    if (!has_root) return damaged("the section names no root object space");
    return spaces;
}

base::Result<void> check_header(Bytes bytes) {
    if (bytes.size() < header_size) return damaged(fmt::format("{} bytes are too few", bytes.size()));
    Guid type;
    std::memcpy(type.data(), bytes.data(), type.size());
    // Tested ahead of the general mismatch only to give the clearer message; such a file would be
    // refused below anyway.
    if (type == toc_file_type) return damaged("a notebook's table of contents, not a section");
    Guid format;
    std::memcpy(format.data(), bytes.data() + 48, format.size());
    if (type != section_file_type || format != store_file_format) {
        return damaged("the file does not start with a section header");
    }
    return {};
}

}  // namespace

// The header check must come first: read_contents takes subspans at fixed offsets, which is
// undefined on a shorter span.
base::Result<Contents> read_store(std::span<const std::uint8_t> file) {
    if (auto header = check_header(file); !header) return base::failed(header);
    return read_contents(file);
}

}  // namespace korvex::extractor::onenote::store

#include "drusk/batch.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "drusk/cbor.hpp"
#include "store_failed.hpp"

namespace drusk::batch {
namespace {

using vault::store_failed;
using vault::VaultError;
using vault::VaultErrorKind;

constexpr std::string_view vault_kind = "Vault";
constexpr std::string_view entry_kind = "Entry";
constexpr std::string_view history_kind = "History";
constexpr std::string_view match_index_kind = "MatchIndex";

// Field names in wire order; a field map may also come as an array in this order.
constexpr std::array<std::string_view, 3> batch_fields = {"format_version", "cursor", "records"};
constexpr std::array<std::string_view, 8> vault_fields = {
    "id", "name", "wrapped_vault_key", "created_at", "updated_at", "deleted_at", "revision", "origin_device"};
constexpr std::array<std::string_view, 9> entry_fields = {
    "id", "vault_id", "kind", "sealed", "created_at", "updated_at", "deleted_at", "revision", "origin_device"};
constexpr std::array<std::string_view, 5> history_fields = {"id", "entry_id", "sealed", "replaced_at", "reason"};
constexpr std::array<std::string_view, 3> match_index_fields = {"entry_id", "entry_revision", "rows"};
constexpr std::array<std::string_view, 2> sealed_fields = {"nonce", "ciphertext"};
constexpr std::array<std::string_view, 2> match_row_fields = {"domain_mac", "exact_origin_mac"};

// Room for a record's own nesting (six levels) and a few tags; deeper input
// is refused before it can exhaust the stack.
constexpr std::size_t max_record_depth = 16;

std::unexpected<VaultError> unreadable() { return std::unexpected(VaultError(VaultErrorKind::bad_change_batch)); }

// ---- writing ----

void write_deleted_at(cbor::Writer& out, const std::optional<std::int64_t>& deleted_at) {
    if (deleted_at) {
        out.int64(*deleted_at);
    } else {
        out.null();
    }
}

void write_sealed(cbor::Writer& out, const SealedBytes& sealed) {
    out.map_header(2).text("nonce").byte_array(sealed.nonce).text("ciphertext").byte_array(sealed.ciphertext);
}

void write_record(cbor::Writer& out, const record::Vault& row) {
    out.map_header(1).text(vault_kind).map_header(vault_fields.size());
    out.text("id").text(row.id).text("name").text(row.name).text("wrapped_vault_key");
    write_sealed(out, row.wrapped_vault_key);
    out.text("created_at").int64(row.created_at).text("updated_at").int64(row.updated_at).text("deleted_at");
    write_deleted_at(out, row.deleted_at);
    out.text("revision").int64(row.revision).text("origin_device").text(row.origin_device);
}

void write_record(cbor::Writer& out, const record::Entry& row) {
    out.map_header(1).text(entry_kind).map_header(entry_fields.size());
    out.text("id").text(row.id).text("vault_id").text(row.vault_id).text("kind").text(row.kind).text("sealed");
    write_sealed(out, row.sealed);
    out.text("created_at").int64(row.created_at).text("updated_at").int64(row.updated_at).text("deleted_at");
    write_deleted_at(out, row.deleted_at);
    out.text("revision").int64(row.revision).text("origin_device").text(row.origin_device);
}

void write_record(cbor::Writer& out, const record::History& row) {
    out.map_header(1).text(history_kind).map_header(history_fields.size());
    out.text("id").text(row.id).text("entry_id").text(row.entry_id).text("sealed");
    write_sealed(out, row.sealed);
    out.text("replaced_at").int64(row.replaced_at).text("reason").text(row.reason);
}

void write_record(cbor::Writer& out, const record::MatchIndex& set) {
    out.map_header(1).text(match_index_kind).map_header(match_index_fields.size());
    out.text("entry_id").text(set.entry_id).text("entry_revision").int64(set.entry_revision).text("rows");
    out.array_header(set.rows.size());
    for (const MatchRow& row : set.rows) {
        out.map_header(2).text("domain_mac").byte_array(row.domain_mac);
        out.text("exact_origin_mac").byte_array(row.exact_origin_mac);
    }
}

// ---- reading ----

using cbor::Item;

// Reads typed values out of decoded items. The first mismatch clears `ok`;
// the caller checks it once after building a whole value.
class Reader {
public:
    bool ok = true;

    // The values of a field map (named keys, any order, unknown keys skipped)
    // or of an array (exactly the fields, in order); a missing field is null.
    template <std::size_t N>
    std::array<const Item*, N> fields(const Item* item, const std::array<std::string_view, N>& names) {
        std::array<const Item*, N> values{};
        if (item == nullptr) return fail(values);
        if (const auto* array = std::get_if<cbor::Array>(&item->value)) {
            if (array->items.size() != N) return fail(values);
            for (std::size_t i = 0; i < N; ++i) values[i] = &array->items[i];
            return values;
        }
        const auto* map = std::get_if<cbor::Map>(&item->value);
        if (map == nullptr) return fail(values);
        for (const cbor::MapEntry& entry : map->entries) {
            const auto key = cbor::key_name(entry.key);
            if (!key) return fail(values);
            const auto* named = std::find(names.begin(), names.end(), *key);
            if (named != names.end()) values[static_cast<std::size_t>(named - names.begin())] = &entry.value;
        }
        return values;
    }

    std::string text(const Item* item) {
        const std::string* value = item ? cbor::as_text(*item) : nullptr;
        if (value == nullptr) return fail(std::string());
        return *value;
    }

    std::int64_t int64(const Item* item) {
        const auto value = item ? cbor::as_int64(*item) : std::nullopt;
        if (!value) return fail(std::int64_t{0});
        return *value;
    }

    std::uint32_t uint32(const Item* item) {
        const auto value = item ? cbor::as_uint32(*item) : std::nullopt;
        if (!value) return fail(std::uint32_t{0});
        return *value;
    }

    // Absent, null and undefined all mean a live row.
    std::optional<std::int64_t> deleted_at(const Item* item) {
        if (item == nullptr || cbor::is_simple(*item, cbor::simple_null) ||
            cbor::is_simple(*item, cbor::simple_undefined)) {
            return std::nullopt;
        }
        return int64(item);
    }

    Bytes bytes(const Item* item) {
        auto value = item ? cbor::as_byte_sequence(*item) : std::nullopt;
        if (!value) return fail(Bytes());
        return std::move(*value);
    }

    SealedBytes sealed(const Item* item) {
        const auto [nonce, ciphertext] = fields(item, sealed_fields);
        return SealedBytes{bytes(nonce), bytes(ciphertext)};
    }

    const std::vector<Item>* array(const Item* item) {
        const auto* value = item ? std::get_if<cbor::Array>(&item->value) : nullptr;
        if (value == nullptr) return fail<const std::vector<Item>*>(nullptr);
        return &value->items;
    }

private:
    template <class T>
    T fail(T value) {
        ok = false;
        return value;
    }
};

record::Vault read_vault(Reader& in, const Item& item) {
    const auto f = in.fields(&item, vault_fields);
    return record::Vault{.id = in.text(f[0]),
                         .name = in.text(f[1]),
                         .wrapped_vault_key = in.sealed(f[2]),
                         .created_at = in.int64(f[3]),
                         .updated_at = in.int64(f[4]),
                         .deleted_at = in.deleted_at(f[5]),
                         .revision = in.int64(f[6]),
                         .origin_device = in.text(f[7])};
}

record::Entry read_entry(Reader& in, const Item& item) {
    const auto f = in.fields(&item, entry_fields);
    return record::Entry{.id = in.text(f[0]),
                         .vault_id = in.text(f[1]),
                         .kind = in.text(f[2]),
                         .sealed = in.sealed(f[3]),
                         .created_at = in.int64(f[4]),
                         .updated_at = in.int64(f[5]),
                         .deleted_at = in.deleted_at(f[6]),
                         .revision = in.int64(f[7]),
                         .origin_device = in.text(f[8])};
}

record::History read_history(Reader& in, const Item& item) {
    const auto f = in.fields(&item, history_fields);
    return record::History{.id = in.text(f[0]),
                           .entry_id = in.text(f[1]),
                           .sealed = in.sealed(f[2]),
                           .replaced_at = in.int64(f[3]),
                           .reason = in.text(f[4])};
}

record::MatchIndex read_match_index(Reader& in, const Item& item) {
    const auto f = in.fields(&item, match_index_fields);
    record::MatchIndex set{.entry_id = in.text(f[0]), .entry_revision = in.int64(f[1]), .rows = {}};
    if (const auto* rows = in.array(f[2])) {
        set.rows.reserve(rows->size());
        for (const Item& row : *rows) {
            const auto [domain, exact] = in.fields(&row, match_row_fields);
            set.rows.push_back(MatchRow{in.bytes(domain), in.bytes(exact)});
        }
    }
    return set;
}

// A record is a definite map of exactly one pair: its kind and its fields.
std::optional<ChangeRecord> read_record(Reader& in, const Item& item) {
    const auto* map = std::get_if<cbor::Map>(&item.value);
    if (map == nullptr || item.indefinite || map->entries.size() != 1) return std::nullopt;
    const cbor::MapEntry& pair = map->entries.front();
    const auto kind = cbor::key_name(pair.key);
    if (kind == vault_kind) return read_vault(in, pair.value);
    if (kind == entry_kind) return read_entry(in, pair.value);
    if (kind == history_kind) return read_history(in, pair.value);
    if (kind == match_index_kind) return read_match_index(in, pair.value);
    return std::nullopt;
}

// Walks the batch map and its records array by hand, so that only one record
// at a time exists as a decoded item tree: a large batch costs about its own
// size in memory, not many times that.
class OuterReader {
public:
    explicit OuterReader(ByteView input) : input_(input) {}

    std::optional<ChangeBatch> batch() {
        const auto top = container();
        if (!top) return std::nullopt;
        return top->is_map ? batch_from_map(top->count) : batch_from_array(top->count);
    }

private:
    struct Container {
        bool is_map = false;
        std::optional<std::uint64_t> count;  // nothing: indefinite length
    };

    std::size_t remaining() const { return input_.size() - pos_; }

    // The argument of a head whose initial byte was just read.
    std::optional<std::uint64_t> argument(std::uint8_t info) {
        if (info < 24) return info;
        if (info > 27) return std::nullopt;
        const std::size_t width = std::size_t{1} << (info - 24);
        if (remaining() < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | input_[pos_++];
        return value;
    }

    // An array or map head after at most a few tags; a definite length is
    // checked against the input left before anything is reserved.
    std::optional<Container> container() {
        for (std::size_t tags = 0; tags <= max_record_depth && remaining() > 0; ++tags) {
            const std::uint8_t initial = input_[pos_++];
            const auto major = static_cast<std::uint8_t>(initial >> 5);
            const auto info = static_cast<std::uint8_t>(initial & 31);
            if (major == 6) {
                if (!argument(info)) return std::nullopt;
                continue;
            }
            if (major != 4 && major != 5) return std::nullopt;
            if (info == 31) return Container{major == 5, std::nullopt};
            const auto count = argument(info);
            const std::size_t least_bytes = major == 5 ? 2 : 1;
            if (!count || *count > remaining() / least_bytes) return std::nullopt;
            return Container{major == 5, count};
        }
        return std::nullopt;
    }

    // Whether another element follows in a container of `count` elements, or,
    // indefinite, before its break; nothing when the input ends first.
    std::optional<bool> next(const std::optional<std::uint64_t>& count, std::uint64_t& taken) {
        if (count) return taken++ < *count;
        if (remaining() == 0) return std::nullopt;
        if (input_[pos_] != 0xFF) return true;
        ++pos_;
        return false;
    }

    std::optional<Item> item() {
        auto decoded =
            cbor::read(input_.subspan(pos_), cbor::Limits{.max_depth = max_record_depth, .max_items = remaining()});
        if (!decoded) return std::nullopt;
        pos_ += decoded->consumed;
        return std::move(decoded->item);
    }

    bool records(std::vector<ChangeRecord>& out) {
        const auto list = container();
        if (!list || list->is_map) return false;
        if (list->count) out.reserve(*list->count);
        Reader in;
        std::uint64_t taken = 0;
        std::optional<bool> more;
        while ((more = next(list->count, taken)) == true) {
            auto element = item();
            if (!element) return false;
            auto change = read_record(in, *element);
            if (!change || !in.ok) return false;
            out.push_back(std::move(*change));
        }
        return more.has_value();
    }

    // format_version and cursor, read from their items; records streamed.
    bool field(std::size_t index, ChangeBatch& batch) {
        if (index == 2) return records(batch.records);
        auto value = item();
        if (!value) return false;
        Reader in;
        if (index == 0) batch.format_version = in.uint32(&*value);
        if (index == 1) batch.cursor = in.int64(&*value);
        return in.ok;
    }

    std::optional<ChangeBatch> batch_from_map(const std::optional<std::uint64_t>& count) {
        ChangeBatch batch;
        std::array<bool, batch_fields.size()> seen{};
        std::uint64_t taken = 0;
        std::optional<bool> more;
        while ((more = next(count, taken)) == true) {
            const auto key = item();
            const auto name = key ? cbor::key_name(*key) : std::nullopt;
            if (!name) return std::nullopt;
            const auto* named = std::find(batch_fields.begin(), batch_fields.end(), *name);
            if (named == batch_fields.end()) {
                if (!item()) return std::nullopt;  // an unknown key's value is skipped
                continue;
            }
            const auto index = static_cast<std::size_t>(named - batch_fields.begin());
            if (seen[index] || !field(index, batch)) return std::nullopt;
            seen[index] = true;
        }
        if (!more || std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
        return batch;
    }

    std::optional<ChangeBatch> batch_from_array(const std::optional<std::uint64_t>& count) {
        ChangeBatch batch;
        std::uint64_t taken = 0;
        for (std::size_t index = 0; index < batch_fields.size(); ++index) {
            if (next(count, taken) != true || !field(index, batch)) return std::nullopt;
        }
        if (next(count, taken) != false) return std::nullopt;  // exactly the three values
        return batch;
    }

    ByteView input_;
    std::size_t pos_ = 0;
};

// ---- building ----

SealedBytes sealed_bytes(const Bytes& ciphertext, const crypto::Nonce& nonce) {
    return SealedBytes{Bytes(nonce.begin(), nonce.end()), ciphertext};
}

record::Vault vault_record(const db::VaultRow& row) {
    return record::Vault{.id = row.id,
                         .name = row.name,
                         .wrapped_vault_key = sealed_bytes(row.wrapped_vault_key, row.wrapped_vault_key_nonce),
                         .created_at = row.created_at,
                         .updated_at = row.updated_at,
                         .deleted_at = row.deleted_at,
                         .revision = row.revision,
                         .origin_device = row.origin_device};
}

record::Entry entry_record(const db::EntryRow& row) {
    return record::Entry{.id = row.id,
                         .vault_id = row.vault_id,
                         .kind = row.kind,
                         .sealed = sealed_bytes(row.ciphertext, row.nonce),
                         .created_at = row.created_at,
                         .updated_at = row.updated_at,
                         .deleted_at = row.deleted_at,
                         .revision = row.revision,
                         .origin_device = row.origin_device};
}

record::History history_record(const db::HistoryRow& row) {
    return record::History{.id = row.id,
                           .entry_id = row.entry_id,
                           .sealed = sealed_bytes(row.ciphertext, row.nonce),
                           .replaced_at = row.replaced_at,
                           .reason = row.reason};
}

// The record of one logged row; nothing when the row is gone. Match sets are
// read from `match_sets`, loaded at the first one.
VaultResult<std::optional<ChangeRecord>> record_of(db::Db& db, const db::sync_log::Dirty& dirty,
                                                   std::optional<db::match_index::RowsByEntry>& match_sets) {
    using Out = std::optional<ChangeRecord>;
    if (dirty.table_name == "vault") {
        auto row = db::vault::load(db, dirty.row_key);
        if (!row) return store_failed(row);
        return *row ? Out(vault_record(**row)) : Out();
    }
    if (dirty.table_name == "vault_entry") {
        auto row = db::entry::get(db, dirty.row_key);
        if (!row) return store_failed(row);
        return *row ? Out(entry_record(**row)) : Out();
    }
    if (dirty.table_name == "vault_history") {
        auto row = db::history::get(db, dirty.row_key);
        if (!row) return store_failed(row);
        return *row ? Out(history_record(**row)) : Out();
    }
    if (dirty.table_name == "vault_match_index") {
        auto entry = db::entry::get(db, dirty.row_key);
        if (!entry) return store_failed(entry);
        if (!match_sets) {
            auto loaded = db::match_index::all_by_entry(db);
            if (!loaded) return store_failed(loaded);
            match_sets = std::move(*loaded);
        }
        const auto stored = match_sets->find(dirty.row_key);
        // An empty set still travels: it tells the other side the last address went.
        return Out(record::MatchIndex{dirty.row_key, *entry ? (*entry)->revision : 0,
                                      stored == match_sets->end() ? std::vector<MatchRow>() : stored->second.rows});
    }
    return std::unexpected(VaultError::store(db::error::corrupt("sync_log names an unknown table")));
}

}  // namespace

SealedBytes SealedBytes::of(const crypto::Sealed& sealed) { return sealed_bytes(sealed.ciphertext, sealed.nonce); }

Bytes ChangeBatch::encode() const {
    cbor::Writer out;
    out.map_header(batch_fields.size()).text("format_version").uint(format_version).text("cursor").int64(cursor);
    out.text("records").array_header(records.size());
    for (const ChangeRecord& change : records) {
        std::visit([&](const auto& row) { write_record(out, row); }, change);
    }
    return std::move(out).take();
}

VaultResult<ChangeBatch> ChangeBatch::decode(ByteView bytes) {
    auto batch = OuterReader(bytes).batch();
    if (!batch || batch->format_version != batch_format_version) return unreadable();
    return std::move(*batch);
}

VaultResult<ChangeBatch> changes_since(vault::Vault& vault, Cursor since) {
    // Read first: a row logged while the batch is built comes again next time.
    auto high_water = db::sync_log::high_water(vault.db());
    if (!high_water) return store_failed(high_water);
    auto dirty = db::sync_log::dirty_between(vault.db(), since, *high_water);
    if (!dirty) return store_failed(dirty);

    ChangeBatch batch{.format_version = batch_format_version, .cursor = *high_water, .records = {}};
    batch.records.reserve(dirty->size());
    std::optional<db::match_index::RowsByEntry> match_sets;
    for (const db::sync_log::Dirty& row : *dirty) {
        auto change = record_of(vault.db(), row, match_sets);
        if (!change) return std::unexpected(change.error());
        if (*change) batch.records.push_back(std::move(**change));
    }
    // Vaults before entries before their history and match sets, so the
    // receiver finds what each record belongs to already in place.
    std::stable_sort(batch.records.begin(), batch.records.end(),
                     [](const ChangeRecord& a, const ChangeRecord& b) { return a.index() < b.index(); });
    return batch;
}

}  // namespace drusk::batch

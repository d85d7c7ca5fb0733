#include "korvex/search/store.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "korvex/db/database.hpp"
#include "korvex/db/stored_text.hpp"
#include "korvex/db/text_index.hpp"
#include "korvex/search/rank.hpp"
#include "korvex/search/ranking.hpp"
#include "korvex/search/unread.hpp"
#include "korvex/utils.hpp"
#include "velk_text/chars.hpp"

namespace korvex::search::store {

namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;

template <class T>
base::Result<T> prefixed(std::string_view prefix, base::Result<T> result) {
    if (!result) result.error().message.insert(0, prefix);
    return result;
}

// SQLite reads a LIMIT as a signed 64-bit integer.
std::int64_t sql_limit(std::uint64_t limit) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// The first `chars` characters of file_content's text at `rowid`, stored
// `packed` or not, from `head`, its first `chars` bytes. Texts run to
// megabytes while callers want a head, and substr() would load each whole.
base::Result<std::string> text_head_from(db::stored_text::HeadReader& reader, std::int64_t rowid, bool packed,
                                         std::size_t chars, std::string head) {
    const std::size_t held = utils::char_count(head);
    // Shorter than asked, the head is the whole text; as long, it is exact.
    if (head.size() < chars || held == chars) return head;
    // Then again with up to four bytes for each character still missing.
    const std::size_t missing = chars - held;
    const std::size_t more = missing > (SIZE_MAX - chars) / 4 ? SIZE_MAX : chars + missing * 4;
    auto longer = reader.head(rowid, packed, more);
    if (!longer) return longer;
    longer->resize(utils::char_slice(*longer, 0, chars).size());
    return longer;
}

// text_head_from's head from what `start` holds, unpacked off the
// connection: a packed head short of characters (a text with some outside
// ASCII) is unpacked again with room for them. None when `start` does not
// hold it; a plain start holds only the bytes first asked for.
base::Result<std::optional<std::string>> text_head_in(db::stored_text::HeadUnpacker& unpacker,
                                                      const db::stored_text::HeadReader::Start& start,
                                                      std::size_t chars) {
    auto head = unpacker.head(start, chars);
    if (!head || !*head) return head;
    const std::size_t held = utils::char_count(**head);
    if ((*head)->size() < chars || held == chars) return head;
    if (!start.packed) return std::optional<std::string>();
    const std::size_t missing = chars - held;
    const std::size_t more = missing > (SIZE_MAX - chars) / 4 ? SIZE_MAX : chars + missing * 4;
    auto longer = unpacker.head(start, more);
    if (!longer || !*longer) return longer;
    (*longer)->resize(utils::char_slice(**longer, 0, chars).size());
    return longer;
}

// Most texts take a byte a character: that much is read first.
base::Result<std::string> text_head(db::stored_text::HeadReader& reader, std::int64_t rowid, bool packed,
                                    std::size_t chars) {
    auto head = reader.head(rowid, packed, chars);
    if (!head) return head;
    return text_head_from(reader, rowid, packed, chars, std::move(*head));
}

// What text_heads hands each head to as it is made: its place in the texts
// asked for, and the head, on whichever thread made it.
using EachHead = std::function<void(std::size_t at, const std::string& head)>;

using TextAt = std::optional<std::pair<std::int64_t, bool>>;  // a text row's rowid and packed; none without one

// The heads of the texts at `texts`, `chars` characters each; each given to
// `each` too, when there is one. Reading wants the connection; unpacking,
// most of a head's cost, is shared out over `pool` when there is one, an
// unpacker to a thread, and `each` runs there. A head its first read does
// not hold is read on here.
base::Result<std::vector<std::optional<std::string>>> text_heads(Connection& connection, std::span<const TextAt> texts,
                                                                 std::size_t chars, base::TaskPool* pool,
                                                                 std::vector<db::stored_text::HeadUnpacker>& unpackers,
                                                                 const EachHead& each = {}) {
    std::vector<std::optional<std::string>> heads(texts.size());
    std::vector<std::size_t> unread;  // positions in `texts`
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]) unread.push_back(i);
    }
    db::stored_text::HeadReader reader(connection);
    std::vector<db::stored_text::HeadReader::Start> starts(unread.size());
    for (std::size_t u = 0; u < unread.size(); ++u) {
        const auto [rowid, packed] = *texts[unread[u]];
        auto start = reader.start(rowid, packed, chars);
        if (!start) return base::failed(start);
        starts[u] = std::move(*start);
    }
    std::vector<base::Result<std::optional<std::string>>> unpacked(unread.size(), std::optional<std::string>());
    const std::size_t groups = std::max<std::size_t>(1, pool ? std::min(unread.size(), pool->thread_count()) : 1);
    // Kept from one question to the next: an unpacker's state is as large as
    // the heads it makes are small.
    if (unpackers.size() < groups) unpackers.resize(groups);
    const auto unpack_every = [&](std::size_t from, std::size_t step) {
        for (std::size_t u = from; u < unread.size(); u += step) {
            unpacked[u] = text_head_in(unpackers[from], starts[u], chars);
            if (each && unpacked[u] && *unpacked[u]) each(unread[u], **unpacked[u]);
        }
    };
    if (groups <= 1) {
        unpack_every(0, 1);
    } else {
        std::vector<base::OneshotReceiver<std::monostate>> done;
        for (std::size_t group = 0; group < groups; ++group)
            done.push_back(pool->submit([&unpack_every, group, groups] { unpack_every(group, groups); }));
        for (auto& group : done) (void)group.wait();
    }
    for (std::size_t u = 0; u < unread.size(); ++u) {
        if (!unpacked[u]) return base::failed(unpacked[u]);
        const auto [rowid, packed] = *texts[unread[u]];
        const bool made = unpacked[u]->has_value();
        auto head =
            made ? base::Result<std::string>(std::move(**unpacked[u])) : text_head(reader, rowid, packed, chars);
        if (!head) return base::failed(head);
        if (each && !made) each(unread[u], *head);
        heads[unread[u]] = std::move(*head);
    }
    return heads;
}

// The early heads of `texts`, those `kept` holds taken from it and the
// others made, folded on the unpacking threads, and kept there.
base::Result<std::vector<std::optional<std::string>>> early_heads(
    Connection& connection, std::span<const TextAt> texts, base::TaskPool* pool,
    std::vector<db::stored_text::HeadUnpacker>& unpackers, HeadCache& kept) {
    std::vector<std::optional<std::string>> early(texts.size());
    std::vector<TextAt> unread(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i]) continue;
        if (const auto found = kept.by_rowid.find(texts[i]->first); found != kept.by_rowid.end()) {
            early[i] = found->second;
        } else {
            unread[i] = texts[i];
        }
    }
    if (std::ranges::none_of(unread, [](const TextAt& text) { return text.has_value(); })) return early;
    auto made = text_heads(connection, unread, ranking::RANKING().words.early_chars, pool, unpackers,
                           [&early](std::size_t at, const std::string& head) { early[at] = ranking::early_head(head); });
    if (!made) return base::failed(made);
    for (std::size_t i = 0; i < unread.size(); ++i) {
        if (!unread[i] || !early[i]) continue;
        if (kept.by_rowid.size() >= HeadCache::most_heads) kept.by_rowid.clear();
        kept.by_rowid.emplace(unread[i]->first, *early[i]);
    }
    return early;
}

base::Result<void> bind_texts(Statement& statement, int first, std::span<const std::string> texts) {
    for (const auto& text : texts) {
        if (auto bound = statement.bind(first++, text); !bound) return bound;
    }
    return {};
}

base::Result<void> bind_values(Statement& statement, int first, std::span<const SqlValue> values) {
    for (const auto& value : values) {
        auto bound = std::visit([&](const auto& v) { return statement.bind(first, v); }, value);
        if (!bound) return bound;
        ++first;
    }
    return {};
}

// The ids as one JSON array, for json_each(?): a statement over a list
// then keeps one text, so it is compiled once for any number of ids.
std::string id_array(std::span<const std::string> ids) {
    return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One statement over an id list: `head` + "(the ids)" + `tail`, the ids bound
// first as one array, then `extra`; each row read by read_row into the map.
template <class T, class ReadRow>
base::Result<ById<T>> read_by_ids(Connection& connection, std::string_view head, std::string_view tail,
                                  std::span<const std::string> ids, std::span<const SqlValue> extra,
                                  ReadRow&& read_row) {
    auto statement = connection.prepare_cached(fmt::format("{}(SELECT value FROM json_each(?1)){}", head, tail));
    if (!statement) return base::failed(statement);
    if (auto bound = statement->bind(1, id_array(ids)); !bound) return base::failed(bound);
    if (auto bound = bind_values(*statement, 2, extra); !bound) return base::failed(bound);
    ById<T> found;
    auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
        auto entry = read_row(row);
        if (!entry) return base::failed(entry);
        found.insert_or_assign(std::move(entry->first), std::move(entry->second));
        return {};
    });
    if (!walked) return base::failed(walked);
    return found;
}

// A file's details in one row: first unread_sql's columns, then the
// metadata's, the text's confidence, whether the filters pass it (a NULL
// compared fails it, as in a WHERE; bound after the ids, which come first in
// the text so that they are ?1) and its content hash.
std::string details_sql(std::string_view filter_clause) {
    return fmt::format(
        "WITH asked(id) AS (SELECT value FROM json_each(?1)) "
        "SELECT f.id, f.index_status, COALESCE(f.file_extension, ''), fc.extraction_type, fc.ocr_engine, NOT {}, "
        "COALESCE(f.filename, ''), COALESCE(f.path, f.uri, ''), f.size_bytes, f.modified_at, f.created_at, "
        "CASE WHEN d.is_current = 1 THEN NULL ELSE d.name END, fc.ocr_confidence, COALESCE((1{}), 0), "
        "COALESCE(f.content_hash, '') "
        "FROM files f LEFT JOIN devices d ON d.id = f.device_id "
        "LEFT JOIN file_content fc INDEXED BY idx_content_reading ON fc.file_id = f.id "
        "WHERE f.id IN (SELECT id FROM asked)",
        unread::text_is_blank, filter_clause);
}

// Adds one row of details_sql to `details`.
base::Result<void> add_details(const Statement& row, HitDetails& details) {
    using Text = std::optional<std::string>;
    using Count = std::optional<std::int64_t>;
    auto columns = row.row<std::string, std::string, std::string, Text, Text, bool, Text, Text, Count, Count, Count,
                           Text, std::optional<double>, bool, std::string>();
    if (!columns) return base::failed(columns);
    auto& [id, status, extension, extraction_type, engine, has_text, name, path, size, modified, created, device,
           confidence, passes, hash] = *columns;
    if (!hash.empty()) details.copies.insert_or_assign(id, CopyEntry{std::move(hash), created, path.value_or("")});
    if (auto reason = unread::classify({status, extension, extraction_type, engine, has_text})) {
        details.unread.insert_or_assign(id, *reason);
    } else if (extraction_type) {
        // Text that has not failed: the file's provenance.
        details.provenance.insert_or_assign(id, Provenance{*extraction_type, engine, confidence});
    }
    if (passes) {
        details.metadata.insert_or_assign(
            std::move(id), FileMetadata{std::move(name), std::move(path), size, modified, created, std::move(device)});
    }
    return {};
}

// The details of the files in one statement, so on one snapshot: a file's
// details agree with one another.
base::Result<HitDetails> details_of(Connection& connection, std::span<const std::string> file_ids,
                                    const SearchFilters& filters) {
    const FilterClause clause = build_filter_clause(filters);
    const std::string_view prefix = filters.any() ? "Filtered metadata error: " : "Metadata batch error: ";
    auto statement = connection.prepare_cached(details_sql(clause.text));
    if (!statement) return prefixed(prefix, base::Result<HitDetails>(base::failed(statement)));
    const auto read = [&]() -> base::Result<HitDetails> {
        if (auto bound = statement->bind(1, id_array(file_ids)); !bound) return base::failed(bound);
        if (auto bound = bind_values(*statement, 2, clause.values); !bound) return base::failed(bound);
        HitDetails details;
        auto walked =
            statement->for_each_row([&](const Statement& row) -> base::Result<void> { return add_details(row, details); });
        if (!walked) return base::failed(walked);
        return details;
    };
    return prefixed(prefix, read());
}

constexpr std::string_view when_sql =
    "SELECT id, COALESCE(event, modified_at, created_at) AS at FROM ("
    " SELECT f.id, f.created_at, f.modified_at,"
    " COALESCE(CAST(s.value_num AS INTEGER), f.captured_at,"
    " CAST(strftime('%s', replace(substr(x.value_text, 1, 10), ':', '-') || substr(x.value_text, 11), 'utc')"
    " AS INTEGER)) AS event"
    " FROM files f"
    " LEFT JOIN file_fields s ON s.file_id = f.id AND s.key = 'sent_at'"
    " LEFT JOIN file_fields x ON x.file_id = f.id AND x.key = 'captured_at_text'"
    " WHERE f.device_id = (SELECT id FROM devices WHERE is_current = 1))"
    " WHERE (event IS NOT NULL AND event >= ?1 AND event < ?2)"
    " OR (event IS NULL AND ((created_at >= ?1 AND created_at < ?2) OR (modified_at >= ?1 AND modified_at < ?2)))"
    " ORDER BY at DESC LIMIT ?3";

double place_weight(std::string_view key) {
    if (key == "city") return 1.0;
    if (key == "state") return 0.9;
    return 0.8;
}

// By weight descending, then file id; numbered from 1 after the cut.
std::vector<WeightedRow> ranked_places(const std::unordered_map<std::string, double>& weights, std::uint64_t limit) {
    std::vector<WeightedRow> rows;
    for (const auto& [id, weight] : weights) rows.push_back({id, weight, 0});
    std::sort(rows.begin(), rows.end(), [](const WeightedRow& a, const WeightedRow& b) {
        if (const auto order = std::strong_order(a.weight, b.weight); order != 0) return order > 0;
        return a.file_id < b.file_id;
    });
    if (rows.size() > limit) rows.resize(limit);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].position = i + 1;
    return rows;
}

// Each search connection's page cache: the name and text indexes of some
// ten thousand files fit, and it is filled only as far as questions read.
constexpr std::int64_t search_cache_kib = 32 * 1024;

// A text's rows by FTS5 rank, with what reading its head needs.
constexpr std::string_view fts_rows_sql =
    "SELECT fc.file_id, file_content_fts.rank, fc.rowid, typeof(fc.full_text) FROM file_content_fts "
    "JOIN file_content fc ON fc.rowid = file_content_fts.rowid WHERE file_content_fts MATCH ?1 "
    "ORDER BY file_content_fts.rank LIMIT ?2";

// A row the text index matched, with its score: smaller is better.
struct Scored {
    double rank = 0;
    std::int64_t rowid = 0;
    std::int64_t found = 0;  // the phrases found in the row, when asked: a bit each
    bool near_told = true;   // whether found's near bit says so
    // FTS5's ORDER BY rank gives equal ranks by rowid.
    bool operator<(const Scored& other) const {
        return rank < other.rank || (rank == other.rank && rowid < other.rowid);
    }
};

// The near group's phrases as the rank functions take them, a bit each.
std::int64_t group_bits(const NearGroup& near) {
    std::int64_t bits = 0;
    for (const std::size_t phrase : near.phrases) {
        if (phrase < rank::most_found) bits |= std::int64_t{1} << phrase;
    }
    return bits;
}

// Binds what the scored-and-found and parts functions take from ?at on: the
// phrases expected, then the near group.
base::Result<void> bind_found(Statement& statement, int at, std::size_t phrases, const NearGroup& near) {
    if (auto bound = statement.bind(at, static_cast<std::int64_t>(phrases)); !bound) return bound;
    if (auto bound = statement.bind(at + 1, group_bits(near)); !bound) return bound;
    return statement.bind(at + 2, sql_limit(near.words));
}

// Every row matching `expression`, scored by the rank function with the
// phrases' row counts given. FTS5's own ORDER BY rank copies every matching
// row's position lists into a sorter; scored here and ordered by the caller,
// only the rows kept are ever sorted. With `found`, each row's phrases found
// too, and whether `near`'s stand near (told in the `near_among` best rows
// only, unless 0); none when the expression's phrases are not the counts'
// one for one.
base::Result<std::optional<std::vector<Scored>>> scored_rows(Connection& connection, const std::string& expression,
                                                             std::span<const std::int64_t> counts, bool found,
                                                             const NearGroup& near = {}, std::uint64_t near_among = 0) {
    constexpr int counts_at = 2;
    constexpr int found_at = 2;
    constexpr int found_counts_at = found_at + rank::found_parameters;
    auto statement = connection.prepare_cached(
        fmt::format("SELECT rowid, {} FROM file_content_fts WHERE file_content_fts MATCH ?1",
                    found ? rank::scored_found_with("file_content_fts", found_at, counts.size())
                          : rank::call_with("file_content_fts", counts_at, counts.size())));
    if (!statement) return base::failed(statement);
    statement->reset();
    statement->clear_bindings();
    if (auto bound = statement->bind(1, expression); !bound) return base::failed(bound);
    const int first_count = found ? found_counts_at : counts_at;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (auto bound = statement->bind(first_count + static_cast<int>(i), counts[i]); !bound)
            return base::failed(bound);
    }
    if (found) {
        if (auto bound = bind_found(*statement, found_at, counts.size(), near); !bound) return base::failed(bound);
        if (auto bound = statement->bind(found_counts_at - 1, sql_limit(near_among)); !bound)
            return base::failed(bound);
    }
    std::vector<Scored> scored;
    bool every_found = true;
    auto walked = statement->for_each_row([&](const Statement& row) {
        if (!found) {
            scored.push_back({row.column_double(1), row.column_int64(0)});
            return;
        }
        const auto told = rank::scored_found_of(row.column_blob(1));
        if (!told) {
            every_found = false;
            return;
        }
        scored.push_back({told->score, row.column_int64(0), told->found, told->near_told});
    });
    if (!walked) return base::failed(walked);
    if (!every_found) return std::nullopt;
    return scored;
}

// The rows of an OR of `phrases` phrases, scored by the counts they tell
// themselves: a phrase is in as many rows as hold it. Counting each phrase
// first would read its entries once more, a prefix's merged from every word
// it begins. None when the expression's phrases are others.
struct SelfCounted {
    std::vector<Scored> scored;
    std::vector<std::int64_t> counts;  // per phrase
};
base::Result<std::optional<SelfCounted>> self_counted_rows(Connection& connection, const std::string& expression,
                                                           std::size_t phrases, const NearGroup& near) {
    auto statement =
        connection.prepare_cached(fmt::format("SELECT rowid, {} FROM file_content_fts WHERE file_content_fts MATCH ?1",
                                              rank::parts_with("file_content_fts", 2)));
    if (!statement) return base::failed(statement);
    if (auto bound = statement->bind(1, expression); !bound) return base::failed(bound);
    if (auto bound = bind_found(*statement, 2, phrases, near); !bound) return base::failed(bound);
    std::vector<std::pair<std::int64_t, rank::RowParts>> rows;
    std::vector<double> shares;  // `phrases` a row, in row order
    bool every_part = true;
    auto walked = statement->for_each_row([&](const Statement& row) {
        const auto parts = rank::parts_of(row.column_blob(1), phrases, shares);
        if (parts) rows.emplace_back(row.column_int64(0), *parts);
        every_part = every_part && parts;
    });
    if (!walked) return base::failed(walked);
    if (!every_part) return std::nullopt;
    SelfCounted counted{{}, std::vector<std::int64_t>(phrases, 0)};
    for (const auto& [rowid, parts] : rows) {
        for (std::size_t i = 0; i < phrases; ++i) counted.counts[i] += (parts.found >> i) & 1;
    }
    counted.scored.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& [rowid, parts] = rows[r];
        const std::span<const double> own(shares.data() + r * phrases, phrases);
        counted.scored.push_back({rank::score_of(parts, own, counted.counts), rowid, parts.found});
    }
    return counted;
}

// Whether the rows holding a phrase of every word may number `limit` or more,
// as the phrases' row counts tell: a word is in at least as many rows as its
// commonest phrase (a word's prefix holds the word), and the words are taken
// as independent. Only a guess: a wrong one costs a pass, never a row.
bool every_word_may_fill(const DocumentFrequencies& counts, std::span<const std::size_t> words_of,
                         std::uint64_t limit) {
    if (counts.total <= 0) return false;
    std::vector<double> word_rows;
    for (std::size_t i = 0; i < words_of.size() && i < counts.per_term.size(); ++i) {
        if (words_of[i] >= word_rows.size()) word_rows.resize(words_of[i] + 1, 0.0);
        word_rows[words_of[i]] = std::max(word_rows[words_of[i]], static_cast<double>(counts.per_term[i]));
    }
    const auto total = static_cast<double>(counts.total);
    double expected = total;
    for (const double rows : word_rows) expected *= std::min(1.0, rows / total);
    return expected >= static_cast<double>(limit);
}

// The text rows of `scored`, in its order, those `kept` holds taken from it
// and the others looked up and kept there; none for a row without one.
base::Result<std::vector<const TextRow*>> text_rows(Connection& connection, std::span<const Scored> scored,
                                                    HeadCache& kept) {
    nlohmann::json rowids = nlohmann::json::array();
    for (const auto& row : scored) {
        if (!kept.rows.contains(row.rowid)) rowids.push_back(row.rowid);
    }
    // A full cache starts over before the rows are looked up, so the rows
    // pointed at stay.
    if (kept.rows.size() + rowids.size() > HeadCache::most_heads) kept.rows.clear();
    if (!rowids.empty()) {
        auto statement = connection.prepare_cached(
            "SELECT rowid, file_id, typeof(full_text) FROM file_content WHERE rowid IN (SELECT value FROM "
            "json_each(?1))");
        if (!statement) return base::failed(statement);
        if (auto bound = statement->bind_all(rowids.dump()); !bound) return base::failed(bound);
        auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
            auto columns = row.row<std::int64_t, std::string, std::string>();
            if (!columns) return base::failed(columns);
            auto& [rowid, id, type] = *columns;
            const bool packed = type == "blob";
            kept.rows.insert_or_assign(
                rowid, TextRow{std::move(id),
                               packed || type == "text" ? std::optional(std::pair(rowid, packed)) : std::nullopt});
            return {};
        });
        if (!walked) return base::failed(walked);
    }
    std::vector<const TextRow*> found;
    found.reserve(scored.size());
    for (const auto& row : scored) {
        const auto held = kept.rows.find(row.rowid);
        found.push_back(held == kept.rows.end() ? nullptr : &held->second);
    }
    return found;
}

// The first `most` rows of `scored` that have a text row, best first, as
// ORDER BY rank LIMIT `most` over the join gives them. Only as many rows are
// ordered as are kept, unless some have lost their text row.
base::Result<std::vector<std::pair<Scored, TextRow>>> best_rows(Connection& connection, std::vector<Scored> scored,
                                                                std::size_t most, HeadCache& kept) {
    std::vector<std::pair<Scored, TextRow>> best;
    for (std::size_t from = 0; from < scored.size() && best.size() < most;) {
        const std::size_t to = std::min(scored.size(), from + (most - best.size()));
        std::partial_sort(scored.begin() + static_cast<std::ptrdiff_t>(from),
                          scored.begin() + static_cast<std::ptrdiff_t>(to), scored.end());
        const std::span<const Scored> taken(scored.data() + from, to - from);
        auto rows = text_rows(connection, taken, kept);
        if (!rows) return base::failed(rows);
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if ((*rows)[i]) best.emplace_back(taken[i], *(*rows)[i]);
        }
        from = to;
    }
    return best;
}

// A read-only connection for search, with its page cache: every question
// reads the same index pages again, and from SQLite's own cache they are not
// copied in from the OS cache each time.
base::Result<base::sqlite::AsyncConnection> open_search_connection(const std::filesystem::path& path) {
    auto connection = db::open_async_ro(path);
    if (!connection) return connection;
    auto cached = connection->call_wait([](Connection& c) -> base::Result<void> {
        if (auto sized = c.execute_batch(fmt::format("PRAGMA cache_size = -{}", search_cache_kib)); !sized)
            return sized;
        return rank::install(c);
    });
    if (!cached) return base::failed(cached);
    return connection;
}

// `cache` emptied when another connection has committed since it was filled.
template <class Cache>
base::Result<void> emptied_if_changed(Connection& connection, Cache& cache) {
    auto version = connection.query_row<std::int64_t>("PRAGMA data_version");
    if (!version) return base::failed(version);
    if (version->value_or(0) != cache.data_version) {
        cache = Cache{};
        cache.data_version = version->value_or(0);
    }
    return {};
}

// `cache` as it stands for the database now: emptied when another
// connection has committed, with the index's row count.
base::Result<void> refreshed(Connection& connection, FrequencyCache& cache) {
    if (auto fresh = emptied_if_changed(connection, cache); !fresh) return fresh;
    if (!cache.total) {
        auto total = connection.query_row<std::int64_t>("SELECT COUNT(*) FROM file_content_fts");
        if (!total) return base::failed(total);
        cache.total = total->value_or(0);
    }
    return {};
}

void keep_count(FrequencyCache& cache, const std::string& term, std::int64_t count) {
    if (cache.per_term.size() >= FrequencyCache::most_terms) cache.per_term.clear();
    cache.per_term.insert_or_assign(term, count);
}

// How many rows match each expression, kept in `cache` until another
// connection commits. An expression FTS5 refuses counts as one no row holds.
base::Result<DocumentFrequencies> counted(Connection& connection, FrequencyCache& cache,
                                          std::span<const std::string> terms) {
    if (auto fresh = refreshed(connection, cache); !fresh) return base::failed(fresh);
    DocumentFrequencies frequencies{*cache.total, {}};
    for (const auto& term : terms) {
        if (const auto kept = cache.per_term.find(term); kept != cache.per_term.end()) {
            frequencies.per_term.push_back(kept->second);
            continue;
        }
        auto statement =
            connection.prepare_cached("SELECT COUNT(*) FROM file_content_fts WHERE file_content_fts MATCH ?1");
        if (!statement) return base::failed(statement);
        std::int64_t count = 0;
        if (statement->bind_all(term) && statement->step().value_or(false)) {
            count = statement->get<std::int64_t>(0).value_or(0);
        }
        keep_count(cache, term, count);
        frequencies.per_term.push_back(count);
    }
    return frequencies;
}

// Every file whose text matches, in no set order.
base::Result<std::vector<std::string>> matching_files(Connection& connection, std::string_view match_expression) {
    // No rank: ordering would score every match only to be thrown away.
    auto statement = connection.prepare_cached(
        "SELECT fc.file_id FROM file_content_fts JOIN file_content fc ON fc.rowid = file_content_fts.rowid "
        "WHERE file_content_fts MATCH ?1");
    if (!statement) return base::failed(statement);
    if (auto bound = statement->bind_all(match_expression); !bound) return base::failed(bound);
    std::vector<std::string> files;
    auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
        auto id = row.get<std::string>(0);
        if (!id) return base::failed(id);
        files.push_back(std::move(*id));
        return {};
    });
    if (!walked) return base::failed(walked);
    return files;
}

// The shortest term the name index can look up: it holds trigrams.
constexpr std::size_t trigram_chars = 3;

// A term's lookup in a trigram index: all of its trigrams, each quoted; none
// when it is shorter than a trigram or not UTF-8, whose trigrams the index
// and this would not agree on.
std::optional<std::string> term_trigrams(const std::string& term) {
    if (!base::is_valid_utf8(term)) return std::nullopt;
    // Where each character starts, cut as FTS5 reads UTF-8: at every byte
    // that does not continue a character.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < term.size(); ++at) {
        if ((static_cast<unsigned char>(term[at]) & 0xC0) != 0x80) starts.push_back(at);
    }
    if (starts.size() < trigram_chars) return std::nullopt;
    starts.push_back(term.size());
    std::vector<std::string> trigrams;
    for (std::size_t k = 0; k + trigram_chars < starts.size(); ++k) {
        std::string trigram = "\"";
        for (const char c : std::string_view(term).substr(starts[k], starts[k + trigram_chars] - starts[k])) {
            trigram += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        trigram += '"';
        if (std::ranges::find(trigrams, trigram) == trigrams.end()) trigrams.push_back(std::move(trigram));
    }
    return fmt::format("({})", fmt::join(trigrams, " AND "));
}

// How the name arm finds the files that may hold its terms (bound as ?1,
// ?2, ...): the terms with trigrams by one expression over the names' and
// the folders' trigram indexes (bound after them), each other term by LIKE
// over every name and every folder, both far fewer rows than the files'.
struct NameLookup {
    std::optional<std::string> trigrams;
    std::vector<std::size_t> scanned;  // the terms without trigrams, from 1
    // A term with "/" may span the folder and the name: only reading every
    // path finds the files holding it there (in one read, names and all).
    bool spans_folders = false;
    std::size_t terms = 0;
};

NameLookup name_lookup(std::span<const std::string> terms) {
    NameLookup lookup;
    lookup.terms = terms.size();
    std::vector<std::string> lookups;
    for (std::size_t k = 0; k < terms.size(); ++k) {
        if (terms[k].find('/') != std::string::npos) lookup.spans_folders = true;
        if (auto trigrams = name_trigram_query(terms.subspan(k, 1))) {
            lookups.push_back(std::move(*trigrams));
        } else {
            lookup.scanned.push_back(k + 1);
        }
    }
    if (!lookups.empty()) lookup.trigrams = fmt::format("{}", fmt::join(lookups, " OR "));
    return lookup;
}

// `column` LIKE each of the terms at `places`, joined by `glue`.
std::string likes(std::string_view column, std::span<const std::size_t> places, std::string_view glue) {
    std::vector<std::string> each;
    for (const std::size_t k : places) each.push_back(fmt::format("({} LIKE '%'||?{}||'%' ESCAPE '\\')", column, k));
    return fmt::format("{}", fmt::join(each, glue));
}

std::vector<std::size_t> every_place(std::size_t terms) {
    std::vector<std::size_t> places(terms);
    for (std::size_t k = 0; k < terms; ++k) places[k] = k + 1;
    return places;
}

// A read of the name arm's candidates, each row its id, name, path, how many
// terms the name holds and the name's length, in no order.
struct CandidateRead {
    std::string sql;
    bool binds_trigrams = false;
};

// The files holding a term in the name.
CandidateRead named_files(const NameLookup& lookup) {
    const std::vector<std::size_t> all = every_place(lookup.terms);
    std::vector<std::string> reads;
    if (lookup.trigrams) {
        reads.push_back(
            fmt::format("SELECT rowid FROM file_names_fts WHERE file_names_fts MATCH ?{}", lookup.terms + 1));
    }
    if (!lookup.scanned.empty()) {
        reads.push_back(fmt::format("SELECT rowid FROM files INDEXED BY idx_files_filename WHERE {}",
                                    likes("filename", lookup.scanned, " OR ")));
    }
    return {fmt::format("SELECT id, filename, path, {}, length(filename) FROM files WHERE rowid IN ({}) AND ({})",
                        likes("filename", all, " + "), fmt::join(reads, " UNION ALL "), likes("filename", all, " OR ")),
            lookup.trigrams.has_value()};
}

// Every file holding a term in the name or the path, each path read: for a
// term with "/", which may span the folder and the name.
CandidateRead every_file(const NameLookup& lookup) {
    const std::vector<std::size_t> all = every_place(lookup.terms);
    return {fmt::format("SELECT id, filename, path, {}, length(filename) FROM files WHERE {} OR {}",
                        likes("filename", all, " + "), likes("filename", all, " OR "), likes("path", all, " OR ")),
            false};
}

// The files holding a term in the path only: by the folders that may hold
// one, as a term without "/" in the path is in the name or the folder. The
// joins keep their order (CROSS JOIN), so a folder's files are read by the
// folder index.
CandidateRead files_in_folders(const NameLookup& lookup) {
    const std::vector<std::size_t> all = every_place(lookup.terms);
    const std::string only_in_path =
        fmt::format("NOT ({}) AND ({})", likes("filename", all, " OR "), likes("path", all, " OR "));
    std::vector<std::string> reads;
    if (lookup.trigrams) {
        reads.push_back(fmt::format(
            "SELECT files.rowid FROM folder_names_fts CROSS JOIN file_folders ON file_folders.rowid = "
            "folder_names_fts.rowid CROSS JOIN files ON {} = file_folders.folder WHERE folder_names_fts MATCH ?{}",
            db::text_index::file_folder, lookup.terms + 1));
    }
    if (!lookup.scanned.empty()) {
        reads.push_back(
            fmt::format("SELECT files.rowid FROM file_folders CROSS JOIN files ON {} = file_folders.folder WHERE {}",
                        db::text_index::file_folder, likes("file_folders.folder", lookup.scanned, " OR ")));
    }
    return {fmt::format("SELECT id, filename, path, 0, length(filename) FROM files WHERE rowid IN ({}) AND {}",
                        fmt::join(reads, " UNION ALL "), only_in_path),
            lookup.trigrams.has_value()};
}

// A candidate with the keys the name arm orders by: more terms in the name
// first, then shorter names (in characters, as SQLite counts them), then id.
struct KeyedCandidate {
    std::int64_t in_name = 0;
    std::int64_t name_length = 0;
    NameCandidate candidate;
};

bool goes_before(const KeyedCandidate& a, const KeyedCandidate& b) {
    if (a.in_name != b.in_name) return a.in_name > b.in_name;
    if (a.name_length != b.name_length) return a.name_length < b.name_length;
    return a.candidate.file_id < b.candidate.file_id;  // bytes, as SQLite's BINARY
}

// The best `limit` rows of `read`, best first. Ordered here rather than by
// ORDER BY: SQLite's sorter copied every row's name and path into a B-tree,
// as long as finding the rows. At most twice `limit` rows are held at once.
base::Result<std::vector<KeyedCandidate>> best_candidates(Connection& connection, const CandidateRead& read,
                                                          std::span<const std::string> terms,
                                                          const std::optional<std::string>& trigrams,
                                                          std::size_t limit) {
    auto statement = connection.prepare_cached(read.sql);
    if (!statement) return base::failed(statement);
    for (std::size_t k = 0; k < terms.size(); ++k) {
        if (auto bound = statement->bind(static_cast<int>(k + 1), escape_like(terms[k])); !bound) {
            return base::failed(bound);
        }
    }
    if (read.binds_trigrams) {
        if (auto bound = statement->bind(static_cast<int>(terms.size() + 1), *trigrams); !bound) {
            return base::failed(bound);
        }
    }
    std::vector<KeyedCandidate> kept;
    const auto cut = [&] {
        std::ranges::nth_element(kept, kept.begin() + static_cast<std::ptrdiff_t>(limit), goes_before);
        kept.resize(limit);
    };
    auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
        auto columns = row.row<std::string, std::string, std::string, std::int64_t, std::int64_t>();
        if (!columns) return base::failed(columns);
        auto& [id, filename, path, in_name, name_length] = *columns;
        kept.push_back({in_name, name_length, {std::move(id), std::move(filename), std::move(path)}});
        if (kept.size() > limit && kept.size() - limit >= limit) cut();
        return {};
    });
    if (!walked) return base::failed(walked);
    if (kept.size() > limit) cut();
    std::ranges::sort(kept, goes_before);
    return kept;
}

// The text rows of the files that have a text, in no set order: each file's
// id and its text's rowid and form, as text_heads reads them.
struct StoredTexts {
    std::vector<std::string> ids;
    std::vector<std::optional<std::pair<std::int64_t, bool>>> rows;
};

base::Result<StoredTexts> stored_texts_of(Connection& connection, std::span<const std::string> file_ids) {
    auto statement = connection.prepare_cached(
        "SELECT file_id, rowid, typeof(full_text) = 'blob' FROM file_content WHERE file_id IN "
        "(SELECT value FROM json_each(?1)) AND typeof(full_text) IN ('text', 'blob')");
    if (!statement) return base::failed(statement);
    if (auto bound = statement->bind_all(id_array(file_ids)); !bound) return base::failed(bound);
    StoredTexts texts;
    auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
        auto columns = row.row<std::string, std::int64_t, bool>();
        if (!columns) return base::failed(columns);
        auto& [id, rowid, packed] = *columns;
        texts.ids.push_back(std::move(id));
        texts.rows.emplace_back(std::pair(rowid, packed));
        return {};
    });
    if (!walked) return base::failed(walked);
    return texts;
}

}  // namespace

std::optional<std::string> name_trigram_query(std::span<const std::string> terms) {
    std::vector<std::string> lookups;
    for (const auto& term : terms) {
        // Only a word without "/" is always inside the name or the folder;
        // one with it may span both, so it is looked for in every path.
        if (term.find('/') != std::string::npos) return std::nullopt;
        auto trigrams = term_trigrams(term);
        if (!trigrams) return std::nullopt;
        lookups.push_back(std::move(*trigrams));
    }
    if (lookups.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(lookups, " OR "));
}

std::string escape_like(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

FilterClause build_filter_clause(const SearchFilters& filters) {
    std::vector<std::string> conditions;
    std::vector<SqlValue> values;
    constexpr std::string_view path_like = "LOWER(COALESCE(f.path,f.uri,'')) LIKE ? ESCAPE '\\'";
    if (filters.extensions && filters.extensions->empty()) {
        conditions.emplace_back("(0)");  // asked for no kind: nothing passes
    } else if (filters.extensions) {
        std::vector<std::string> kinds;
        for (const auto& kind : *filters.extensions) {
            kinds.emplace_back(path_like);
            values.emplace_back("%." + escape_like(velk_text::lower_text(kind)));
        }
        conditions.push_back(fmt::format("({})", fmt::join(kinds, " OR ")));
    }
    const std::pair<const std::optional<std::int64_t>&, std::string_view> bounds[] = {
        {filters.min_size, "f.size_bytes >= ?"},      {filters.max_size, "f.size_bytes <= ?"},
        {filters.min_modified, "f.modified_at >= ?"}, {filters.max_modified, "f.modified_at <= ?"},
        {filters.min_created, "f.created_at >= ?"},   {filters.max_created, "f.created_at <= ?"},
    };
    for (const auto& [bound, condition] : bounds) {
        if (!bound) continue;
        conditions.emplace_back(condition);
        values.emplace_back(*bound);
    }
    if (filters.path_contains) {
        conditions.emplace_back(path_like);
        values.emplace_back("%" + escape_like(velk_text::lower_text(*filters.path_contains)) + "%");
    }
    if (conditions.empty()) return {};
    return {fmt::format(" AND {}", fmt::join(conditions, " AND ")), std::move(values)};
}

SearchStore::SearchStore(base::sqlite::AsyncConnection connection, base::sqlite::AsyncConnection text_connection,
                         Catalogues catalogues)
    : connection_(std::move(connection)),
      text_connection_(std::move(text_connection)),
      catalogues_(std::move(catalogues)),
      unpackers_(std::make_shared<std::vector<db::stored_text::HeadUnpacker>>()),
      detail_unpackers_(std::make_shared<std::vector<db::stored_text::HeadUnpacker>>()) {}

base::Result<SearchStore> SearchStore::open(const std::filesystem::path& path, Catalogues catalogues) {
    auto connection = open_search_connection(path);
    if (!connection) return base::failed(connection);
    auto text_connection = open_search_connection(path);
    if (!text_connection) return base::failed(text_connection);
    return SearchStore(std::move(*connection), std::move(*text_connection), std::move(catalogues));
}

template <class F>
auto SearchStore::run(std::string_view prefix, F&& job) {
    return prefixed(prefix, connection_.call_wait(std::forward<F>(job)));
}

template <class F>
auto SearchStore::run_text(std::string_view prefix, F&& job) {
    return prefixed(prefix, text_connection_.call_wait(std::forward<F>(job)));
}

base::Result<std::vector<FtsRow>> SearchStore::search_fts(std::string_view match_expression, std::uint64_t limit) {
    const std::string expression(match_expression);
    return search_fts_in_turn(std::span(&expression, 1), limit);
}

base::Result<std::vector<FtsRow>> SearchStore::search_fts_in_turn(std::span<const std::string> match_expressions,
                                                                  std::uint64_t limit,
                                                                  std::span<const std::string> phrases,
                                                                  std::span<const std::size_t> words_of,
                                                                  const NearGroup& near) {
    return run_text("FTS search error: ", [&](Connection& connection) -> base::Result<std::vector<FtsRow>> {
        // One snapshot: each row found stays readable for its head.
        auto snapshot = connection.begin_deferred();
        if (!snapshot) return base::failed(snapshot);
        // The version is read first: its read opens the snapshot, so the
        // rows kept are this snapshot's.
        if (auto fresh = emptied_if_changed(connection, *heads_); !fresh) return base::failed(fresh);
        const bool one_pass = match_expressions.size() == 2 && !phrases.empty() && words_of.size() == phrases.size() &&
                              phrases.size() <= rank::most_found && limit > 0;
        // Phrases not counted yet are counted by the OR's own pass.
        std::optional<std::vector<Scored>> or_scored;
        if (one_pass) {
            if (auto fresh = refreshed(connection, *frequencies_); !fresh) return base::failed(fresh);
            if (!std::ranges::all_of(phrases,
                                     [&](const std::string& p) { return frequencies_->per_term.contains(p); })) {
                auto self = self_counted_rows(connection, match_expressions[1], phrases.size(), near);
                if (!self) return base::failed(self);
                if (*self) {
                    for (std::size_t i = 0; i < phrases.size(); ++i)
                        keep_count(*frequencies_, phrases[i], (*self)->counts[i]);
                    or_scored = std::move((*self)->scored);
                }
            }
        }
        std::optional<DocumentFrequencies> counts;
        if (!phrases.empty()) {
            auto counted_now = counted(connection, *frequencies_, phrases);
            if (!counted_now) return base::failed(counted_now);
            counts = std::move(*counted_now);
        }
        std::vector<FtsRow> rows;
        std::vector<std::optional<std::pair<std::int64_t, bool>>> text_rowids;
        std::unordered_set<std::int64_t> seen;  // text rows, a file's each
        // Each expression's best `limit` rows, less those an earlier one gave.
        const auto keep = [&](std::int64_t rowid, std::string id, double score,
                              std::optional<std::pair<std::int64_t, bool>> text, std::optional<std::int64_t> found,
                              bool near_told) {
            if (rows.size() >= limit || !seen.insert(rowid).second) return;
            std::optional<bool> stands_near;
            if (found && near_told && near.phrases.size() >= 2) stands_near = (*found >> rank::near_bit & 1) != 0;
            if (found) *found &= (std::int64_t{1} << rank::near_bit) - 1;
            rows.push_back({std::move(id), score, std::nullopt, rows.size() + 1, found, stands_near});
            text_rowids.push_back(text);
        };
        const auto keep_best = [&](std::vector<Scored> scored, bool found) -> base::Result<void> {
            const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(limit, scored.size()));
            auto best = best_rows(connection, std::move(scored), most, *heads_);
            if (!best) return base::failed(best);
            for (auto& [score, row] : *best) {
                keep(score.rowid, std::move(row.file_id), score.rank, row.text,
                     found ? std::optional(score.found) : std::nullopt, score.near_told);
            }
            return {};
        };
        // The AND's rows are the OR's rows that hold a phrase of every word,
        // with the same scores: one pass over the OR's rows gives both.
        if (counts && one_pass) {
            // Where the rows holding every word may fill the page by
            // themselves, the AND is read first: the rows holding only some
            // words would all fall past the page, and are then never scored.
            if (!or_scored && every_word_may_fill(*counts, words_of, limit)) {
                // Only the page's rows are kept: the others need not tell
                // whether their words stand near.
                auto scored = scored_rows(connection, match_expressions[0], counts->per_term, true, near, limit);
                if (!scored) return base::failed(scored);
                if (*scored && (*scored)->size() >= limit) {
                    if (auto kept = keep_best(std::move(**scored), true); !kept) return base::failed(kept);
                }
            }
            auto scored = or_scored ? base::Result<std::optional<std::vector<Scored>>>(std::move(or_scored))
                          : rows.size() < limit
                              ? scored_rows(connection, match_expressions[1], counts->per_term, true, near)
                              : base::Result<std::optional<std::vector<Scored>>>(std::vector<Scored>{});
            if (!scored) return base::failed(scored);
            if (*scored) {
                std::vector<std::int64_t> word_bits;
                for (std::size_t i = 0; i < words_of.size(); ++i) {
                    if (words_of[i] >= word_bits.size()) word_bits.resize(words_of[i] + 1, 0);
                    word_bits[words_of[i]] |= std::int64_t{1} << i;
                }
                std::vector<Scored> every_word;
                for (const auto& row : **scored) {
                    if (std::ranges::all_of(word_bits, [&](std::int64_t bits) { return (row.found & bits) != 0; }))
                        every_word.push_back(row);
                }
                if (auto kept = keep_best(std::move(every_word), true); !kept) return base::failed(kept);
                if (rows.size() < limit) {
                    if (auto kept = keep_best(std::move(**scored), true); !kept) return base::failed(kept);
                }
                match_expressions = {};  // both are read
            }
        }
        for (const auto& expression : match_expressions) {
            if (rows.size() >= limit) break;
            if (counts) {
                // With the words named, the phrases each row holds come with
                // its score: the caller need not look them up file by file.
                bool found =
                    !words_of.empty() && words_of.size() == phrases.size() && phrases.size() <= rank::most_found;
                auto scored = scored_rows(connection, expression, counts->per_term, found);
                if (scored && !*scored) {
                    found = false;  // its phrases are not the counts' one for one
                    scored = scored_rows(connection, expression, counts->per_term, false);
                }
                if (!scored) return base::failed(scored);
                if (auto kept = keep_best(std::move(**scored), found); !kept) return base::failed(kept);
                continue;
            }
            auto statement = connection.prepare_cached(fts_rows_sql);
            if (!statement) return base::failed(statement);
            if (auto bound = statement->bind_all(expression, sql_limit(limit)); !bound) return base::failed(bound);
            auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
                auto columns = row.row<std::string, double, std::int64_t, std::string>();
                if (!columns) return base::failed(columns);
                auto& [id, rank, rowid, type] = *columns;
                const bool packed = type == "blob";
                keep(rowid, std::move(id), rank,
                     packed || type == "text" ? std::optional(std::pair(rowid, packed)) : std::nullopt, std::nullopt,
                     false);
                return {};
            });
            if (!walked) return base::failed(walked);
        }
        auto heads = early_heads(connection, text_rowids, scan_pool_.get(), *unpackers_, *heads_);
        if (!heads) return base::failed(heads);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].prefix = std::move((*heads)[i]);
        return rows;
    });
}

base::Result<std::vector<std::string>> SearchStore::fts_files(std::string_view match_expression) {
    return run_text("FTS search error: ",
                    [&](Connection& connection) { return matching_files(connection, match_expression); });
}

base::OneshotReceiver<base::Result<std::vector<std::string>>> SearchStore::fts_files_beside(
    std::string match_expression) {
    return connection_.call([expression = std::move(match_expression)](Connection& connection) {
        return prefixed("FTS search error: ", matching_files(connection, expression));
    });
}

base::Result<ById<std::vector<bool>>> SearchStore::terms_held(std::span<const std::string> file_ids,
                                                              std::span<const std::string> terms) {
    ById<std::vector<bool>> held;
    for (const auto& id : file_ids) held.try_emplace(id, terms.size(), false);
    if (file_ids.empty()) return held;
    return run_text("terms held: ", [&](Connection& connection) -> base::Result<ById<std::vector<bool>>> {
        auto version = connection.query_row<std::int64_t>("PRAGMA data_version");
        if (!version) return base::failed(version);
        const FrequencyCache& cache = *frequencies_;
        const bool counts_hold = version->value_or(0) == cache.data_version;
        // Reading a term's whole list costs a step per file holding it; a look-up
        // costs a seek per asked file in every index segment, some hundred steps.
        const auto stream_most = static_cast<std::int64_t>(file_ids.size()) * 64;

        // The lists go as one JSON array each, so both statements stay
        // prepared whatever the number of files.
        std::unordered_map<std::int64_t, std::vector<bool>*> by_rowid;
        auto mapping = connection.prepare_cached(
            "SELECT file_id, rowid FROM file_content WHERE file_id IN (SELECT value FROM json_each(?1))");
        if (!mapping) return base::failed(mapping);
        if (auto bound = mapping->bind_all(id_array(file_ids)); !bound) return base::failed(bound);
        auto mapped = mapping->for_each_row([&](const Statement& row) -> base::Result<void> {
            auto columns = row.row<std::string, std::int64_t>();
            if (!columns) return base::failed(columns);
            by_rowid.emplace(std::get<1>(*columns), &held.at(std::get<0>(*columns)));
            return {};
        });
        if (!mapped) return base::failed(mapped);
        if (by_rowid.empty()) return std::move(held);

        auto whole = connection.prepare_cached("SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH ?1");
        if (!whole) return base::failed(whole);
        // The ids pick the index rows by rowid, so a common term is tested
        // against those files only instead of reading every file that holds it.
        auto looked_up = connection.prepare_cached(
            "SELECT rowid FROM file_content_fts WHERE file_content_fts MATCH ?1 "
            "AND rowid IN (SELECT value FROM json_each(?2))");
        if (!looked_up) return base::failed(looked_up);
        nlohmann::json rowids = nlohmann::json::array();
        for (const auto& entry : by_rowid) rowids.push_back(entry.first);
        if (auto bound = looked_up->bind(2, rowids.dump()); !bound) return base::failed(bound);
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const auto count = cache.per_term.find(terms[t]);
            const bool few = counts_hold && count != cache.per_term.end() && count->second <= stream_most;
            Statement& statement = few ? *whole : *looked_up;
            statement.reset();
            if (auto bound = statement.bind(1, terms[t]); !bound) return base::failed(bound);
            auto walked = statement.for_each_row([&](const Statement& row) -> base::Result<void> {
                auto rowid = row.get<std::int64_t>(0);
                if (!rowid) return base::failed(rowid);
                if (const auto found = by_rowid.find(*rowid); found != by_rowid.end()) (*found->second)[t] = true;
                return {};
            });
            if (!walked) return base::failed(walked);
        }
        return std::move(held);
    });
}

base::Result<DocumentFrequencies> SearchStore::document_frequencies(std::span<const std::string> terms) {
    return run_text("", [&](Connection& connection) { return counted(connection, *frequencies_, terms); });
}

base::Result<std::size_t> SearchStore::frequencies_held() {
    return run_text("", [&](Connection&) -> base::Result<std::size_t> { return frequencies_->per_term.size(); });
}

base::Result<std::size_t> SearchStore::heads_held() {
    return run_text("", [&](Connection&) -> base::Result<std::size_t> { return heads_->by_rowid.size(); });
}

base::Result<std::vector<NameCandidate>> SearchStore::search_filename_candidates(std::span<const std::string> terms,
                                                                                 std::uint64_t limit) {
    // Candidates holding more terms in the name come first, so a file named
    // by the question is not lost behind words common in paths. Every file
    // with a term in its name goes before every file with terms only in its
    // path, so the folders are read only when the names leave room.
    if (terms.empty()) return std::vector<NameCandidate>{};
    const NameLookup lookup = name_lookup(terms);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
    return run("filename search error: ", [&](Connection& connection) -> base::Result<std::vector<NameCandidate>> {
        // One snapshot for both reads.
        auto snapshot = connection.begin_deferred();
        if (!snapshot) return base::failed(snapshot);
        auto named = best_candidates(connection, lookup.spans_folders ? every_file(lookup) : named_files(lookup), terms,
                                     lookup.trigrams, wanted);
        if (!named) return base::failed(named);
        if (!lookup.spans_folders && named->size() < wanted) {
            auto in_folders =
                best_candidates(connection, files_in_folders(lookup), terms, lookup.trigrams, wanted - named->size());
            if (!in_folders) return base::failed(in_folders);
            std::ranges::move(*in_folders, std::back_inserter(*named));
        }
        std::vector<NameCandidate> candidates;
        candidates.reserve(named->size());
        for (auto& keyed : *named) candidates.push_back(std::move(keyed.candidate));
        return candidates;
    });
}

base::Result<std::vector<std::string>> SearchStore::search_when(std::span<const TimeWindow> windows,
                                                                std::int64_t limit) {
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    return run("when search error: ", [&](Connection& connection) -> base::Result<std::vector<std::string>> {
        auto statement = connection.prepare(when_sql);
        if (!statement) return base::failed(statement);
        std::unordered_set<std::string> seen;
        std::vector<std::string> found;
        for (const auto& [start, end] : windows) {
            if (auto bound = statement->bind_all(start, end, static_cast<std::int64_t>(wanted)); !bound) {
                return base::failed(bound);
            }
            auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
                auto id = row.get<std::string>(0);
                if (!id) return base::failed(id);
                if (seen.insert(*id).second) found.push_back(std::move(*id));
                return {};
            });
            if (!walked) return base::failed(walked);
        }
        if (found.size() > wanted) found.resize(wanted);
        return found;
    });
}

base::Result<std::vector<WeightedRow>> SearchStore::search_places(std::string_view question, std::uint64_t limit) {
    const std::string asked = velk_text::lower_text(question);
    return run("Place search error: ", [&](Connection& connection) -> base::Result<std::vector<WeightedRow>> {
        PlaceCache& kept = *places_;
        if (auto fresh = emptied_if_changed(connection, kept); !fresh) return base::failed(fresh);
        if (!kept.listed) {
            // "IS NOT NULL" lets the partial index on (key, value_text) answer,
            // where the table would be read whole.
            auto listed = connection.for_each(
                "SELECT DISTINCT key, value_text FROM file_fields WHERE key IN ('city', 'state', 'country') "
                "AND value_text IS NOT NULL AND trim(value_text) != ''",
                [&](const Statement& row) {
                    auto place = row.row<std::string, std::string>();
                    if (!place) return;
                    auto& [key, value] = *place;
                    std::string lowered = velk_text::lower_text(value);
                    kept.places.push_back({std::move(key), std::move(value), std::move(lowered)});
                });
            if (!listed) {
                kept.places.clear();
                return base::failed(listed);
            }
            kept.listed = true;
        }
        std::unordered_map<std::string, double> weights;
        for (const auto& [key, value, lowered] : kept.places) {
            if (!ranking::names_place(asked, lowered)) continue;
            const double weight = place_weight(key);
            auto walked = connection.for_each(
                "SELECT file_id FROM file_fields WHERE key = ?1 AND value_text = ?2",
                [&](const Statement& row) -> base::Result<void> {
                    auto id = row.get<std::string>(0);
                    if (!id) return base::failed(id);
                    auto [held, added] = weights.try_emplace(std::move(*id), weight);
                    if (!added) held->second = std::max(held->second, weight);
                    return {};
                },
                key, value);
            if (!walked) return base::failed(walked);
        }
        return ranked_places(weights, limit);
    });
}

base::Result<std::vector<WeightedRow>> SearchStore::search_kind_tags(std::span<const std::string> tag_names,
                                                                     std::uint64_t limit) {
    const std::string sql = fmt::format(
        "SELECT ft.file_id, COALESCE(MAX(CASE ft.source WHEN 'user' THEN 1.0 ELSE ft.confidence END), 0.0) AS conf "
        "FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id WHERE td.name IN ({}) "
        "GROUP BY ft.file_id ORDER BY conf DESC, ft.file_id LIMIT {}",
        base::sqlite::placeholders(tag_names.size(), 1), sql_limit(limit));
    return run("kind tag search error: ", [&](Connection& connection) -> base::Result<std::vector<WeightedRow>> {
        auto statement = connection.prepare(sql);
        if (!statement) return base::failed(statement);
        if (auto bound = bind_texts(*statement, 1, tag_names); !bound) return base::failed(bound);
        std::vector<WeightedRow> rows;
        auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
            auto columns = row.row<std::string, double>();
            if (!columns) return base::failed(columns);
            rows.push_back({std::move(std::get<0>(*columns)), std::get<1>(*columns), rows.size() + 1});
            return {};
        });
        if (!walked) return base::failed(walked);
        return rows;
    });
}

base::Result<std::vector<LabelTagRow>> SearchStore::search_label_tags(std::span<const std::string> tag_names) {
    const std::string sql = fmt::format(
        "SELECT ft.file_id, td.name, COALESCE(ft.confidence, 0.0) FROM file_tags ft "
        "JOIN tag_defs td ON td.id = ft.tag_id WHERE ft.source = 'system' AND td.name IN ({})",
        base::sqlite::placeholders(tag_names.size(), 1));
    return run("", [&](Connection& connection) -> base::Result<std::vector<LabelTagRow>> {
        auto statement = connection.prepare(sql);
        if (!statement) return base::failed(statement);
        if (auto bound = bind_texts(*statement, 1, tag_names); !bound) return base::failed(bound);
        std::vector<LabelTagRow> rows;
        auto walked = statement->for_each_row([&](const Statement& row) -> base::Result<void> {
            auto columns = row.row<std::string, std::string, double>();
            if (!columns) return base::failed(columns);
            auto& [id, tag, confidence] = *columns;
            rows.push_back({std::move(id), std::move(tag), confidence});
            return {};
        });
        if (!walked) return base::failed(walked);
        return rows;
    });
}

base::Result<ById<std::string>> SearchStore::full_texts(std::span<const std::string> file_ids, std::size_t length) {
    if (file_ids.empty()) return ById<std::string>{};
    return run("full texts: ", [&](Connection& connection) -> base::Result<ById<std::string>> {
        // One snapshot: each row found stays readable for its head.
        auto snapshot = connection.begin_deferred();
        if (!snapshot) return base::failed(snapshot);
        auto stored = stored_texts_of(connection, file_ids);
        if (!stored) return base::failed(stored);
        // Long texts are read for snippets: their unpacking is most of it.
        auto heads = text_heads(connection, stored->rows, length, scan_pool_.get(), *detail_unpackers_);
        if (!heads) return base::failed(heads);
        ById<std::string> texts;
        for (std::size_t i = 0; i < stored->ids.size(); ++i)
            texts.insert_or_assign(std::move(stored->ids[i]), std::move(*(*heads)[i]));
        return texts;
    });
}

base::Result<void> SearchStore::use_text_heads(std::span<const std::string> file_ids, std::size_t first_chars,
                                               std::size_t chars, const HeadUse& use) {
    if (file_ids.empty()) return {};
    return run("text heads: ", [&](Connection& connection) -> base::Result<void> {
        auto snapshot = connection.begin_deferred();
        if (!snapshot) return base::failed(snapshot);
        auto stored = stored_texts_of(connection, file_ids);
        if (!stored) return base::failed(stored);
        std::unordered_map<std::string_view, std::size_t> place;
        for (std::size_t i = 0; i < file_ids.size(); ++i) place.try_emplace(file_ids[i], i);
        const auto asked_at = [&](std::size_t at) { return place.at(stored->ids[at]); };
        const bool one_length = first_chars >= chars;
        std::vector<char> open(stored->rows.size(), 0);  // a char each: set from several threads
        auto first = text_heads(connection, stored->rows, one_length ? chars : first_chars, scan_pool_.get(),
                                *detail_unpackers_, [&](std::size_t at, const std::string& head) {
                                    const bool decided = use(asked_at(at), head, one_length);
                                    open[at] = !decided && !one_length;
                                });
        if (!first) return base::failed(first);
        std::vector<std::optional<std::pair<std::int64_t, bool>>> longer(stored->rows.size());
        for (std::size_t i = 0; i < longer.size(); ++i) {
            if (open[i]) longer[i] = stored->rows[i];
        }
        if (std::ranges::none_of(open, std::identity{})) return {};
        auto second = text_heads(connection, longer, chars, scan_pool_.get(), *detail_unpackers_,
                                 [&](std::size_t at, const std::string& head) { use(asked_at(at), head, true); });
        if (!second) return base::failed(second);
        return {};
    });
}

base::Result<std::optional<std::string>> SearchStore::passage_text(std::string_view file_id, std::size_t start,
                                                                   std::size_t end, std::size_t most) {
    auto stored = run("Passage text error: ", [&](Connection& connection) {
        return db::stored_text::query_text(connection, "SELECT full_text FROM file_content WHERE file_id = ?1 LIMIT 1",
                                           file_id);
    });
    if (!stored) return base::failed(stored);
    if (!*stored) return std::optional<std::string>();
    const std::u32string chars = velk_text::to_chars(utils::normalize_ws(**stored));
    const std::size_t from = std::min(start, chars.size());
    const std::size_t to = std::clamp(end, from, chars.size());
    std::u32string passage = chars.substr(from, to - from);
    if (passage.size() > most) {
        passage.resize(most);
        passage += U'\u2026';
    }
    return std::optional<std::string>(velk_text::to_utf8(passage));
}

base::Result<ById<std::string>> SearchStore::get_summary_snippets(std::span<const std::string> file_ids) {
    if (file_ids.empty()) return ById<std::string>{};
    return run("Summary snippets error: ", [&](Connection& connection) {
        return read_by_ids<std::string>(
            connection, "SELECT file_id, preview_text FROM file_content WHERE file_id IN ",
            " AND COALESCE(preview_text, '') <> ''", file_ids, {},
            [](const Statement& row) -> base::Result<std::pair<std::string, std::string>> {
                auto columns = row.row<std::string, std::string>();
                if (!columns) return base::failed(columns);
                return std::pair{std::move(std::get<0>(*columns)), std::move(std::get<1>(*columns))};
            });
    });
}

base::Result<HitDetails> SearchStore::hit_details(std::span<const std::string> file_ids, const SearchFilters& filters) {
    if (file_ids.empty()) return HitDetails{};
    return run("", [&](Connection& connection) { return details_of(connection, file_ids, filters); });
}

base::Result<std::uint64_t> SearchStore::warm_vectors(const std::filesystem::path& database,
                                                      std::span<const SlotWarmer> slots) {
    auto connection = db::open_sync_ro(database);
    if (!connection) return base::failed(connection);
    std::uint64_t loaded = 0;
    for (const auto& warm : slots) {
        auto count = warm(*connection);
        if (!count) return base::failed(count);
        loaded += *count;
    }
    return loaded;
}

base::Result<Asked> SearchStore::ask(const CatalogueRead& catalogue, std::string_view prefix,
                                     std::span<const float> question_vector) {
    // Without a catalogue nothing is asked for, as with an empty vector.
    if (!catalogue || question_vector.empty()) return Asked{};
    return run(prefix, [&](Connection& connection) {
        return catalogue(connection, vector_index::text_model, question_vector);
    });
}

base::Result<Asked> SearchStore::kinds_asked(std::span<const float> question_vector) {
    return ask(catalogues_.kinds, "kinds asked error: ", question_vector);
}

base::Result<Asked> SearchStore::labels_asked(std::span<const float> question_vector) {
    return ask(catalogues_.labels, "labels asked error: ", question_vector);
}

base::Result<std::vector<NearRow>> SearchStore::held(std::span<const float> question_vector, vector_index::Slot& slot,
                                                     std::string_view label, std::string_view model,
                                                     std::uint64_t limit) {
    const auto source = vector_index::Source::whole_file(model);
    return run(fmt::format("{} error: ", label), [&](Connection& connection) -> base::Result<std::vector<NearRow>> {
        auto hits = vector_index::nearest(connection, slot, source, question_vector, limit, scan_pool_.get());
        if (!hits) return base::failed(hits);
        std::vector<NearRow> rows;
        rows.reserve(hits->size());
        for (auto& hit : *hits) rows.push_back({std::move(hit.file_id), hit.distance, hit.position});
        return rows;
    });
}

base::Result<std::vector<NearRow>> SearchStore::search_vector(std::span<const float> question_vector,
                                                              std::string_view model, std::string_view label,
                                                              std::uint64_t limit) {
    if (model == vector_index::text_model) return held(question_vector, *slots_.meaning, label, model, limit);
    if (model == vector_index::image_model) return held(question_vector, *slots_.picture, label, model, limit);
    return base::fail(base::ErrorKind::invalid_input,
                      fmt::format("{} error: no vector index for the model {}", label, model));
}

base::Result<std::vector<vector_index::Hit>> SearchStore::search_passages(std::span<const float> question_vector,
                                                                          std::uint64_t limit) {
    return run("Passage search error: ", [&](Connection& connection) {
        return vector_index::nearest(connection, *slots_.passages, vector_index::Source::passages(), question_vector,
                                     limit, scan_pool_.get());
    });
}

std::vector<SlotWarmer> SearchStore::slot_warmers() const {
    const auto warmer = [](std::shared_ptr<vector_index::Slot> slot, vector_index::Source source) -> SlotWarmer {
        return [slot = std::move(slot),
                source = std::move(source)](Connection& connection) -> base::Result<std::uint64_t> {
            auto loaded = vector_index::warm(connection, *slot, source);
            if (!loaded) return base::failed(loaded);
            return *loaded;
        };
    };
    return {warmer(slots_.passages, vector_index::Source::passages()),
            warmer(slots_.meaning, vector_index::Source::whole_file(vector_index::text_model)),
            warmer(slots_.picture, vector_index::Source::whole_file(vector_index::image_model))};
}

}  // namespace korvex::search::store

#include "korvex/db/stored_text.hpp"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "korvex/db/content_store.hpp"
#include "korvex/db/text_index.hpp"
#include "velk_testing/engine_rows.hpp"
#include "velk_testing/peak_memory.hpp"

namespace {

namespace stored = korvex::db::stored_text;
using korvex_testing::ok;

// Words of a manual page, as the bulk of what people keep reads.
std::string prose(std::size_t bytes) {
    static const std::vector<std::string> words = {"the",    "option",  "sets",   "compression", "level",  "of",
                                                   "each",   "file",    "when",   "written",     "signal", "handler",
                                                   "socket", "timeout", "kernel", "module",      "\n"};
    std::mt19937 next(7);
    std::string text;
    while (text.size() < bytes) text += words[next() % words.size()] + " ";
    text.resize(bytes);
    return text;
}

// Bytes no compressor shrinks.
std::string noise(std::size_t bytes) {
    std::mt19937 next(11);
    std::string text(bytes, '\0');
    for (auto& c : text) c = static_cast<char>(next());
    return text;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

struct Case {
    std::string name;
    std::string text;
    bool compressed;  // the form it is stored in
};

std::vector<Case> texts() {
    return {
        {"empty", "", false},
        {"short", "a short note", false},
        {"just below the threshold", std::string(stored::packed_from - 1, 'x'), false},
        {"at the threshold", std::string(stored::packed_from, 'x'), true},
        {"blank of every white space", repeated(" \t\n\u00a0\u2003\u3000", 100), false},
        {"prose", prose(50'000), true},
        {"huge", prose(8u << 20), true},
        {"Unicode", repeated("\u6587\u5b57 caf\u00e9 \U0001F600 na\u0308ive \u05e9\u05dc\u05d5\u05dd ", 400), true},
        {"binary-looking", repeated(std::string("\x01\x02\xff\xfe\x7f\x00 ", 8), 200), true},
        {"starting with the form byte", "\x01" + prose(2'000), true},
        {"noise", noise(4'000), false},
        {"mostly noise, still shorter packed", noise(60'000) + repeated("abcdefgh", 4'000), true},
    };
}

TEST(StoredTextTest, TextsComeBackAsTheyWereInTheFormTheirSizeCallsFor) {
    for (const auto& c : texts()) {
        const stored::Packed packed = stored::pack(c.text);
        EXPECT_EQ(packed.compressed(), c.compressed) << c.name;
        EXPECT_EQ(packed.text().has_value(), !c.compressed) << c.name;
        EXPECT_EQ(packed.blob().has_value(), c.compressed) << c.name;
        if (c.compressed) {
            EXPECT_LT(packed.stored_bytes(), c.text.size()) << c.name;
            EXPECT_TRUE(ok(stored::unpack(*packed.blob())) == c.text) << c.name;
        } else {
            EXPECT_TRUE(*packed.text() == c.text) << c.name;
        }
    }
}

// Packing a long text costs about its frame (a fifth of it here), not the
// text's size again.
TEST(StoredTextTest, PackingALongTextHoldsLittleMoreThanItsFrame) {
    const std::string text = prose(std::size_t{32} << 20);
    ASSERT_TRUE(velk_testing::reset_peak_memory());
    const std::uint64_t before = velk_testing::peak_memory_kib();
    const stored::Packed packed = stored::pack(text);
    const std::uint64_t grown = (velk_testing::peak_memory_kib() - before) * 1024;
    ASSERT_TRUE(packed.compressed());
    EXPECT_LT(grown, text.size() * 3 / 4);
    EXPECT_TRUE(ok(stored::unpack(*packed.blob())) == text);
}

TEST(StoredTextTest, ABlobOfAnotherFormIsRefused) {
    const stored::Packed packed = stored::pack(prose(1'000));
    ASSERT_TRUE(packed.blob());
    const std::string bytes(reinterpret_cast<const char*>(packed.blob()->data()), packed.blob()->size());
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"empty", ""},
        {"no frame", "plain bytes that are no frame"},
        {"another form byte", "\x02" + bytes.substr(1)},
        {"cut in half", bytes.substr(0, bytes.size() / 2)},
        {"the form byte alone", bytes.substr(0, 1)},
    };
    for (const auto& [name, blob] : refused) EXPECT_FALSE(stored::unpack(std::as_bytes(std::span(blob)))) << name;
}

class StoredTextRowsTest : public ::testing::Test, protected korvex_testing::EngineRows {
protected:
    // As the extractor writes a text: the row and then its full-text entry.
    void write(const std::string& id, const std::string& text) {
        file(id);
        ok(korvex::db::content_store::write_text(db, id, korvex::db::content_store::storable_marked(text), "txt_read",
                                                 100));
        ok(korvex::db::text_index::index_file(db, id));
    }
    std::string type_of(const std::string& id) {
        return ok(db.query_row<std::string>("SELECT typeof(full_text) FROM file_content WHERE file_id = ?1", id))
            .value();
    }
    std::optional<std::string> read_back(const std::string& id) {
        return ok(stored::query_text(db, "SELECT full_text FROM file_content WHERE file_id = ?1", id));
    }
    std::vector<std::string> matching(const std::string& expression) {
        return ok(db.query_all<std::string>(
            "SELECT fc.file_id FROM file_content_fts JOIN file_content fc ON fc.rowid = file_content_fts.rowid "
            "WHERE file_content_fts MATCH ?1 ORDER BY fc.file_id",
            expression));
    }
    std::int64_t blank_rows() {
        // The condition word for word as the blank-text index spells it.
        return ok(db.query_row<std::int64_t>(
                      "SELECT COUNT(*) FROM file_content INDEXED BY idx_content_blank WHERE TRIM(COALESCE(full_text, "
                      "''), char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, "
                      "8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) = ''"))
            .value();
    }
    std::int64_t stored_bytes() {
        return ok(db.query_row<std::int64_t>("SELECT COALESCE(SUM(octet_length(full_text)), 0) FROM file_content"))
            .value();
    }
};

TEST_F(StoredTextRowsTest, WrittenTextsReadBackWholeAndAreFoundByTheirWords) {
    std::int64_t blank = 0;
    for (const auto& c : texts()) {
        const std::string storable = korvex::db::content_store::storable_marked(c.text).text;
        write(c.name, c.text);
        // Storing repairs and drops bytes, which changes what compresses.
        EXPECT_EQ(type_of(c.name), stored::pack(storable).compressed() ? "blob" : "text") << c.name;
        EXPECT_TRUE(read_back(c.name) == storable) << c.name;
        blank += c.name == "empty" || c.name.starts_with("blank") ? 1 : 0;
    }
    EXPECT_EQ(blank_rows(), blank);
    EXPECT_EQ(matching("\"kernel\" AND \"module\""),
              (std::vector<std::string>{"huge", "prose", "starting with the form byte"}));
    EXPECT_EQ(matching("\"caf\" *"), (std::vector<std::string>{"Unicode"}));
    EXPECT_EQ(matching("\"comp\" *"), (std::vector<std::string>{"huge", "prose", "starting with the form byte"}));
}

TEST_F(StoredTextRowsTest, AHeadIsTheTextsFirstBytesInEitherForm) {
    // Long enough, and hard enough to compress, that a head of the later
    // sizes needs more than the first read of stored bytes.
    const std::string text =
        korvex::db::content_store::storable_marked(prose(200'000) + noise(300'000) + prose(100'000)).text;
    write("packed", text);
    file("plain");
    ok(
        db.execute("INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                   "VALUES ('plain', ?1, 'txt_read', 100)",
                   text));
    ASSERT_EQ(type_of("packed"), "blob");
    const auto rowid = [&](const std::string& id) {
        return ok(db.query_row<std::int64_t>("SELECT rowid FROM file_content WHERE file_id = ?1", id)).value();
    };
    // One reader for every head, as search reads them: each starts afresh.
    stored::HeadReader reader(db);
    for (const std::size_t most :
         {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{16u << 10}, std::size_t{100'000},
          std::size_t{250'000}, std::size_t{599'999}, text.size(), text.size() + 1, std::size_t{10u << 20}, SIZE_MAX}) {
        // Compared, not printed: a failure would print megabytes.
        const std::string expected = text.substr(0, most);
        EXPECT_TRUE(ok(reader.head(rowid("packed"), true, most)) == expected) << most;
        EXPECT_TRUE(ok(reader.head(rowid("plain"), false, most)) == expected) << most;
    }
    EXPECT_FALSE(reader.head(rowid("plain"), true, 10)) << "a plain text is no packed one";
    EXPECT_FALSE(reader.head(999'999, true, 10)) << "no such row";
    // A failed head leaves the reader as good as new.
    EXPECT_TRUE(ok(reader.head(rowid("packed"), true, 300)) == text.substr(0, 300));

    // Unpacked apart from what is read first, a head is the same; a short
    // one is always in that first read, a longer one may need more.
    stored::HeadUnpacker unpacker;
    for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{2'000},
                                   std::size_t{16u << 10}, std::size_t{250'000}, text.size() + 1}) {
        const std::string expected = text.substr(0, most);
        for (const auto& [id, packed] : {std::pair<std::string, bool>{"packed", true}, {"plain", false}}) {
            const auto head = ok(unpacker.head(ok(reader.start(rowid(id), packed, most)), most));
            if (most <= 2'000 || !packed) {
                EXPECT_TRUE(head.has_value()) << id << " " << most;
            }
            if (head) {
                EXPECT_TRUE(*head == expected) << id << " " << most;
            }
        }
    }
    EXPECT_FALSE(unpacker.head(ok(reader.start(rowid("plain"), true, 10)), 10)) << "a plain text is no packed one";
    EXPECT_FALSE(reader.start(999'999, true, 10)) << "no such row";
    EXPECT_TRUE(ok(unpacker.head(ok(reader.start(rowid("packed"), true, 300)), 300)) == text.substr(0, 300));
}

TEST_F(StoredTextRowsTest, TextsKeptBeforeArePackedOnceAndEveryRowReadsTheSameThroughout) {
    // Rows as an older build wrote them: plain TEXT, their entries beside,
    // in a database that has not packed them yet.
    ok(db.execute("DELETE FROM schema_version WHERE version = 11"));
    std::vector<std::pair<std::string, std::string>> kept;
    for (int i = 0; i < 600; ++i) kept.emplace_back("old" + std::to_string(i), prose(2'000 + i * 37));
    kept.emplace_back("old short", "tiny");
    kept.emplace_back("old blank", std::string(400, ' '));
    kept.emplace_back("old noise", noise(3'000));
    for (const auto& [id, text] : kept) content(file(id), text);
    // Half of them packed already, as a start that stopped midway leaves them.
    for (std::size_t i = 0; i < 300; ++i) {
        const auto& [id, text] = kept[i];
        ok(db.execute("UPDATE file_content SET full_text = ?2 WHERE file_id = ?1", id, *stored::pack(text).blob()));
    }
    const auto found_before = matching("\"signal\" \"handler\"");
    const std::int64_t bytes_before = stored_bytes();
    for (const auto& [id, text] : kept) EXPECT_TRUE(read_back(id) == text) << id;

    EXPECT_EQ(ok(stored::pack_texts_kept_before(db, 1'900'000'000)), 300u);
    for (const auto& [id, text] : kept) EXPECT_TRUE(read_back(id) == text) << id;
    EXPECT_EQ(type_of("old0"), "blob");
    EXPECT_EQ(type_of("old599"), "blob");
    for (const std::string id : {"old short", "old blank", "old noise"}) EXPECT_EQ(type_of(id), "text") << id;
    EXPECT_EQ(matching("\"signal\" \"handler\""), found_before);
    EXPECT_EQ(blank_rows(), 1);
    // Words compress several times over; the stored bytes shrink with them.
    EXPECT_LT(stored_bytes() * 3, bytes_before);
    EXPECT_EQ(ok(db.query_row<std::int64_t>("SELECT COUNT(*) FROM schema_version WHERE version = 11")).value(), 1);

    // Recorded as done: later starts read no row, even one a writer left plain.
    content(file("late"), prose(5'000));
    EXPECT_EQ(ok(stored::pack_texts_kept_before(db, 1'900'000'001)), 0u);
    EXPECT_EQ(type_of("late"), "text");
    EXPECT_EQ(read_back("late"), prose(5'000));
}

TEST_F(StoredTextRowsTest, AHeadIsTheSameWhereverTheFramesFirstBlockEnds) {
    // Another packer's frame has one first block of 128 KiB: a head is then
    // never inside a first read of stored bytes.
    const std::string foreign_text = prose(300'000);
    std::vector<std::uint8_t> foreign(1 + ZSTD_compressBound(foreign_text.size()), 1);
    foreign.resize(1 +
                   ZSTD_compress(foreign.data() + 1, foreign.size() - 1, foreign_text.data(), foreign_text.size(), 19));
    struct Stored {
        std::string id;
        std::string text;
        bool ours;  // packed here, with the short first block
    };
    const std::vector<Stored> stored_values = {
        {"one block", korvex::db::content_store::storable_marked(prose(1'500)).text, true},
        {"just the first block", korvex::db::content_store::storable_marked(prose(2u << 10)).text, true},
        {"long", korvex::db::content_store::storable_marked(prose(50'000)).text, true},
        // Two-byte and three-byte characters across the first block's end.
        {"multi-byte", korvex::db::content_store::storable_marked(repeated("\u00e9\u6587", 2'000)).text, true},
        {"another packer's", foreign_text, false},
    };
    for (const auto& value : stored_values) {
        if (value.ours) {
            write(value.id, value.text);
        } else {
            file(value.id);
            ok(
                db.execute("INSERT INTO file_content (file_id, full_text, extraction_type, indexed_at) "
                           "VALUES (?1, ?2, 'txt_read', 100)",
                           value.id, foreign));
        }
        ASSERT_EQ(type_of(value.id), "blob") << value.id;
    }
    stored::HeadReader reader(db);
    stored::HeadUnpacker unpacker;
    for (const auto& value : stored_values) {
        const auto rowid =
            ok(db.query_row<std::int64_t>("SELECT rowid FROM file_content WHERE file_id = ?1", value.id)).value();
        for (const std::size_t most : {0, 1, 300, 1'499, 1'500, 1'501, 2'047, 2'048, 2'049, 5'000}) {
            const std::string expected = value.text.substr(0, most);
            EXPECT_TRUE(ok(reader.head(rowid, true, most)) == expected) << value.id << " " << most;
            const auto head = ok(unpacker.head(ok(reader.start(rowid, true, most)), most));
            if (value.ours && most <= 2'048) {
                EXPECT_TRUE(head.has_value()) << value.id << " " << most;
            }
            if (head) {
                EXPECT_TRUE(*head == expected) << value.id << " " << most;
            }
        }
    }
}

}  // namespace

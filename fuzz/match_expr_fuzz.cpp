// Feeds any bytes to the text rule's query and snippet code and checks what
// must hold for every input: no crash, valid UTF-8 out, output bounded by the
// input and the style, and a match expression that FTS5 always accepts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include "velk_text/chars.hpp"
#include "velk_text/rule.hpp"
#include "velk_text/snippet.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool is_clean_utf8(const std::string& text) { return velk_text::to_utf8(velk_text::to_chars(text)) == text; }

std::size_t chars_of(const std::string& text) { return velk_text::to_chars(text).size(); }

// One contentless index as the engine declares them, opened once.
class Index {
  public:
    Index() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK ||
            sqlite3_exec(db_,
                         "CREATE VIRTUAL TABLE t USING fts5(x, content = '', contentless_delete = 1, "
                         "tokenize = 'unicode61 remove_diacritics 1')",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, "SELECT rowid FROM t WHERE t MATCH ?1", -1, &match_, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, "INSERT INTO t (rowid, x) VALUES (1, ?1)", -1, &insert_, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, "DELETE FROM t", -1, &clear_, nullptr) != SQLITE_OK) {
            fail("sqlite set-up", sqlite3_errmsg(db_));
        }
    }

    void put(const std::string& text) {
        run(clear_);
        sqlite3_bind_text(insert_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        run(insert_);
    }

    // The expression must parse, whatever it finds.
    void match(const std::string& expr) {
        sqlite3_bind_text(match_, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
        int code = SQLITE_ROW;
        while (code == SQLITE_ROW) code = sqlite3_step(match_);
        if (code != SQLITE_DONE) fail(sqlite3_errmsg(db_), expr);
        sqlite3_reset(match_);
    }

  private:
    void run(sqlite3_stmt* statement) {
        if (sqlite3_step(statement) != SQLITE_DONE) fail("sqlite write", sqlite3_errmsg(db_));
        sqlite3_reset(statement);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* match_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* clear_ = nullptr;
};

void check_match_expr(Index& index, const std::string& query, const std::string& text) {
    const std::string expr = velk_text::match_expr(query);
    if (!is_clean_utf8(expr)) fail("match_expr gave invalid UTF-8", expr);
    // Each input byte gives at most a few output bytes: a folded character,
    // a doubled quote, spaces around a segmented one, or quotes and " AND ".
    if (expr.size() > 8 * query.size() + 8) fail("match_expr grew out of bounds", expr);
    if (expr.empty()) return;
    index.put(velk_text::segment(text));
    index.match(expr);
    for (const std::string& term : velk_text::terms(query)) index.match(velk_text::phrase(term));
}

void check_snippet(const std::string& query, const std::string& text, const velk_text::SnippetStyle& style) {
    const std::string line = velk_text::snippet(text, query, style);
    if (!is_clean_utf8(line)) fail("snippet gave invalid UTF-8", line);
    // At most `width` characters of text, each possibly marked, and two ellipses.
    const std::size_t most = style.width * (1 + chars_of(style.open) + chars_of(style.close)) +
                             2 * chars_of(style.ellipsis);
    if (chars_of(line) > most) fail("snippet longer than its style allows", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Index index;
    FuzzedDataProvider input(data, size);
    velk_text::SnippetStyle style{"<b>", "</b>", "\u2026", input.ConsumeIntegralInRange<std::size_t>(0, 160),
                                  input.ConsumeIntegralInRange<std::size_t>(0, 64), input.ConsumeBool()};
    const bool past_the_head = input.ConsumeIntegralInRange<int>(0, 15) == 15;  // never for short inputs
    const std::string query = input.ConsumeRandomLengthString(256);
    std::string text = input.ConsumeRemainingBytesAsString();
    // Sometimes the text's own bytes come only after the head the snippet reads
    // first; a head of spaces keeps such runs quick.
    if (past_the_head) text.insert(0, std::string(velk_text::snippet_head_chars, ' '));

    check_match_expr(index, query, text);
    check_snippet(query, text, style);
    return 0;
}

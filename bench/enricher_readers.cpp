// Throughput of the paper readers (extract_receipt, extract_id_card) over a
// few megabytes of varied receipts and identity papers, one document at a
// time as the enricher reads them; beside each, pcre2grep running the same
// reader's pattern lists over the same documents written to a file, one run
// per list. Both report the corpus's MB/s, so their ratio can be read.
// pcre2grep matches line by line and only answers whether a line matches, so
// it is a floor for the pattern work, not a like-for-like reader.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "korvex/enricher/id_card.hpp"
#include "korvex/enricher/receipt.hpp"

namespace {

namespace fs = std::filesystem;
namespace id_card = korvex::enricher::id_card;
namespace receipt = korvex::enricher::receipt;

const fs::path pcre2grep = "/usr/bin/pcre2grep";

// A lower limit, not an exact size: 4 << 20 is 4,194,304 bytes, and the corpus ends with the first
// whole document that reaches it.
constexpr std::size_t receipt_corpus_bytes = 4 << 20;
constexpr std::size_t id_corpus_bytes = 2 << 20;

using List = std::span<const std::string_view>;

struct Corpus {
    std::vector<std::string> documents;
    std::size_t bytes = 0;
};

// A fixed seed, so every run reads the same documents.
class Picker {
public:
    // The length comes from the array's type, so the range follows when a choice is added: 8
    // choices draw 0 to 7. An empty array must not be passed, since n - 1 would wrap round.
    template <std::size_t n>
    std::string_view any(const std::array<std::string_view, n>& choices) {
        return choices[std::uniform_int_distribution<std::size_t>(0, n - 1)(random_)];
    }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    // mt19937 gives the same numbers everywhere for a seed, but the standard leaves open how
    // uniform_int_distribution maps them to a range, so another standard library may build other
    // documents.
    std::mt19937 random_{20261218};
};

// Starting the fraction at 10 gives two digits without padding, so amounts run from 1.10 to
// 2999.99.
std::string cents(Picker& pick) {
    return std::to_string(pick.between(1, 2999)) + "." + std::to_string(pick.between(10, 99));
}

std::string one_receipt(Picker& pick) {
    constexpr std::array<std::string_view, 8> heads = {"Starbucks Coffee #1234\n",
                                                       "123 Main Street\nBlue Bottle Bakery\n",
                                                       "老王面馆\n欢迎光临\n",
                                                       "Acme Hardware - Invoice 42\n",
                                                       "WALMART SUPERCENTER\nStore #2231\n",
                                                       "全家便利店 FamilyMart\n",
                                                       "Thank you for shopping\nCorner Deli\n",
                                                       "Le Petit Zinc — Receipt\n"};
    // The seventh entry is shaped like a date but names month 13, so the readers also meet a
    // string that is no calendar date.
    constexpr std::array<std::string_view, 8> dates = {
        "2024-03-05 10:22\n", "03/14/2024\n",          "12/25/24 18:03\n",   "3 March 2024\n",
        "March 3, 2024\n",    "2024年3月5日 星期二\n", "Date: 2023-13-01\n", "日期：2025/01/09\n"};
    constexpr std::array<std::string_view, 10> items = {
        "Flat white",      "Croissant",    "Bananas 1kg",      "牛肉面",         "Paper towels",
        "Espresso double", "矿泉水 550ml", "Hex bolts M6 x20", "Sourdough loaf", "Oat milk"};
    // Five labels take the amount on their own line. "Balance due" ends its line, so the amount
    // appended next stands alone below it.
    constexpr std::array<std::string_view, 6> totals = {"TOTAL ",        "Amount due $",  "合计：￥",
                                                        "Grand Total: ", "Balance due\n", "SUBTOTAL "};
    std::string text(pick.any(heads));
    text += pick.any(dates);
    for (int i = pick.between(2, 12); i > 0; --i)
        text.append(pick.any(items)).append("    ").append(cents(pick)) += "\n";
    if (pick.between(0, 3) == 0) text += "Tip " + cents(pick) + "\n";
    text.append(pick.any(totals)).append(cents(pick)) += "\n";
    text += pick.between(0, 1) ? "VISA **** 1111\nThank you!\n" : "现金支付 谢谢惠顾\n";
    return text;
}

// Paper and name line are drawn independently, so a paper that already holds a name may get a
// second, different one, and one without a name still gets a name line.
std::string one_id_card(Picker& pick) {
    constexpr std::array<std::string_view, 9> papers = {
        "PASSPORT\nUNITED STATES OF AMERICA\nP<USASMITH<<ANNA<MARIA\nPassport No: P12345678\n",
        "中华人民共和国 居民身份证\n姓名：张三\n公民身份号码 11010519491231002X\n出生日期 1949年12月31日\n",
        "REPUBLIC OF SINGAPORE\nIDENTITY CARD\nS1234567D\nRace CHINESE\nDate of birth 01 JAN 1990\n",
        "HONG KONG PERMANENT IDENTITY CARD\nA123456 (7)\n",
        "MyKad KAD PENGENALAN\n900101-14-5678\n",
        "DRIVER LICENSE\nDL 12345678\nDOB 03/04/1990\nEXP 12/25/2030\n",
        "VISA DEBIT\n4111 1111 1111 1111\nVALID THRU 12/2030\n",
        "驾驶证号：440304199001011233\n有效期至2035年8月1日\n",
        "Membership card\nName: Anna Lee\nValid until 3/2029\n"};
    constexpr std::array<std::string_view, 4> names = {"GIVEN NAMES: ANNA MARIA\n", "Full name: John Smith\n",
                                                       "姓名：李四\n", "Surname: WONG\n"};
    std::string text(pick.any(papers));
    text += pick.any(names);
    for (int i = pick.between(0, 4); i > 0; --i) text += "Issued by the authority of the state, see reverse.\n";
    return text;
}

// One Picker serves the whole corpus, so its draws run on from document to document; a new one per
// document would repeat the same text. Each call starts from the seed again, so neither corpus
// depends on which is built first.
template <class Make>
Corpus corpus_of(std::size_t bytes, Make make) {
    Picker pick;
    Corpus corpus;
    // The size is tested before a document is added, so the overshoot is less than one document.
    // make must not keep returning empty text, or the loop would not end.
    while (corpus.bytes < bytes) {
        corpus.documents.push_back(make(pick));
        corpus.bytes += corpus.documents.back().size();
    }
    return corpus;
}

// Built on the first call and then shared, so the reader and pcre2grep get the same documents, and
// repeated calls of a benchmark function do not build them again.
const Corpus& receipts() {
    static const Corpus corpus = corpus_of(receipt_corpus_bytes, one_receipt);
    return corpus;
}

const Corpus& id_cards() {
    static const Corpus corpus = corpus_of(id_corpus_bytes, one_id_card);
    return corpus;
}

// The entries are views that own no patterns, so the reader's arrays must outlive them. A list
// added to the reader belongs here too, or pcre2grep would be timed on less work.
const std::vector<List>& receipt_lists() {
    static const std::vector<List> lists = {receipt::exclude_re,        receipt::total_re,
                                            receipt::subtotal_re,       receipt::total_label_alone_re,
                                            receipt::amount_alone_re,   receipt::currency_mark_re,
                                            receipt::merchant_noise_re, receipt::merchant_trailing_doc_re,
                                            receipt::date_re,           receipt::line_item_re};
    return lists;
}

const std::vector<List>& id_card_lists() {
    static const std::vector<List> lists = {
        id_card::passport_re, id_card::chinese_id_re, id_card::national_id_re, id_card::drivers_license_re,
        id_card::card_re,     id_card::name_re,       id_card::dob_re,         id_card::expiry_re};
    return lists;
}

template <class Read>
void read_each(benchmark::State& state, const Corpus& corpus, Read read) {
    for (auto _ : state) {
        for (const auto& document : corpus.documents) benchmark::DoNotOptimize(read(document));
    }
    // Set after the loop, when the iteration count is final: 10 iterations over 4 MiB count as 40
    // MiB.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(corpus.bytes));
}

void BM_ExtractReceipt(benchmark::State& state) { read_each(state, receipts(), receipt::extract_receipt); }
void BM_ExtractIdCard(benchmark::State& state) { read_each(state, id_cards(), id_card::extract_id_card); }

// Every list of the reader through pcre2grep once per iteration: `-u` reads
// UTF-8 and (*UCP) makes \d, \s and \b follow Unicode, as the readers' do.
void grep_lists(benchmark::State& state, const Corpus& corpus, const std::vector<List>& lists) {
    if (!fs::exists(pcre2grep)) {
        state.SkipWithError("no /usr/bin/pcre2grep: install pcre2-utils (scripts/setup) for this peer");
        return;
    }
    auto dir = base::PrivateTempDir::create();
    if (!dir) {
        state.SkipWithError(dir.error().message.c_str());
        return;
    }
    std::string joined;
    // Each document ends with a newline, so joining them without a separator merges no lines, and
    // the joined size equals corpus.bytes.
    for (const auto& document : corpus.documents) joined += document;
    const fs::path corpus_file = dir->path() / "corpus.txt";
    std::vector<fs::path> pattern_files;
    bool written = base::write_file_atomic(corpus_file, joined).has_value();
    for (std::size_t i = 0; i < lists.size() && written; ++i) {
        std::string patterns;
        // pcre2grep takes each line of the file as one pattern and honours (*UCP) at a pattern's
        // start, so each gets its own. A pattern holding a newline would be split in two.
        for (const std::string_view pattern : lists[i]) patterns.append("(*UCP)").append(pattern) += "\n";
        pattern_files.push_back(dir->path() / ("patterns" + std::to_string(i) + ".txt"));
        written = base::write_file_atomic(pattern_files.back(), patterns).has_value();
    }
    if (!written) {
        state.SkipWithError("cannot write the corpus or the pattern files");
        return;
    }
    double matched_lines = 0;
    for (auto _ : state) {
        // Reset in each iteration, so the counter reports one round over the lists; a line matched
        // by three lists adds three.
        matched_lines = 0;
        for (const auto& patterns : pattern_files) {
            const auto ran = base::process::run({.program = pcre2grep,
                                                 .args = {"-u", "-c", "-f", patterns.string(), corpus_file.string()},
                                                 .time_limit = std::chrono::minutes(2)});
            // Exit status 1 only says that no line matched.
            if (!ran || ran->timed_out || (ran->exit_code != 0 && ran->exit_code != 1)) {
                const std::string why = !ran ? ran.error().message : "pcre2grep failed: " + ran->stderr_data;
                state.SkipWithError(why.c_str());
                return;
            }
            // With -c and a single input file the output is a bare number, which strtod can read;
            // a second file would put names in front.
            matched_lines += std::strtod(ran->stdout_data.c_str(), nullptr);
        }
    }
    // The corpus counts once per iteration although each list reads it again, which matches how
    // read_each counts and keeps the two rates comparable.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(joined.size()));
    state.counters["lists"] = static_cast<double>(lists.size());
    state.counters["matched_lines"] = matched_lines;
}

void BM_Pcre2grepReceiptLists(benchmark::State& state) { grep_lists(state, receipts(), receipt_lists()); }
void BM_Pcre2grepIdCardLists(benchmark::State& state) { grep_lists(state, id_cards(), id_card_lists()); }

}  // namespace

// Wall time is needed because pcre2grep works in child processes, whose CPU time the benchmark
// does not measure by default; the readers use the same clock.
BENCHMARK(BM_ExtractReceipt)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcre2grepReceiptLists)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractIdCard)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcre2grepIdCardLists)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

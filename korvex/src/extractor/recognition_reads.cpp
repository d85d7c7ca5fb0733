/*
 * Fetches PDF text, recognised lines and archive scans from readers behind a ReaderPool, and holds
 * the code that does the recognising inside a reader. An answer is a Reading: a text plus facts as
 * a JSON string, which the calling side parses and checks key by key before using any of it. One
 * wrong element refuses the whole answer, as an internal error or, for hidden_scan_pages, as an
 * empty result. Page recognition runs through walk_pages, which spreads one-page requests over
 * workers and hands their results on in page order. The functions ending in _here write with
 * read_json the shape that read_of takes apart, so those two must change together. On the reader
 * side the engines are kept between requests, since loading models belongs to making them.
 */
#include "korvex/extractor/recognition_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/oneshot.hpp"

namespace korvex::extractor::recognition_reads {

using base::ErrorKind;
using reader_pool::max_request_pages;
using reader_pool::Reading;
using reader_pool::ReadRequest;

namespace {

ReadRequest request_for(std::string reader, const PdfSource& source) {
    return {.reader = std::move(reader), .path = source.path, .member = source.member};
}

// Names the source in error messages: a plain path, or the archive's path joined with the member
// when the PDF lies inside one.
std::string shown(const PdfSource& source) {
    return source.member ? db::archive_members::address(source.path, *source.member) : source.path.string();
}

// The error for an answer that arrived but failed its checks. A read that failed outright keeps
// its own error and does not come through here.
base::Error unbelievable(std::string_view what, std::string_view shown) {
    return base::Error{ErrorKind::internal, fmt::format("the reader's {} do not match its facts: {}", what, shown)};
}

// A reader's facts, an object or nothing: the JSON came from a parsed file.
std::optional<nlohmann::json> facts_of(const Reading& reading) {
    auto json = base::parse_json(reading.facts);
    if (!json || !json->is_object()) return std::nullopt;
    return std::move(*json);
}

// Nothing for a missing key, a negative or fractional number, or a value above `most`. The default
// bound is what lets handled_of narrow the page count to 32 bits without losing digits; sizes in
// bytes pass UINT64_MAX instead.
std::optional<std::uint64_t> count_at(const nlohmann::json& object, const char* key, std::uint64_t most = UINT32_MAX) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    const auto value = found->get<std::uint64_t>();
    return value <= most ? std::optional(value) : std::nullopt;
}

std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Pages count from 1, so 0 is refused, as is a number that would be cut short by the cast. It
// takes the bare element, so list_at can use it directly on an array of numbers.
std::optional<std::uint32_t> page_number(const nlohmann::json& number) {
    if (!number.is_number_unsigned()) return std::nullopt;
    const auto value = number.get<std::uint64_t>();
    if (value == 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// A missing page and an unusable one give the same answer, nothing.
std::optional<std::uint32_t> page_at(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : page_number(*found);
}

// The array under `key`, each element read by `one`; none when any is wrong.
// Lookups go through find(), which answers nothing for an element that is not
// an object rather than throwing.
template <class T, class Read>
std::optional<std::vector<T>> list_at(const nlohmann::json& object, const char* key, Read one) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<T> out;
    for (const auto& element : *found) {
        std::optional<T> read = one(element);
        if (!read) return std::nullopt;
        out.push_back(std::move(*read));
    }
    return out;
}

// The "pdf" reader's text cut back into pages by the lengths in its facts:
// the present texts in page order, a blank line between them.
std::optional<std::vector<pdf::PdfPage>> native_pages_of(const Reading& reading) {
    // Example: the text "abc\n\ndef" with lengths 3, null, 3 gives page 1 "abc", page 2 without
    // text and page 3 "def". The null page has no separator of its own.
    const auto facts = facts_of(reading);
    if (!facts) return std::nullopt;
    // What has not been cut off yet. The lambda below shortens it page by page, so it depends on
    // list_at reading the elements in array order.
    std::string_view text = reading.text;
    bool first_text = true;
    auto pages = list_at<pdf::PdfPage>(*facts, "pages", [&](const nlohmann::json& page) -> std::optional<pdf::PdfPage> {
        const auto number = page_at(page, "page");
        const auto length = page.find("length");
        if (!number || length == page.end()) return std::nullopt;
        // Null means the page has no text, which differs from length 0: an empty text is present
        // and still takes its blank line.
        if (length->is_null()) return pdf::PdfPage{*number, std::nullopt};
        // The separator stands before each present text but the first. It is removed before the
        // length is checked, so that the length is measured against the page's own text.
        if (!first_text && !text.starts_with("\n\n")) return std::nullopt;
        if (!first_text) text.remove_prefix(2);
        first_text = false;
        // Bounded by what is left of the text, so a length too great refuses the answer instead of
        // silently yielding a shorter page.
        const auto size = count_at(page, "length", text.size());
        if (!size) return std::nullopt;
        pdf::PdfPage cut{*number, std::string(text.substr(0, *size))};
        text.remove_prefix(*size);
        return cut;
    });
    const auto out_of_order = [](const pdf::PdfPage& a, const pdf::PdfPage& b) { return a.number >= b.number; };
    // Text left over means the lengths do not add up, and then no page's cut can be relied on.
    if (!pages || !text.empty()) return std::nullopt;
    // Using >= refuses repeated page numbers as well as descending ones; gaps are allowed.
    if (std::ranges::adjacent_find(*pages, out_of_order) != pages->end()) return std::nullopt;
    return pages;
}

// The pages still to render, in order: the rest of a list, or of the run 1..last.
class PagesLeft {
public:
    explicit PagesLeft(std::vector<std::uint32_t> listed) : listed_(std::move(listed)) {}
    explicit PagesLeft(std::uint32_t last) : last_(last) {}

    std::size_t size() const { return (listed_ ? listed_->size() : last_) - done_; }
    // The page `index` places after the next one; `index` must be below size(), as nothing checks
    // it here. For a run with 2 pages done, at(0) is 0 + 2 + 1 = page 3.
    std::uint32_t at(std::size_t index) const {
        return listed_ ? (*listed_)[done_ + index] : static_cast<std::uint32_t>(done_ + index + 1);
    }
    std::vector<std::uint32_t> front(std::size_t count) const {
        std::vector<std::uint32_t> pages;
        for (std::size_t i = 0; i < std::min(count, size()); ++i) pages.push_back(at(i));
        return pages;
    }
    // Clamped, so done_ cannot pass the end and make the unsigned subtraction in size() wrap
    // round.
    void drop(std::size_t count) { done_ += std::min(count, size()); }

private:
    // Set for a list, empty for a run; last_ counts only for a run.
    std::optional<std::vector<std::uint32_t>> listed_;
    std::size_t last_ = 0;
    std::size_t done_ = 0;
};

// What every answer of pages says: the document's page count and how many of
// the pages asked it went through.
struct Handled {
    std::uint32_t page_count;
    std::size_t handled;
};

std::optional<Handled> handled_of(const nlohmann::json& facts) {
    const auto page_count = count_at(facts, "page_count");
    // An answer claiming more than max_request_pages is refused; recognise_pages_here holds its
    // limit to the same bound.
    const auto handled = count_at(facts, "handled", max_request_pages);
    if (!page_count || !handled) return std::nullopt;
    return Handled{static_cast<std::uint32_t>(*page_count), static_cast<std::size_t>(*handled)};
}

// Whether an answer went through the first pages left, handing on some of
// them in their order.
bool in_order(const std::vector<std::uint32_t>& pages, std::size_t handled, const PagesLeft& left) {
    // Zero handled while pages are left is refused because walk_pages drops `handled` pages after
    // each answer: without progress its loop would ask for the same page forever. With nothing
    // left, as in a document of no pages, zero is right.
    if (handled > left.size() || (handled == 0 && left.size() > 0)) return false;
    std::size_t position = 0;
    // Example: with 4, 5, 6, 7 left and 3 handled, the pages 4, 6 pass and 5 counts as skipped.
    // The pages 6, 4 fail, since the search for 4 starts after 6, and so does 7, which lies beyond
    // the first three. A repeated page fails for the same reason as 6, 4.
    for (const std::uint32_t page : pages) {
        while (position < handled && left.at(position) != page) ++position;
        if (position == handled) return false;
        ++position;
    }
    return true;
}

// Hands on the pages of one believed answer, answering how many, or nothing
// when the answer does not match its facts or the pages asked.
using TakePages = std::function<std::optional<std::uint32_t>(Reading&, const nlohmann::json& facts, std::size_t handled,
                                                             const PagesLeft& left)>;

// Requests asked of the readers and not yet answered, oldest first. Each is
// waited for before it goes, so no worker still uses the pool afterwards.
class InFlight {
public:
    // Both are kept by reference and must outlive this object.
    InFlight(ReaderPool& pool, const Spread& spread) : pool_(pool), spread_(spread) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
        while (!asked_.empty()) next();
    }

    std::size_t size() const { return asked_.size(); }
    // An at_once of 0 counts as 1; otherwise nothing would ever be asked and next() would be
    // called on an empty queue.
    bool has_room() const { return asked_.size() < std::max<std::size_t>(spread_.at_once, 1); }
    void ask(ReadRequest request) {
        // Without workers the read is done here, on the calling thread, and its answer is sent
        // before anyone waits for it. next() then works the same way in both cases.
        if (spread_.workers == nullptr) {
            auto [answer, answered] = base::oneshot<base::Result<Reading>>();
            std::move(answer).send(pool_.read(request));
            asked_.push_back(std::move(answered));
            return;
        }
        // The task owns its request but only borrows the pool, which is why the destructor waits
        // for every task.
        asked_.push_back(
            spread_.workers->submit([&pool = pool_, request = std::move(request)] { return pool.read(request); }));
    }
    // Waits for the oldest request, even when a later one has been answered already; this is what
    // keeps the pages in order. Something must have been asked. An answer that never comes, its
    // sender gone, becomes a `closed` error.
    base::Result<Reading> next() {
        auto answer = asked_.front().wait();
        asked_.pop_front();
        if (!answer) return base::fail(ErrorKind::closed, "a page's request was dropped unasked");
        return std::move(*answer);
    }

private:
    ReaderPool& pool_;
    const Spread& spread_;
    std::deque<base::OneshotReceiver<base::Result<Reading>>> asked_;
};

// Asks `request`'s reader for the pages as recognise_pages says: the run 1,
// 2, ... starts with one page alone, whose answer tells the page count; then
// every page is a request of its own, up to `spread.at_once` of them asked
// at once, their answers believed and handed on in the pages' order.
base::Result<std::uint32_t> walk_pages(ReaderPool& pool, ReadRequest request, const PdfSource& source,
                                       const std::optional<std::vector<std::uint32_t>>& pages, std::uint32_t limit,
                                       const Spread& spread, const TakePages& take) {
    // Empty until the page count is known: a list fills it at once, a run only with the first
    // answer.
    std::optional<PagesLeft> left;
    // The limit counts pages asked for, not pages that turn out to be renderable.
    if (pages) left.emplace(std::vector(pages->begin(), pages->begin() + std::min<std::size_t>(pages->size(), limit)));
    if (limit == 0 || (left && left->size() == 0)) return 0;
    // Whether there was any page to render at the start. It is kept apart because `left` shrinks
    // to nothing by the end.
    bool wanted = left.has_value();
    std::uint32_t handed = 0;
    // Believes one answer to the pages of `asked` (none: the run, from its
    // first page), handing them on.
    const auto believe = [&](base::Result<Reading> reading,
                             std::optional<PagesLeft> asked) -> base::Result<std::size_t> {
        if (!reading) return base::failed(reading);
        const auto facts = facts_of(*reading);
        const auto handled = facts ? handled_of(*facts) : std::nullopt;
        // Only the first answer of a run gets here with `left` empty. With a limit of 10 and a
        // page count of 3, the run becomes 1..3. This must come before take, which checks the
        // answer against `left`.
        if (handled && !left) {
            left.emplace(std::min(limit, handled->page_count));
            wanted = left->size() > 0;
        }
        // An answer to a single page is checked against that page alone, so in_order accepts only
        // 1 as its handled count, and only that page, or none, as its content.
        const auto taken = handled ? take(*reading, *facts, handled->handled, asked ? *asked : *left) : std::nullopt;
        if (!taken) return std::unexpected(unbelievable("pages", shown(source)));
        handed += *taken;
        // The pages gone through, not those handed on: a page that gave nothing must be dropped
        // from `left` too.
        return handled->handled;
    };
    const auto stopped = [&] {
        return base::fail(ErrorKind::cancelled, fmt::format("recognition of {} was stopped", shown(source)));
    };
    const auto one_page = [&](std::uint32_t page) {
        ReadRequest one = request;
        one.pages = {page};
        one.limit = 1;
        return one;
    };
    // With no list, request.pages is empty, which the reader takes as the run from page 1. Nothing
    // else is asked until this answer has told how many pages there are.
    if (!left) {
        if (spread.stop.stop_requested()) return stopped();
        request.limit = 1;
        auto went = believe(pool.read(request), std::nullopt);
        if (!went) return base::failed(went);
        left->drop(*went);
    }
    InFlight in_flight(pool, spread);
    while (left->size() > 0) {
        // Looked at before each answer is taken, so a stop does not interrupt a page being read.
        // Requests in flight are still waited for on return, but their pages are not handed on.
        if (spread.stop.stop_requested()) return stopped();
        // The requests in flight always cover the first pages of `left`, so in_flight.size() is
        // the index of the next page to ask. With 4, 5, 6, 7 left and three at once, 4, 5 and 6
        // are asked; once 4 is answered and dropped, two are in flight and at(2) is 7. Taking one
        // answer and dropping one page keeps the two in step.
        while (in_flight.has_room() && in_flight.size() < left->size())
            in_flight.ask(one_page(left->at(in_flight.size())));
        auto went = believe(in_flight.next(), PagesLeft(std::vector{left->at(0)}));
        if (!went) return base::failed(went);
        left->drop(*went);
    }
    // A document without pages is no error and returns 0; one whose pages all gave nothing is.
    if (wanted && handed == 0) {
        return base::fail(ErrorKind::invalid_input, fmt::format("no page of {} could be rendered", shown(source)));
    }
    return handed;
}

// ---- recognised lines on the wire ----

std::optional<ErrorKind> kind_named(std::string_view name) {
    // Tries each kind by its number, so it relies on `internal` being the last one: a kind placed
    // after it would not be recognised on the calling side.
    for (int kind = 0; kind <= static_cast<int>(ErrorKind::internal); ++kind) {
        if (base::to_string(static_cast<ErrorKind>(kind)) == name) return static_cast<ErrorKind>(kind);
    }
    return std::nullopt;
}

// {"engine", "lines": [{"text", "confidence"?}]} or {"error": {"kind", "message"}}.
nlohmann::json read_json(const base::Result<ocr::engine::Attributed>& read) {
    if (!read) {
        return {{"error", {{"kind", base::to_string(read.error().kind)}, {"message", read.error().message}}}};
    }
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& line : read->lines) {
        nlohmann::json one = {{"text", line.text}};
        // An unknown confidence is left out rather than written as null, which read_of would
        // refuse.
        if (line.confidence) one["confidence"] = *line.confidence;
        lines.push_back(std::move(one));
    }
    return {{"engine", read->engine}, {"lines", std::move(lines)}};
}

// Two layers of failure: nothing means the JSON is malformed, while a Result holding an error is a
// well-formed report that recognition failed in the reader.
std::optional<base::Result<ocr::engine::Attributed>> read_of(const nlohmann::json& object) {
    using ocr::engine::OcrLine;
    if (const auto error = object.find("error"); error != object.end()) {
        const auto kind = error->is_object() ? string_at(*error, "kind") : std::nullopt;
        auto message = error->is_object() ? string_at(*error, "message") : std::nullopt;
        const auto named = kind ? kind_named(*kind) : std::nullopt;
        if (!named || !message) return std::nullopt;
        return base::Result<ocr::engine::Attributed>(base::fail(*named, std::move(*message)));
    }
    const auto engine = string_at(object, "engine");
    if (!engine || (*engine != ocr::engine::helper_label && *engine != ocr::engine::onnx_label)) return std::nullopt;
    auto lines = list_at<OcrLine>(object, "lines", [](const nlohmann::json& line) -> std::optional<OcrLine> {
        auto text = string_at(line, "text");
        const auto confidence = line.find("confidence");
        if (!text) return std::nullopt;
        if (confidence == line.end()) return OcrLine{std::move(*text), std::nullopt};
        if (!confidence->is_number()) return std::nullopt;
        const double value = confidence->get<double>();
        // Written as a negated range so that a NaN would be refused too. Both ends, 0 and 1, are
        // allowed.
        if (!(value >= 0 && value <= 1)) return std::nullopt;
        return OcrLine{std::move(*text), static_cast<float>(value)};
    });
    if (!lines) return std::nullopt;
    // Views one of the two constants, not the local `engine` string, which is gone when this
    // function returns.
    const std::string_view label =
        *engine == ocr::engine::helper_label ? ocr::engine::helper_label : ocr::engine::onnx_label;
    return base::Result<ocr::engine::Attributed>(ocr::engine::Attributed{std::move(*lines), label});
}

// The helper and models travel with each request, because the reader picks its engines from the
// request alone.
ReadRequest recognition_request(std::string reader, const PdfSource& source, const Engines& engines) {
    ReadRequest request = request_for(std::move(reader), source);
    request.helper = engines.helper;
    request.models = engines.models;
    return request;
}

// ---- the reader side ----

// This reader's engines, made for its first request that recognises (the
// models loaded then) and again for a request naming other models.
class ReaderEngines {
public:
    ocr::engine::OcrEngine& for_request(const ReadRequest& request) {
        // Set on every request, before any reuse. The engine asks for the helper through the
        // lambda below, so a changed path takes effect without making the engine, and loading its
        // models, again.
        helper_ = request.helper;
        if (!engine_ || models_ != request.models) {
            // The lambda captures `this`, so a ReaderEngines must stay where it is while its
            // engine lives; the static in reader_engines sees to that.
            engine_ =
                std::make_unique<ocr::engine::OcrEngine>(reader_pool::read_picture_here, [this] { return helper_; });
            models_ = request.models;
            if (models_) engine_->load_models_from_dir(*models_);
        }
        // The reference holds until a request naming other models replaces the engine.
        return *engine_;
    }

private:
    std::optional<std::filesystem::path> helper_;  // as the caller found it for this request
    std::optional<std::filesystem::path> models_;
    std::unique_ptr<ocr::engine::OcrEngine> engine_;
};

ReaderEngines& reader_engines() {
    static ReaderEngines engines;  // one reader process, one request at a time
    return engines;
}

// Repeats each grey byte as red, green and blue: pixel 2 fills bytes 6, 7 and 8. The grey bytes
// must number no more than a third of byte_count(), or the fill would run past the end.
image::Rgb8 rgb_of(const pdf::PageImage& page) {
    image::Rgb8 picture{static_cast<std::uint32_t>(page.width), static_cast<std::uint32_t>(page.height), {}};
    picture.pixels.resize(picture.byte_count());
    for (std::size_t i = 0; i < page.gray.size(); ++i) {
        std::fill_n(picture.pixels.begin() + static_cast<std::ptrdiff_t>(3 * i), 3, page.gray[i]);
    }
    return picture;
}

// Recognised text and error messages may hold bytes that are not valid UTF-8. The default handler
// would throw on them; this one puts a replacement character in their place.
std::string dump(const nlohmann::json& facts) {
    return facts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ArchiveScans> archive_scans_of(const Reading& reading) {
    const auto facts = facts_of(reading);
    if (!facts) return std::nullopt;
    using db::archive_members::Member;
    auto members = list_at<Member>(*facts, "members", [](const nlohmann::json& member) -> std::optional<Member> {
        auto name = string_at(member, "name");
        auto hash = string_at(member, "content_hash");
        auto text = string_at(member, "text");
        const auto size = count_at(member, "size", UINT64_MAX);
        if (!name || !hash || !text || !size) return std::nullopt;
        return Member{std::move(*name), std::move(*hash), std::move(*text), *size};
    });
    auto scans = list_at<ArchiveScan>(*facts, "scans", [](const nlohmann::json& scan) -> std::optional<ArchiveScan> {
        auto name = string_at(scan, "name");
        const auto pages = scan.find("pages");
        const auto size = scan.find("size");
        // Both keys must be there, though either may be null. Null leaves the field empty, while a
        // value of the wrong kind refuses the whole answer.
        if (!name || pages == scan.end() || size == scan.end()) return std::nullopt;
        ArchiveScan read{std::move(*name), std::nullopt, std::nullopt};
        if (!pages->is_null()) {
            read.pages = list_at<std::uint32_t>(scan, "pages", page_number);
            if (!read.pages) return std::nullopt;
        }
        if (!size->is_null()) {
            read.size = count_at(scan, "size", UINT64_MAX);
            if (!read.size) return std::nullopt;
        }
        return read;
    });
    if (!members || !scans) return std::nullopt;
    return ArchiveScans{std::move(*members), std::move(*scans)};
}

}  // namespace

base::Result<pdf::PdfNative> pdf_native(ReaderPool& pool, const PdfSource& source) {
    auto reading = pool.read(request_for("pdf", source));
    if (!reading) return base::failed(reading);
    auto pages = native_pages_of(*reading);
    if (!pages) return std::unexpected(unbelievable("pages", shown(source)));
    return pdf::PdfNative{std::move(*pages)};
}

// Any failure, of the read or of the checks, gives an empty map, so a caller cannot tell it from a
// document without such pages.
std::map<std::uint32_t, std::string> hidden_scan_pages(ReaderPool& pool, const PdfSource& source) {
    using Hidden = std::pair<std::uint32_t, std::string>;
    const auto reading = pool.read(request_for("pdf_hidden_scans", source));
    const auto facts = reading ? facts_of(*reading) : std::nullopt;
    if (!facts) return {};
    auto pages = list_at<Hidden>(*facts, "pages", [](const nlohmann::json& page) -> std::optional<Hidden> {
        const auto number = page_at(page, "page");
        auto text = string_at(page, "text");
        if (!number || !text) return std::nullopt;
        return Hidden{*number, std::move(*text)};
    });
    if (!pages) return {};
    return {std::make_move_iterator(pages->begin()), std::make_move_iterator(pages->end())};
}

base::Result<ocr::engine::Attributed> recognise_picture(ReaderPool& pool, const std::filesystem::path& picture,
                                                        const Engines& engines) {
    auto reading = pool.read(recognition_request("recognise_picture", {picture, std::nullopt}, engines));
    if (!reading) return base::failed(reading);
    const auto facts = facts_of(*reading);
    // Without facts this is only a placeholder iterator; the next line tests facts first and so
    // never looks at it.
    const auto found = facts ? facts->find("read") : nlohmann::json::const_iterator();
    auto read = facts && found != facts->end() && found->is_object() ? read_of(*found) : std::nullopt;
    if (!read) return std::unexpected(unbelievable("lines", picture.string()));
    // May itself hold an error: a failure the reader reported in its facts comes out here like any
    // other failed Result.
    return std::move(*read);
}

base::Result<std::uint32_t> recognise_pages(
    ReaderPool& pool, const PdfSource& source, const std::optional<std::vector<std::uint32_t>>& pages,
    std::uint32_t limit, const Engines& engines,
    const std::function<void(std::uint32_t, base::Result<ocr::engine::Attributed>)>& each, const Spread& spread) {
    using Page = std::pair<std::uint32_t, base::Result<ocr::engine::Attributed>>;
    // Reads and checks the whole answer before the first call of `each`, so no page of a refused
    // answer is handed on. Pages from earlier answers may have been by then. `each` runs on the
    // thread that called recognise_pages.
    const auto take = [&](Reading&, const nlohmann::json& facts, std::size_t handled,
                          const PagesLeft& left) -> std::optional<std::uint32_t> {
        auto read = list_at<Page>(facts, "pages", [](const nlohmann::json& page) -> std::optional<Page> {
            const auto number = page_at(page, "page");
            auto lines = number ? read_of(page) : std::nullopt;
            if (!lines) return std::nullopt;
            return Page{*number, std::move(*lines)};
        });
        if (!read) return std::nullopt;
        std::vector<std::uint32_t> numbers;
        for (const auto& page : *read) numbers.push_back(page.first);
        if (!in_order(numbers, handled, left)) return std::nullopt;
        for (auto& [number, lines] : *read) each(number, std::move(lines));
        // Counts pages whose recognition failed as well: they were rendered, and `each` was given
        // their error.
        return static_cast<std::uint32_t>(read->size());
    };
    // A page an answer: each may take the helper's whole limit.
    return walk_pages(pool, recognition_request("recognise_pages", source, engines), source, pages, limit, spread,
                      take);
}

base::Result<reader_pool::Reading> recognise_picture_here(const ReadRequest& request) {
    auto read = reader_engines().for_request(request).ocr_image_path_attributed(request.path);
    // A failed recognition is written into the facts, so the request itself succeeds and read_of
    // restores the error with its kind on the other side.
    return Reading{"", dump({{"read", read_json(read)}})};
}

base::Result<reader_pool::Reading> recognise_pages_here(const ReadRequest& request) {
    auto& engine = reader_engines().for_request(request);
    // No pages listed means the run from the start of the document, as walk_pages asks it first.
    const auto asked = request.pages.empty() ? std::nullopt : std::optional(request.pages);
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(request.limit, max_request_pages));
    nlohmann::json read = nlohmann::json::array();
    const auto pass = pdf::rasterize_each(request.path, asked, limit, [&](pdf::PageImage page) {
        // Taken before `page` is emptied below.
        const std::uint32_t number = page.page;
        const image::Rgb8 picture = rgb_of(page);
        page = {};  // the grey copy goes before the engines run
        nlohmann::json one = read_json(engine.ocr_dynamic_image_attributed(picture));
        one["page"] = number;
        read.push_back(std::move(one));
        return true;
    });
    if (!pass) return base::failed(pass);
    // `handled` can exceed the number of pages written; the caller treats the difference as pages
    // skipped.
    return Reading{"", dump({{"page_count", pass->page_count}, {"handled", pass->handled}, {"pages", read}})};
}

base::Result<ArchiveScans> archive_scans(ReaderPool& pool, const std::filesystem::path& archive) {
    auto reading = pool.read({.reader = "archive", .path = archive});
    if (!reading) return base::failed(reading);
    auto read = archive_scans_of(*reading);
    if (!read) return std::unexpected(unbelievable("members", archive.string()));
    return std::move(*read);
}

}  // namespace korvex::extractor::recognition_reads

/*
 * Gets text and page images out of PDF files, with poppler for text and rendering and qpdf for the
 * page structure. Native extraction reads pages in content order, adds the layout order where that
 * gives little, and picks one. Refused pages get a second test against their fonts and pictures,
 * and scans with invisible text lose theirs at the end. hidden_scan_pages returns that text
 * separately, and with_hidden_pages uses it where recognition found nothing. Documents are opened,
 * read and rendered by poppler under one mutex that is not recursive, so a function holding it
 * must not call another that takes it.
 */
#include "korvex/extractor/pdf.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <unicode/uchar.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "velk_text/chars.hpp"

namespace korvex::extractor::pdf {
namespace {

constexpr std::string_view log_target = "korvex::extractor::pdf";

// poppler's caches and font set-up are shared by every document in the
// process, so all use of it takes this one lock.
std::mutex& renderer_lock() {
    // Made on first use, which the language guarantees to happen once even when several threads
    // arrive together.
    static std::mutex lock;
    return lock;
}

// poppler reports every oddity of a damaged file; those belong in the debug log, not on stderr.
void route_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function(
            [](const std::string& message, void*) { base::log::debug(log_target, "poppler: {}", message); }, nullptr);
    });
}

using Document = std::unique_ptr<poppler::document>;

// Call with the renderer lock held.
base::Result<Document> open_document(const std::filesystem::path& path) {
    // This open only tests that the path can be opened as a regular file; poppler then opens it by
    // path itself.
    if (auto file = base::open_regular_file(path); !file) return base::failed(file);
    // Done before loading, so that messages about a damaged file already go to the log.
    route_poppler_messages();
    Document doc(poppler::document::load_from_file(path.string()));
    if (!doc) return base::fail(base::ErrorKind::invalid_input, fmt::format("{} is not a readable PDF", path.string()));
    if (doc->is_locked()) {
        return base::fail(base::ErrorKind::invalid_input, fmt::format("{} is protected by a password", path.string()));
    }
    return doc;
}

std::optional<std::string> page_text(const poppler::document& doc, int index, poppler::page::text_layout_enum layout) {
    const std::unique_ptr<poppler::page> page(doc.create_page(index));
    if (!page) return std::nullopt;
    // An empty rectangle asks poppler for the whole page. A page that cannot be created gives no
    // value, while a page without text gives an empty string.
    const poppler::byte_array utf8 = page->text(poppler::rectf(), layout).to_utf8();
    return std::string(utf8.begin(), utf8.end());
}

// Content-stream order: what a reader of the file's structure sees.
std::optional<std::string> structure_text(const poppler::document& doc, int index) {
    return page_text(doc, index, poppler::page::raw_order_layout);
}

// Reading order as laid out on the rendered page, line ends made "\n".
std::optional<std::string> rendered_text(const poppler::document& doc, int index) {
    auto text = page_text(doc, index, poppler::page::non_raw_non_physical_layout);
    if (!text) return text;
    std::string unified;
    unified.reserve(text->size());
    for (std::size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] != '\r') {
            unified += (*text)[i];
        } else if (i + 1 >= text->size() || (*text)[i + 1] != '\n') {
            unified += '\n';
        }
    }
    return unified;
}

// Tests the whole text but returns it trimmed. Refused and missing texts look the same to the
// caller, which is why the raw readings are kept separately for a second look.
std::optional<std::string> usable(const std::optional<std::string>& text) {
    if (!text || !pdf_text_is_usable(*text)) return std::nullopt;
    return velk_text::trim_space(*text);
}

bool is_alphanumeric(char32_t c) {
    // The Unicode property covers letters of all scripts, so text in Greek or Chinese is not taken
    // for garbage. The number types add digits, Roman numerals and fractions.
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Includes DEL and the range 0x80 to 0x9F besides the codes below the space. Tabs and line ends
// count as controls here; shares_of excepts them.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Lines as a line splitter counts them: a final line break adds no empty line.
std::size_t line_count(std::string_view text) {
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // "a\nb" and "a\nb\n" both have 2 lines, and an empty text has 0.
    return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// A run of one mark, as leaders draw it ("....", ". . . ."), counts as that
// mark once: a table of contents is text however many dots lead to its page
// numbers.
constexpr std::size_t leader_marks = 4;

// Where the leader starting at `at` ends, or at + 1 when none starts there.
std::size_t after_leader(std::u32string_view chars, std::size_t at) {
    // Accepts at most one space between marks and stops behind the last mark, so a space after the
    // leader is counted on its own. Four dots with single spaces end at + 7; three dots are too
    // few and give at + 1.
    const char32_t mark = chars[at];
    std::size_t end = at + 1;
    std::size_t marks = 1;
    for (;;) {
        const std::size_t next = end < chars.size() && chars[end] == U' ' ? end + 1 : end;
        if (next >= chars.size() || chars[next] != mark) break;
        end = next + 1;
        ++marks;
    }
    return marks >= leader_marks ? end : at + 1;
}

struct Shares {
    float printable;
    float alnum_or_space;
    float spaces;
};

// Shares of a trimmed, non-empty text.
Shares shares_of(std::u32string_view trimmed) {
    std::size_t n = 0, printable = 0, alnum_or_space = 0, spaces = 0;
    // n grows by one per round while i may jump over a whole leader.
    for (std::size_t i = 0; i < trimmed.size(); ++n) {
        const char32_t c = trimmed[i];
        const bool space = velk_text::is_space(c);
        const bool alnum = !space && is_alphanumeric(c);
        printable += !is_control(c) || c == U'\t' || c == U'\n' || c == U'\r';
        alnum_or_space += space || alnum;
        spaces += space;
        i = space || alnum ? i + 1 : after_leader(trimmed, i);
    }
    const auto count = static_cast<float>(n);
    return {static_cast<float>(printable) / count, static_cast<float>(alnum_or_space) / count,
            static_cast<float>(spaces) / count};
}

// Counts characters, not bytes, so two readings compare fairly whatever their script.
std::size_t non_space_count(std::string_view text) {
    const std::u32string chars = velk_text::to_chars(text);
    return static_cast<std::size_t>(
        std::count_if(chars.begin(), chars.end(), [](char32_t c) { return !velk_text::is_space(c); }));
}

// ---- hidden scans ----

constexpr std::size_t max_hidden_scan_pages = 10;
// Bounds the climb through the page tree, and so ends it when a node is its own ancestor.
constexpr std::size_t max_lineage = 16;
// Content of exactly this size still passes; one byte more gives the page up.
constexpr std::size_t max_page_content_bytes = std::size_t{64} << 20;

// The page and its ancestors, nearest first: at most 16 dictionaries, each
// parent reached by reference. A loop in the chain simply runs out of levels.
std::vector<QPDFObjectHandle> lineage(QPDFObjectHandle page) {
    std::vector<QPDFObjectHandle> chain;
    QPDFObjectHandle node = std::move(page);
    while (chain.size() < max_lineage && node.isDictionary()) {
        chain.push_back(node);
        QPDFObjectHandle parent = node.getKey("/Parent");
        // A parent stored directly instead of by reference ends the climb; the levels found so far
        // are kept.
        if (!parent.isIndirect()) break;
        node = parent;
    }
    return chain;
}

struct PageSize {
    float width;
    float height;
};

// The nearest array found decides. If it does not hold exactly four numbers the size is unknown,
// and no ancestor is tried in its place.
std::optional<PageSize> media_box(const std::vector<QPDFObjectHandle>& chain) {
    for (QPDFObjectHandle node : chain) {  // qpdf's lookups are not const; handles copy cheaply
        QPDFObjectHandle box = node.getKey("/MediaBox");
        if (!box.isArray()) continue;
        std::vector<float> numbers;
        for (auto& item : box.getArrayAsVector()) {
            if (item.isNumber()) numbers.push_back(static_cast<float>(item.getNumericValue()));
        }
        if (numbers.size() != 4) return std::nullopt;
        // The corners may come in either order, hence the absolute values: [0 792 612 0] gives 612
        // by 792 just as [0 0 612 792] does.
        return PageSize{std::abs(numbers[2] - numbers[0]), std::abs(numbers[3] - numbers[1])};
    }
    return std::nullopt;
}

// Whether `name` in the page's resources (its own, then inherited) is an image.
bool names_image(const std::vector<QPDFObjectHandle>& chain, const std::string& name) {
    for (QPDFObjectHandle node : chain) {
        QPDFObjectHandle resources = node.getKey("/Resources");
        if (!resources.isDictionary()) continue;
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        // A level that lacks the name is passed over, so an inherited picture is still found. The
        // first level with a stream under that name decides, whether it is an image or not.
        if (!xobjects.isDictionary() || !xobjects.hasKey(name)) continue;
        QPDFObjectHandle xobject = xobjects.getKey(name);
        if (!xobject.isStream()) continue;
        return xobject.getDict().getKey("/Subtype").isNameAndEquals("/Image");
    }
    return false;
}

// Walks the page's operators with the little state the page tests need. Only the
// last "cm" counts and the graphics-state stack is not followed: a scan
// draws its picture with one page-sized matrix.
class OperatorWalk : public QPDFObjectHandle::ParserCallbacks {
public:
    // Keeps a reference to the chain, which must outlive the walk.
    OperatorWalk(PageSize size, const std::vector<QPDFObjectHandle>& chain) : size_(size), chain_(chain) {}

    void handleObject(QPDFObjectHandle object) override {
        inline_image_ = inline_image_ || object.isInlineImage();
        if (!object.isOperator()) {
            // Operands come before their operator. Only the first 8 are kept, to bound memory on
            // endless arrays of them, while the count runs on so that apply can tell a wrong
            // number from a right one.
            if (operands_.size() < max_kept_operands) operands_.push_back(object);
            ++operand_count_;
            return;
        }
        apply(object.getOperatorValue());
        // Cleared after each operator, known or not; otherwise its operands would be taken for
        // those of the next one.
        operands_.clear();
        operand_count_ = 0;
    }
    void handleEOF() override {}

    // Needs both a page-sized picture and text, with no visible text at all. One visible line,
    // such as a stamped page number, makes it an ordinary page.
    bool hidden_scan() const { return picture_drawn_ && text_shown_ && only_invisible_text(); }
    bool only_invisible_text() const { return text_shown_ && !visible_text_shown_; }
    bool inline_image() const { return inline_image_; }  // BI ... ID ... EI

private:
    static constexpr std::size_t max_kept_operands = 8;

    void apply(const std::string& op) {
        if (op == "cm") {
            if (operand_count_ != 6) return;
            // The first and fourth numbers are the horizontal and vertical scale. If either is not
            // a number, the scale counts as unknown and later pictures are not taken as
            // page-sized.
            scale_known_ = operands_[0].isNumber() && operands_[3].isNumber();
            if (scale_known_) {
                scale_a_ = static_cast<float>(operands_[0].getNumericValue());
                scale_d_ = static_cast<float>(operands_[3].getNumericValue());
            }
        } else if (op == "Tr") {
            // A missing or odd operand falls back to 0, ordinary filled text, so that doubtful
            // text counts as visible.
            render_mode_ = !operands_.empty() && operands_[0].isInteger() ? operands_[0].getIntValue() : 0;
        } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
            text_shown_ = true;
            // Mode 3 neither fills nor strokes the glyphs, which is how a recognised text layer is
            // laid over a scan.
            if (render_mode_ != 3) visible_text_shown_ = true;
        } else if (op == "Do" && !operands_.empty() && operands_[0].isName()) {
            // The size test runs first because it is cheap; the name lookup climbs through the
            // resources.
            if (page_sized() && names_image(chain_, operands_[0].getName())) picture_drawn_ = true;
        }
    }

    bool page_sized() const {
        // Allows 10 per cent on each side. On a page of 612 by 792, "600 0 0 780 0 0 cm" passes,
        // being off by 12 and 12 where 61.2 and 79.2 are allowed. A mirrored picture with a
        // negative scale does not.
        return scale_known_ && std::abs(scale_a_ - size_.width) <= 0.1F * size_.width &&
               std::abs(scale_d_ - size_.height) <= 0.1F * size_.height;
    }

    PageSize size_;
    const std::vector<QPDFObjectHandle>& chain_;
    std::vector<QPDFObjectHandle> operands_;
    std::size_t operand_count_ = 0;
    // 0 is the mode a page starts with, so text shown before any "Tr" is visible.
    long long render_mode_ = 0;
    bool scale_known_ = false;
    float scale_a_ = 0;
    float scale_d_ = 0;
    bool text_shown_ = false;
    bool visible_text_shown_ = false;
    bool picture_drawn_ = false;
    bool inline_image_ = false;
};

// A page's decoded content, given up past the cap: a small compressed
// stream can inflate to gigabytes.
class CappedContent final : public Pipeline {
public:
    explicit CappedContent(std::string& out) : Pipeline("page content", nullptr), out_(out) {}

    void write(unsigned char const* data, size_t length) override {
        // Tested before appending, so the string does not grow past the cap. The flag outlasts the
        // exception: a caller that gets control back can still see that the content is cut short.
        if (overflowed_ || out_.size() + length > max_page_content_bytes) {
            overflowed_ = true;
            throw std::length_error("page content too large");
        }
        out_.append(reinterpret_cast<const char*>(data), length);
    }
    void finish() override {}
    bool overflowed() const { return overflowed_; }

private:
    std::string& out_;
    bool overflowed_ = false;
};

bool is_hidden_scan(QPDF& qpdf, QPDFPageObjectHelper& page) {
    const std::vector<QPDFObjectHandle> chain = lineage(page.getObjectHandle());
    const auto size = media_box(chain);
    // Without a size no picture can be judged page-sized, so the page is left as an ordinary one.
    if (!size) return false;
    std::string content;
    CappedContent sink(content);
    page.pipeContents(&sink);
    if (sink.overflowed()) return false;
    OperatorWalk walk(*size, chain);
    // The parser wants a stream object, so the decoded content is wrapped in a new one. It belongs
    // to the QPDF in memory; the file on disk is not touched.
    QPDFObjectHandle::parseContentStream(qpdf.newStream(content), &walk);
    return walk.hidden_scan();
}

// Fonts whose codes surely give the characters drawn: a ToUnicode map, or a
// simple standard font in a standard encoding. Any other font's text may be
// codes that only look like text, which recognition reads better.
bool maps_to_unicode(QPDFObjectHandle font) {
    if (!font.isDictionary()) return false;
    // A ToUnicode map settles the matter for any font type; the tests below are for fonts without
    // one.
    if (font.getKey("/ToUnicode").isStream()) return true;
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    if (!subtype.isNameAndEquals("/Type1") && !subtype.isNameAndEquals("/TrueType")) return false;
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    if (encoding.isName()) {
        const std::string name = encoding.getName();
        return name == "/WinAnsiEncoding" || name == "/MacRomanEncoding" || name == "/StandardEncoding";
    }
    if (!encoding.isNull()) return false;  // Differences may name glyphs anything
    // With no encoding given, only the fonts named below pass. An embedded subset with a prefixed
    // name does not match and is refused.
    QPDFObjectHandle base = font.getKey("/BaseFont");
    if (!base.isName()) return false;
    static const std::set<std::string> standard = {
        "/Times-Roman", "/Times-Bold",     "/Times-Italic",      "/Times-BoldItalic",
        "/Helvetica",   "/Helvetica-Bold", "/Helvetica-Oblique", "/Helvetica-BoldOblique",
        "/Courier",     "/Courier-Bold",   "/Courier-Oblique",   "/Courier-BoldOblique"};
    return standard.contains(base.getName());
}

bool fonts_map_to_unicode(QPDFObjectHandle resources) {
    // No resources or no fonts counts as mapped: there is no font to distrust. One font that does
    // not map is enough to make the answer false, even if the page hardly uses it.
    if (!resources.isDictionary()) return true;
    QPDFObjectHandle fonts = resources.getKey("/Font");
    if (!fonts.isDictionary()) return true;
    for (const auto& [name, font] : fonts.ditems()) {
        if (!maps_to_unicode(font)) return false;
    }
    return true;
}

// Text drawn only invisibly is a recognition's guess laid over a picture,
// not characters drawn, whatever its fonts.
PageLook look_of(QPDF& qpdf, QPDFPageObjectHelper& page) {
    PageLook look{false, fonts_map_to_unicode(page.getAttribute("/Resources", false))};
    // The first argument makes qpdf go into form XObjects too, so a picture inside a form counts.
    // Inline images are not resources and are found by the walk further down.
    page.forEachImage(true, [&look](QPDFObjectHandle&, QPDFObjectHandle&, const std::string&) { look.picture = true; });
    page.forEachFormXObject(true, [&look](QPDFObjectHandle& form, QPDFObjectHandle&, const std::string&) {
        look.fonts_map_to_unicode =
            look.fonts_map_to_unicode && fonts_map_to_unicode(form.getDict().getKey("/Resources"));
    });
    std::string content;
    CappedContent sink(content);
    page.pipeContents(&sink);
    // The strictest look possible: short text is refused because of the picture, and longer text
    // must pass all the share tests.
    if (sink.overflowed()) return {true, false};
    const std::vector<QPDFObjectHandle> chain = lineage(page.getObjectHandle());
    // The size matters only for the page-sized picture test, whose result is not asked for here,
    // so a page without a media box can do with zeros.
    OperatorWalk walk(media_box(chain).value_or(PageSize{0, 0}), chain);
    QPDFObjectHandle::parseContentStream(qpdf.newStream(content), &walk);
    look.picture = look.picture || walk.inline_image();
    look.fonts_map_to_unicode = look.fonts_map_to_unicode && !walk.only_invisible_text();
    return look;
}

// Calls `each` on every page, numbered from 1, unless the document has more
// than `max_pages`. qpdf throws on damage, which ends the walk (false) or,
// within a page, skips that page.
bool for_each_page(const std::filesystem::path& path, std::size_t max_pages,
                   const std::function<void(QPDF&, QPDFPageObjectHelper&, std::uint32_t)>& each) {
    auto file = base::open_regular_file(path);  // never a pipe or device, which could block
    if (!file) return false;
    FILE* stream = ::fdopen(file->get(), "rb");
    // On failure the descriptor still belongs to `file`, which is why release comes after this
    // test and not before.
    if (stream == nullptr) return false;
    file->release();  // the stream owns it now; qpdf closes it
    try {
        QPDF qpdf;
        qpdf.setSuppressWarnings(true);
        qpdf.processFile(path.c_str(), stream, true);
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(qpdf).getAllPages();
        // Counts as a successful read with no pages visited, so the caller gets an empty result
        // and not a failure.
        if (pages.size() > max_pages) return true;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // The inner try keeps one bad page from ending the walk. Callers therefore store a
            // page's result in one last step, so a page that throws halfway leaves nothing behind.
            try {
                each(qpdf, pages[i], static_cast<std::uint32_t>(i + 1));
            } catch (const std::exception&) {
                // an unreadable page is skipped
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Page numbers of the hidden scans; any failure counts as none.
std::vector<std::uint32_t> hidden_scan_numbers(const std::filesystem::path& path) {
    std::vector<std::uint32_t> numbers;
    const bool read =
        for_each_page(path, max_hidden_scan_pages, [&numbers](QPDF& qpdf, QPDFPageObjectHelper& page, std::uint32_t n) {
            if (is_hidden_scan(qpdf, page)) numbers.push_back(n);
        });
    // A document over the page limit also ends up here with an empty list, since its pages were
    // not visited.
    return read ? numbers : std::vector<std::uint32_t>{};
}

// The looks of the pages asked that could be read.
std::map<std::uint32_t, PageLook> page_looks(const std::filesystem::path& path, const std::set<std::uint32_t>& asked) {
    std::map<std::uint32_t, PageLook> looks;
    // No page limit here, unlike the hidden-scan search: the pages asked for may be anywhere in
    // the document, and those not asked for cost only the lookup.
    const bool read = for_each_page(path, std::numeric_limits<std::size_t>::max(),
                                    [&](QPDF& qpdf, QPDFPageObjectHelper& page, std::uint32_t number) {
                                        if (asked.contains(number)) looks.emplace(number, look_of(qpdf, page));
                                    });
    return read ? looks : std::map<std::uint32_t, PageLook>{};
}

// Both readings of a page whose text failed the usability test.
struct Refused {
    std::optional<std::string> structure;
    std::optional<std::string> rendered;
};

// A second look at the pages whose text failed the usability test, with what
// the pages hold.
void keep_texts_on_second_look(const std::filesystem::path& path, std::vector<PdfPage>& pages,
                               const std::map<std::uint32_t, Refused>& refused) {
    std::set<std::uint32_t> asked;
    for (const auto& page : pages) {
        const auto texts = refused.find(page.number);
        // Passes over pages that have a text by now, perhaps from the rendered reading, and pages
        // that were never refused.
        if (page.text || texts == refused.end()) continue;
        const auto blank = [](const std::optional<std::string>& text) {
            return !text || velk_text::trim_space(*text).empty();
        };
        // A page where both readings are blank has nothing to rescue. One with characters in
        // either reading is asked about.
        if (!blank(texts->second.structure) || !blank(texts->second.rendered)) asked.insert(page.number);
    }
    if (asked.empty()) return;  // spares most documents a second parse
    const std::map<std::uint32_t, PageLook> looks = page_looks(path, asked);
    for (auto& page : pages) {
        const auto look = looks.find(page.number);
        // Pages not asked for and pages qpdf could not read have no look, and keep what they had.
        if (look == looks.end()) continue;
        const auto test = [&](const std::optional<std::string>& text) -> std::optional<std::string> {
            if (!text || !pdf_text_is_usable_on(*text, look->second)) return std::nullopt;
            return velk_text::trim_space(*text);
        };
        // Cannot miss: looks holds only numbers that were asked for, and those were found in
        // refused.
        const Refused& texts = refused.at(page.number);
        // The same choice as in the first round, now between the readings that pass the milder
        // test. If neither does, the page stays without text.
        page.text = choose_page_text(test(texts.structure), test(texts.rendered));
    }
}

// ---- rendering ----

base::Result<PageImage> render(const poppler::page_renderer& renderer, const poppler::page& page,
                               std::uint32_t number) {
    const poppler::rectf box = page.page_rect();
    // A page turned by a quarter is drawn with its sides swapped, so its box height becomes the
    // width of the image.
    const bool turned = page.orientation() == poppler::page::landscape || page.orientation() == poppler::page::seascape;
    const double width = turned ? box.height() : box.width();
    const double height = turned ? box.width() : box.height();
    // Written as "not greater" so that NaN is refused as well; a zero width would spoil the
    // division below.
    if (!(width > 0) || !(height > 0)) return base::fail(base::ErrorKind::invalid_input, "the page has no size");
    // Box sizes are in points, 72 to the inch, so this resolution makes every image raster_width
    // pixels wide. A page of 612 by 792 then gets a height of about 1.29 times raster_width. The
    // height is checked before rendering, so a very long page does not cost the memory first.
    const double dpi = raster_width * 72.0 / width;
    if (height * dpi / 72.0 > max_raster_height) {
        return base::fail(base::ErrorKind::invalid_input, "the page is too tall to render");
    }
    const poppler::image image = renderer.render_page(&page, dpi, dpi);
    if (!image.is_valid()) return base::fail(base::ErrorKind::internal, "the renderer gave no image");
    PageImage out{number, image.width(), image.height(), {}};
    out.gray.reserve(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()));
    for (int row = 0; row < image.height(); ++row) {
        // Rows may be padded, so each starts at a multiple of bytes_per_row but only width bytes
        // are taken. This relies on the one-byte gray format set in rasterize_each.
        const char* line = image.const_data() + static_cast<std::ptrdiff_t>(row) * image.bytes_per_row();
        out.gray.insert(out.gray.end(), line, line + image.width());
    }
    return out;
}

std::vector<std::uint32_t> pages_to_render(const std::optional<std::vector<std::uint32_t>>& asked, std::uint32_t limit,
                                           int page_count) {
    // Takes the first entries of the list as they are, in their order and with any repeats;
    // numbers outside the document are caught by rasterize_each. Without a list, a limit of 10 on
    // a document of 3 pages gives 1, 2, 3.
    if (asked) return {asked->begin(), asked->begin() + std::min<std::size_t>(asked->size(), limit)};
    std::vector<std::uint32_t> numbers;
    const auto last = std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(std::max(page_count, 0)));
    for (std::uint32_t n = 1; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

}  // namespace

std::string PdfNative::native_text() const {
    std::string text;
    for (const auto& page : pages) {
        if (!page.text) continue;
        // Separates pages by a blank line and puts nothing before the first one that has text.
        if (!text.empty()) text += "\n\n";
        text += *page.text;
    }
    return text;
}

// Lists pages in document order, including the hidden scans whose text was reset.
std::vector<std::uint32_t> PdfNative::pages_without_text() const {
    std::vector<std::uint32_t> numbers;
    for (const auto& page : pages) {
        if (!page.text) numbers.push_back(page.number);
    }
    return numbers;
}

bool pdf_text_is_usable(std::string_view text) {
    const std::u32string chars = velk_text::to_chars(text);
    const std::u32string_view trimmed = velk_text::trim_space(chars);
    // Counted in characters after trimming. It also keeps an empty text away from shares_of.
    if (trimmed.size() < 50) return false;
    const Shares shares = shares_of(trimmed);
    return shares.printable >= 0.85F && shares.alnum_or_space >= 0.55F && shares.spaces >= 0.05F;
}

bool pdf_text_is_usable_on(std::string_view text, const PageLook& look) {
    const std::u32string chars = velk_text::to_chars(text);
    const std::u32string_view trimmed = velk_text::trim_space(chars);
    const bool short_text = trimmed.size() < 50;
    // The empty test must stay ahead of shares_of. Short text is trusted only on a page without
    // pictures: "Invoice 2041" alone on a page may be all there is, but beside a picture it may be
    // a caption while the real text is in the picture.
    if (trimmed.empty() || (short_text && look.picture)) return false;
    const Shares shares = shares_of(trimmed);
    if (shares.printable < 0.85F) return false;
    // With sound character maps, many digits, signs or missing spaces are no reason to refuse, so
    // a table of figures or a text in a script without spaces gets through.
    if (look.fonts_map_to_unicode) return true;
    // For short text the share of spaces is waived, since a single word or heading may have none.
    return shares.alnum_or_space >= 0.55F && (short_text || shares.spaces >= 0.05F);
}

std::size_t spaced_char_artifacts(std::string_view text) {
    const std::u32string chars = velk_text::to_chars(text);
    std::size_t count = 0;
    std::size_t word_length = 0;
    char32_t word_char = 0;
    // Runs one step past the end so that the last word is closed like the others. "H e l l o"
    // counts 5 and "a b cat" counts 2; a lone dash is not counted, as it is no letter or digit.
    for (std::size_t i = 0; i <= chars.size(); ++i) {
        if (i == chars.size() || velk_text::is_space(chars[i])) {
            if (word_length == 1 && is_alphanumeric(word_char)) ++count;
            word_length = 0;
        } else {
            word_char = chars[i];
            ++word_length;
        }
    }
    return count;
}

std::optional<std::string> choose_page_text(const std::optional<std::string>& structure,
                                            const std::optional<std::string>& rendered) {
    if (!structure) return rendered;
    if (!rendered) return structure;
    // The rendered reading is meant for pages whose structure text has run together into a line or
    // two, so it must itself show at least 4 lines.
    if (line_count(*structure) >= 3 || line_count(*rendered) < 4) return structure;
    // In whole numbers, the rendered text must hold at least 90 per cent of the characters.
    // Against 1,000 in the structure text, 950 pass (9,500 to 9,000) and 890 do not (8,900 to
    // 9,000).
    if (10 * non_space_count(*rendered) < 9 * non_space_count(*structure)) return structure;
    // Refuses a layout that has torn words into single letters; a tie goes to the rendered
    // reading.
    if (spaced_char_artifacts(*rendered) > spaced_char_artifacts(*structure)) return structure;
    return rendered;
}

base::Result<std::vector<PdfPage>> native_pages(base::Result<std::vector<PdfPage>> structure,
                                                std::optional<std::vector<PdfPage>> rendered) {
    // If the structure reading failed, the rendered pages stand in for it, and the error is
    // returned only when there are none.
    if (!structure) {
        if (!rendered) return base::failed(structure);
        return std::move(*rendered);
    }
    if (!rendered) return structure;
    // Matched by number, not by position, because the rendered list may lack pages. A page without
    // a match keeps its structure text.
    std::map<std::uint32_t, std::optional<std::string>> rendered_by_number;
    for (auto& page : *rendered) rendered_by_number.emplace(page.number, std::move(page.text));
    for (auto& page : *structure) {
        const auto match = rendered_by_number.find(page.number);
        page.text = choose_page_text(page.text, match == rendered_by_number.end() ? std::nullopt : match->second);
    }
    return structure;
}

base::Result<PdfNative> extract_pdf_native_blocking(const std::filesystem::path& path) {
    base::Result<std::vector<PdfPage>> structure = std::vector<PdfPage>{};
    std::optional<std::vector<PdfPage>> rendered;
    std::map<std::uint32_t, Refused> refused;
    {
        // The lock ends with this block. hidden_scan_pages below takes it again and would deadlock
        // if it were still held.
        const std::lock_guard hold(renderer_lock());
        auto doc = open_document(path);
        if (!doc) {
            structure = std::unexpected(doc.error());
        } else {
            // Set only once the document is open. After a failed open it stays empty, so
            // native_pages returns the error and not an empty list of pages.
            rendered.emplace();
            for (int i = 0; i < (*doc)->pages(); ++i) {
                const auto number = static_cast<std::uint32_t>(i + 1);
                auto raw = structure_text(**doc, i);
                auto text = usable(raw);
                // The rendered reading can only win where the structure text is
                // missing or nearly one line; other pages are spared the second pass.
                if (!text || line_count(*text) < 3) {
                    auto raw_rendered = rendered_text(**doc, i);
                    rendered->push_back(PdfPage{number, usable(raw_rendered)});
                    // The raw readings are moved only now, after both have been tested.
                    if (!text) refused.emplace(number, Refused{std::move(raw), std::move(raw_rendered)});
                }
                structure->push_back(PdfPage{number, std::move(text)});
            }
        }
    }
    auto pages = native_pages(std::move(structure), std::move(rendered));
    if (!pages) return base::failed(pages);
    // Must come before the hidden scans are reset, or it could give their text back.
    keep_texts_on_second_look(path, *pages, refused);
    const auto hidden = hidden_scan_pages(path);
    for (auto& page : *pages) {
        if (hidden.contains(page.number)) page.text.reset();
    }
    return PdfNative{std::move(*pages)};
}

std::map<std::uint32_t, std::string> hidden_scan_pages(const std::filesystem::path& path) {
    // Found with qpdf before the lock is taken, so other threads can use poppler meanwhile. With
    // no hidden scans the document is not opened a second time.
    const std::vector<std::uint32_t> numbers = hidden_scan_numbers(path);
    std::map<std::uint32_t, std::string> hidden;
    if (numbers.empty()) return hidden;
    const std::lock_guard hold(renderer_lock());
    const auto doc = open_document(path);
    for (const std::uint32_t number : numbers) {
        const auto text = doc ? structure_text(**doc, static_cast<int>(number) - 1) : std::nullopt;
        // A scan whose text cannot be read stays in the map with an empty string, since callers
        // use the keys to tell which pages are hidden scans.
        hidden.emplace(number, text ? velk_text::trim_space(*text) : std::string());
    }
    return hidden;
}

std::vector<std::string> with_hidden_pages(const std::map<std::uint32_t, std::string>& recognised,
                                           const std::map<std::uint32_t, std::string>& hidden) {
    std::map<std::uint32_t, std::string> merged;
    for (const auto& [number, text] : recognised) {
        // Blank results are left out so that the hidden text can take their place. With recognised
        // {1: "A", 2: " "} and hidden {1: "x", 2: "B"} the result is "A", "B".
        if (!velk_text::trim_space(text).empty()) merged.emplace(number, text);
    }
    for (const auto& [number, text] : hidden) {
        if (!velk_text::trim_space(text).empty()) merged.emplace(number, text);  // recognition wins
    }
    std::vector<std::string> texts;
    // The map gives the texts in page order; the page numbers are lost here.
    for (auto& [number, text] : merged) texts.push_back(std::move(text));
    return texts;
}

// Asks poppler whether this build can render at all. It does not take the renderer lock, which
// rasterize_each relies on when it calls this with the lock held.
bool pdfium_available() { return poppler::page_renderer::can_render(); }

base::Result<std::vector<PageImage>> rasterize_blocking(const std::filesystem::path& path,
                                                        const std::optional<std::vector<std::uint32_t>>& pages,
                                                        std::uint32_t limit) {
    // Holds all images in memory at once; rasterize_each hands them over one at a time for callers
    // that need not keep them.
    std::vector<PageImage> images;
    auto pass = rasterize_each(path, pages, limit, [&images](PageImage image) {
        images.push_back(std::move(image));
        return true;
    });
    if (!pass) return base::failed(pass);
    return images;
}

base::Result<RasterPass> rasterize_each(const std::filesystem::path& path,
                                        const std::optional<std::vector<std::uint32_t>>& pages, std::uint32_t limit,
                                        const std::function<bool(PageImage)>& each) {
    // Held for the whole pass, the calls of `each` included. The callback must not call anything
    // here that takes the lock, and a slow one keeps all other poppler work waiting.
    const std::lock_guard hold(renderer_lock());
    if (!pdfium_available()) return base::fail(base::ErrorKind::unavailable, "pdfium unavailable");
    auto doc = open_document(path);
    if (!doc) return base::failed(doc);
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);

    const int page_count = (*doc)->pages();
    RasterPass pass{static_cast<std::uint32_t>(std::max(page_count, 0)), 0};
    for (const std::uint32_t number : pages_to_render(pages, limit, page_count)) {
        // The range is checked before the cast and the subtraction, so page 0 or a number past the
        // end gives a null page and a warning.
        const std::unique_ptr<poppler::page> page(number >= 1 && number <= pass.page_count
                                                      ? (*doc)->create_page(static_cast<int>(number) - 1)
                                                      : nullptr);
        if (!page) {
            base::log::warn(log_target, "PDF {}: page {} not rasterizable: {}", path.string(), number, "no such page");
        } else if (auto image = render(renderer, *page, number); !image) {
            base::log::warn(log_target, "PDF {}: render failed for page {}: {}", path.string(), number,
                            image.error().message);
        } else if (!each(std::move(*image))) {
            break;
        }
        // Missing and failed pages count too, so handled tells how many requests were dealt with,
        // not how many images were made.
        ++pass.handled;
    }
    return pass;
}

}  // namespace korvex::extractor::pdf

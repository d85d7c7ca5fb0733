/*
 * Feeds small pages to html_to_text and compares the whole result, since paragraphs must be parted
 * by one blank line while list items and br give a single line feed.
 */
#include "korvex/extractor/html_text.hpp"

#include <gtest/gtest.h>

namespace korvex::extractor::html_text {
namespace {

TEST(HtmlText, PlainTextOfAPage) {
    // Character 0 becomes U+FFFD, the bytes EF BF BD, while the unknown &bogus; stays as written.
    // An opening "<b" cut off at the end is dropped.
    const struct {
        const char* name;
        std::string html;
        std::string text;
    } cases[] = {
        {"blank", "  \n ", ""},
        {"head, script and style dropped",
         "<html><head><title>T</title><script>console.log('test');</script><style>body { margin: 0; }</style></head>"
         "<body><h1>Hello</h1><p>This is a   test\narticle.</p><div class=\"ad\">Advertisement</div><p>More.</p></body></html>",
         "Hello\n\nThis is a test article.\n\nAdvertisement\n\nMore."},
        {"list items", "<ul><li>one</li><li>two</li></ul>", "* one\n* two"},
        {"entities", "<p>a &amp; b &lt;c&gt; &#233;&#x4E2D; &nbsp;x &bogus; &#0;</p>", "a & b <c> é中  x &bogus; \xef\xbf\xbd"},
        {"comments and an unclosed tag", "x<!-- <p>hidden</p> -->y<b", "xy"},
        {"a script never closed hides the rest", "a<script>b", "a"},
        {"line breaks", "one<br>two<br/>three", "one\ntwo\nthree"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

}  // namespace
}  // namespace korvex::extractor::html_text

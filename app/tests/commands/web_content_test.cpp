/*
 * Pages and PDFs saved by address are checked from the judging of the address to the row in
 * velk.db and the text file it points at. The address test compares strings only. The saving tests
 * share a fixture that joins a temporary database, an HTTP server on a loopback port and the
 * reader program. A save enters through the command router or straight through save_web_content,
 * and the test then follows content_path from the row back to the stored text.
 */
#include "velk_terminal/commands/web_content.hpp"

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "command_harness.hpp"
#include "velk_terminal/core/db.hpp"
#include "velk_testing/pdf_writer.hpp"
#include "velk_testing/support.hpp"

namespace velk_terminal::commands::web_content {
namespace {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using velk_testing::ok;

TEST(WebContentAddresses, PdfTypeAndFileName) {
    // The word is matched in either case as an extension, as a query value such as format=pdf, or
    // as a whole path segment, so /pdf/123 counts while /pdfs does not.
    for (const char* pdf : {"https://a.b/X.PDF", "https://a.b/get?format=pdf", "https://a.b/x?download=pdf",
                            "https://a.b/pdf/123", "https://a.b/r.pdf?x=1"})
        EXPECT_TRUE(looks_like_pdf_url(pdf)) << pdf;
    for (const char* page : {"https://a.b/pdfs", "not a url", "https://a.b/x.pdf.html"}) EXPECT_FALSE(looks_like_pdf_url(page)) << page;

    // Two rows fix the order of the rules: a /docs/ path outranks a social host, and a .pdf ending
    // outranks a /blog/ path.
    const struct {
        const char* url;
        const char* type;
    } types[] = {{"https://twitter.com/docs/x", "Documentation"}, {"https://a.b/BLOG/x", "Blog"},
                 {"https://a.b/news/1", "News"}, {"https://reddit.com/r/x", "Social"}, {"https://a.b/x", "Article"},
                 {"https://a.b/blog/x.pdf", "PDF"}};
    for (const auto& t : types) EXPECT_EQ(classify_content_type(t.url), t.type) << t.url;

    // The host comes back in its ASCII form, lowercased before it is encoded, so the capital
    // letter gives the same name as the small one.
    EXPECT_EQ(extract_domain("https://Ä.b/x"), "xn--4ca.b");
    EXPECT_EQ(extract_domain("nothing"), "unknown");
    EXPECT_EQ(url_to_filename("https://a.b/docs/x-1", 7), "7_a_b_docs_x-1.txt");
    EXPECT_EQ(url_to_filename("https://a.b/", 7), "7_a_b_.txt");
    EXPECT_EQ(url_to_filename("no address", 7), "7_unknown_index.txt");
    EXPECT_EQ(url_to_filename("https://xn--bcher-kva.example/", 1), "1_xn--bcher-kva_example_.txt");
    // The path part stops at 50 characters, so 80 letters leave 50 and the id, host and extension
    // stay whole.
    EXPECT_EQ(url_to_filename("https://a.b/" + std::string(80, 'p'), 7), "7_a_b_" + std::string(50, 'p') + ".txt");
    EXPECT_EQ(url_to_filename("https://a.b/日本語", 7), "7_a_b__E6_97_A5_E6_9C_AC_E8_AA_9E.txt") << "as the parser escapes it";
    // With a 300-letter host the name would pass the limit, so the host is what gets shortened:
    // the 50 path characters and the extension survive at the end.
    const std::string long_host = url_to_filename("https://" + std::string(300, 'h') + "/" + std::string(60, 'p'), 12);
    EXPECT_EQ(long_host.size(), max_file_name_bytes);
    EXPECT_TRUE(long_host.ends_with("_" + std::string(50, 'p') + ".txt"));
}

// Serves /doc.pdf (a PDF), /typed (a PDF whose address does not say so,
// Content-Type "Application/PDF; x=1"), /missing.pdf (404) and /endless.pdf
// (bytes without end).
class PdfServer {
public:
    explicit PdfServer(std::string pdf) : pdf_(std::move(pdf)) {
        // The thread starts in the constructor body, when the acceptor and the flag declared
        // further down already exist. It serves one connection at a time.
        thread_ = std::thread([this] {
            while (!stopping_) {
                tcp::socket socket(io_);
                boost::system::error_code error;
                acceptor_.accept(socket, error);
                if (error || stopping_) return;
                serve(socket);
            }
        });
    }
    ~PdfServer() {
        // The flag has to be set before the knock. accept blocks, and the throwaway connection is
        // what wakes it; a knock that came first could be served as a request, after which the
        // loop would block again and join would never return.
        stopping_ = true;
        boost::system::error_code ignored;
        tcp::socket knock(io_);
        knock.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::string url(std::string_view path) const {
        // The port is read back from the acceptor because it was bound to port 0, which lets the
        // system pick a free one.
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }

private:
    void serve(tcp::socket& socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code error;
        http::read(socket, buffer, request, error);
        if (error) return;
        const std::string target(request.target());
        if (target == "/endless.pdf") {
            // Written by hand without a Content-Length, so the client can't learn the size in
            // advance and the body ends only when the connection closes.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nConnection: close\r\n\r\n%PDF-1.7\n";
            boost::asio::write(socket, boost::asio::buffer(head), error);
            const std::string block(1 << 20, ' ');
            // The loop ends as soon as the client hangs up and a write fails. Otherwise it stops
            // after 200 blocks of 1 MiB, so a client that reads on can't hold the thread forever.
            for (int i = 0; i < 200 && !error; ++i) boost::asio::write(socket, boost::asio::buffer(block), error);
            return;
        }
        http::response<http::string_body> response{http::status::ok, 11};
        if (target == "/doc.pdf" || target == "/typed") {
            response.set(http::field::content_type, target == "/typed" ? "Application/PDF; x=1" : "application/pdf");
            response.body() = pdf_;
        } else {
            response.result(http::status::not_found);
        }
        // Sets Content-Length from the body before the method is looked at, so HEAD and GET answer
        // with the same headers.
        response.prepare_payload();
        if (request.method() == http::verb::head) {
            http::response_serializer<http::string_body> only_head(response);
            http::write_header(socket, only_head, error);
        } else {
            http::write(socket, response, error);
        }
    }

    std::string pdf_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Members are built in order and destroyed in reverse: the harness, whose commands use the
// services, goes before the server and the database.
struct SavedPages : ::testing::Test, velk_testing::TempFiles {
    velk_terminal::db::AppDatabase app{temp.path() / "velk.db"};
    PdfServer server{velk_testing::pdf_document({{velk_testing::pdf_text_content(
        {"Harbour fees for boats are paid at the office by the quay.", "The summer season runs from May until the end of September.",
         "Moorings are given out in the order the requests arrive."}), ""}})};
    Services services;
    velk_testing::CommandHarness harness;

    void SetUp() override {
        ok(app.init());
        services = {.open_app_db = [this] { return app.open(); },
                    .content_dir = temp.path() / "web_content",
                    .read = reader_processes(KORVEX_READER_PATH)};
        ok(register_web_content_commands(harness.router, services));
    }
    std::string saved_text(std::int64_t id) {
        auto db = ok(app.open());
        const auto path = ok(db.query_row<std::string>("SELECT content_path FROM web_content WHERE id = ?1", id));
        return ok(base::read_file(path.value(), 1 << 20));
    }
};

TEST_F(SavedPages, TheTestPageTwiceIsOneRow) {
    const auto first = harness.value("test_save_web_content", {{"url", "https://a.b/x"}, {"title", "Boats"}});
    // The word Advertisement is expected in the text: this page's advert paragraph is kept, not
    // filtered out.
    EXPECT_EQ(saved_text(first.get<std::int64_t>()),
              "Boats\n\nThis is a test article with some content.\n\nIt has several paragraphs for testing the text "
              "extraction.\n\nAdvertisement\n\nMore content after the ad.");
    const auto again = harness.value("test_save_web_content", {{"url", "https://a.b/x"}, {"title", "Ships"}});
    // Saving the same address again returns the first id and rewrites the title in that row, so
    // the count stays at 1.
    EXPECT_EQ(again, first);
    EXPECT_EQ(harness.value("get_web_content_count"), 1);
    auto db = ok(app.open());
    EXPECT_EQ(ok(db.query_row<std::string>("SELECT title FROM web_content")).value(), "Ships");
}

TEST_F(SavedPages, PdfsAreReadAndEveryFailureFallsBackToTheHtml) {
    const struct {
        const char* name;
        std::string url;
        std::string html;
        std::string text;
    } cases[] = {
        {"a PDF address", server.url("/doc.pdf"), "<p>page</p>", "Harbour fees for boats"},
        {"blank HTML, a PDF by its type", server.url("/typed"), " ", "Harbour fees for boats"},
        {"blank HTML, not a PDF", server.url("/page"), "", ""},
        {"a missing PDF", server.url("/missing.pdf"), "<p>fallback</p>", "fallback"},
        {"an endless PDF", server.url("/endless.pdf"), "<p>too long</p>", "too long"},
        {"not http", "ftp://a.b/x.pdf", "<p>ftp</p>", "ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = ok(save_web_content(services, c.url, "T", c.html));
        const std::string saved = saved_text(id);
        // Only the beginning is compared, since a PDF's text goes on after it. An empty
        // expectation would match anything here, so the check below asks for an empty file.
        EXPECT_EQ(saved.substr(0, c.text.size()), c.text);
        if (c.text.empty()) {
            EXPECT_EQ(saved, "");
        }
    }
    // The six addresses differ, so six files must be there: a failed download leaves no extra file
    // behind.
    EXPECT_TRUE(velk_testing::names_in(temp.path() / "web_content").size() == std::size(cases));
}

}  // namespace
}  // namespace velk_terminal::commands::web_content

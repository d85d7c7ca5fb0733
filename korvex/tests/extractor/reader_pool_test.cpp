/*
 * Tests the pool of reader processes from the bytes up: the coding of requests and answers, the
 * length-prefixed frames that carry them over a pipe, the serve loop that answers them, and then
 * whole pools running the real reader program. The frame tests build their bytes by hand with u32
 * and field, so a mistake shared by the encoder and the decoder still shows. The serve test runs
 * the loop in its own thread over two pipes, which must therefore be filled and closed in a fixed
 * order. The pool tests watch started() and resting() to tell whether a process was reused,
 * replaced or ended.
 */
#include "korvex/extractor/reader_pool.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace pool = korvex::extractor::reader_pool;
using pool::ReadRequest;
using pool::Reading;
using velk_testing::ok;
using namespace std::string_literals;

// Writes the lowest byte first whatever the machine's own byte order: 300 becomes 2C 01 00 00.
std::string u32(std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}
// A field is its length in four bytes followed by its bytes, so it may hold a NUL or be empty:
// field("0") is 01 00 00 00 30.
std::string field(const std::string& bytes) { return u32(static_cast<std::uint32_t>(bytes.size())) + bytes; }

// A request frame field by field; `member` adds the ninth.
std::string request_frame(const std::string& reader, const std::string& path, const std::string& hearing = "0",
                          const std::string& side = "0", const std::string& pages = "", const std::string& limit = "0",
                          const std::optional<std::string>& member = std::nullopt, const std::string& helper = "",
                          const std::string& models = "") {
    // The order of the fields is the wire format. The parameters follow another order: helper and
    // models come last there so that most callers can leave them out, yet in the frame they stand
    // before the member.
    std::string frame = field(reader) + field(path) + field(hearing) + field(side) + field(pages) + field(limit) +
                        field(helper) + field(models);
    // An absent member adds no field, while an empty one adds a field of length 0, so the two stay
    // apart on the wire.
    return member ? frame + field(*member) : frame;
}

TEST(ReaderFramesTest, RequestsAndAnswersSurviveTheTripAndHostileFramesAreRefused) {
    // Exactly as many pages as a request may list; one more is refused further down.
    const std::vector<std::uint32_t> most_pages(pool::max_request_pages, 7);
    // The paths and members hold a byte that is not valid UTF-8, because file names are plain
    // bytes and must come back unchanged. A member of "" must stay different from no member, and a
    // member that climbs out with ../ is still carried as it is: decoding does not judge it.
    for (const ReadRequest& request :
         {ReadRequest{"mail", "/a/b \xff.eml", true}, ReadRequest{"picture", "/p.jpg", false, 224},
          ReadRequest{"picture", "/p.jpg", false, pool::max_picture_side},
          ReadRequest{.reader = "recognise_pages",
          .path = "/a.zip",
          .member = "docs/s.pdf",
          .pages = {3, 1, UINT32_MAX},
          .limit = 200},
          ReadRequest{.reader = "recognise_pages", .path = "/s.pdf", .pages = most_pages, .limit = UINT32_MAX},
          ReadRequest{.reader = "pdf", .path = "/a.tar", .member = "../../etc/\xff passwd"},
          ReadRequest{.reader = "pdf", .path = "/a.zip", .member = ""},
          ReadRequest{.reader = "recognise_pages",
          .path = "/a.zip",
          .member = "s.pdf",
          .pages = {2},
          .limit = 1,
          .helper = "/usr/bin/glyph scan",
          .models = "/m \xff"},
          ReadRequest{.reader = "recognise_picture", .path = "/p.png", .models = "/m"}}) {
        EXPECT_EQ(ok(pool::decode_request(pool::encode_request(request))), request) << request.reader;
    }
    // The s suffix keeps the bytes after the NUL, which a plain C string would drop.
    const base::Result<Reading> reading = Reading{"text\0with nul"s, "{\"a\":1}"};
    EXPECT_EQ(ok(pool::decode_answer(pool::encode_answer(reading))), reading);
    const base::Result<Reading> failed = base::fail(base::ErrorKind::invalid_input, "not a message: /x");
    // Two results are nested here: ok() unwraps the decoding, which must succeed, and the error
    // inside is the answer that was carried.
    EXPECT_EQ(ok(pool::decode_answer(pool::encode_answer(failed))).error().message, "not a message: /x");

    // A page number takes four bytes, so this is a well-formed list that is one page too long.
    const std::string too_many_pages((pool::max_request_pages + 1) * 4, '\x01');
    // Most rows change one thing in an otherwise good request, so a row that gets through names
    // the check that failed. The numbers must be in their one plain decimal form. 4294967520 is
    // 2^32 + 224: cut to 32 bits it would pass as a side of 224, so the range has to be checked
    // before narrowing.
    const std::vector<std::pair<std::string, std::string>> bad_requests = {
        {"truncated length", "\x03\0"s},
        {"field past the frame", u32(100) + "mail"},
        {"pages claiming 4 GiB", field("recognise_pages") + field("/a") + field("0") + field("0") + u32(UINT32_MAX)},
        {"five fields", field("mail") + field("/a") + field("0") + field("0") + field("")},
        {"seven fields", field("mail") + field("/a") + field("0") + field("0") + field("") + field("0") + field("")},
        {"ten fields", request_frame("pdf", "/a.zip", "0", "0", "", "0", "m.pdf") + field("x")},
        {"a helper by a relative path", request_frame("recognise_picture", "/a", "0", "0", "", "0", {}, "bin/h")},
        {"models by a relative path", request_frame("recognise_picture", "/a", "0", "0", "", "0", {}, "", "m")},
        {"a NUL in the helper", request_frame("recognise_picture", "/a", "0", "0", "", "0", {}, "/h\0x"s)},
        {"no reader", request_frame("", "/a")},
        {"relative path", request_frame("mail", "a/b")},
        {"nul in path", request_frame("mail", "/a\0b"s)},
        {"switch of 2", request_frame("mail", "/a", "2")},
        {"side over the largest", request_frame("picture", "/a", "0", "4097")},
        {"negative side", request_frame("picture", "/a", "0", "-1")},
        {"side with a leading zero", request_frame("picture", "/a", "0", "0224")},
        {"side with a sign", request_frame("picture", "/a", "0", "+224")},
        {"side with a space", request_frame("picture", "/a", "0", "224 ")},
        {"empty side", request_frame("picture", "/a", "0", "")},
        {"side past 32 bits", request_frame("picture", "/a", "0", "4294967520")},
        {"a page of three bytes", request_frame("recognise_pages", "/a", "0", "0", u32(1) + "abc", "9")},
        {"more pages than a request lists", request_frame("recognise_pages", "/a", "0", "0", too_many_pages, "9")},
        {"limit past 32 bits", request_frame("recognise_pages", "/a", "0", "0", "", "4294967296")},
        {"limit with a sign", request_frame("recognise_pages", "/a", "0", "0", "", "+9")},
        {"empty limit", request_frame("recognise_pages", "/a", "0", "0", "", "")},
        {"nul in the member", request_frame("pdf", "/a.zip", "0", "0", "", "0", "a\0b.pdf"s)},
        {"empty", ""},
    };
    for (const auto& [name, frame] : bad_requests) EXPECT_FALSE(pool::decode_request(frame)) << name;
    // In turn: an ok without its facts, an error without anything to say, an unknown status, an ok
    // with a field too many, and a length of nine with no bytes behind it.
    for (const std::string& frame : {field("ok") + field("t"), field("error"), field("maybe") + field("t"),
                                     field("ok") + field("t") + field("{}") + field("x"), u32(9)}) {
        EXPECT_FALSE(pool::decode_answer(frame));
    }
}

// A pipe whose two ends close on their own, or earlier through reset(). Closing the write end is
// how a test tells the reading side that no more will come.
struct Pipe {
    base::UniqueFd read_end;
    base::UniqueFd write_end;
    Pipe() {
        int fds[2];
        // An ASSERT_ macro returns from the function it stands in, which does not compile in a
        // constructor, so this is an EXPECT_.
        EXPECT_EQ(::pipe(fds), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    // Writes everything in one call before anyone reads. That works because the test frames are a
    // few bytes long and fit in the pipe's buffer; a long one would block here for good.
    void send(const std::string& bytes) {
        EXPECT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

TEST(ReaderFramesTest, FramesAreReadWhole) {
    struct Case {
        std::string name;
        std::string bytes;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a frame", u32(3) + "abc", true},
        {"empty frame", u32(0), true},
        {"truncated length", "\x03\0"s, false},
        {"truncated payload", u32(10) + "abc", false},
        {"over the cap", u32(1u << 30), false},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        pipe.send(c.bytes);
        // Without this the truncated cases would wait for bytes that cannot come, as the test
        // itself would still hold the write end open.
        pipe.write_end.reset();
        // The cap of 1024 is far below the 2^30 bytes that the last case announces, so that frame
        // must be refused on its length alone.
        const auto frame = pool::read_frame(pipe.read_end.get(), 1024);
        EXPECT_EQ(frame.has_value(), c.ok) << c.name;
        if (frame) {
            // The first star opens the result, the second the optional inside it. The payload is
            // what follows the four length bytes.
            EXPECT_EQ(**frame, c.bytes.substr(4)) << c.name;
        }
    }

    // An end before the first byte of a frame is no error but an empty optional; an end within a
    // frame, as in the truncated cases above, is an error.
    Pipe ended;
    ended.write_end.reset();
    EXPECT_EQ(ok(pool::read_frame(ended.read_end.get(), 1024)), std::nullopt);

    // The write end stays open here, so the read sees neither bytes nor an end and only the
    // deadline can finish it.
    Pipe silent;
    const auto waited = pool::read_frame(silent.read_end.get(), 1024,
                                         std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, base::ErrorKind::timeout);
}

TEST(ReaderServeTest, AnswersEachRequestInOrderAndGoesOnAfterABadOne) {
    // One reader for each way a request can go: an answer, an error returned and an exception
    // thrown. The exception has to become an answer too, or one file could end the whole process.
    const std::vector<pool::ReaderEntry> table{
        {"upper", [](const ReadRequest& r) -> base::Result<Reading> { return Reading{r.path.filename().string(), "{}"}; }},
        {"refuse", [](const ReadRequest& r) -> base::Result<Reading> {
             return base::fail(base::ErrorKind::invalid_input, "cannot read " + r.path.string());
         }},
        {"throw", [](const ReadRequest&) -> base::Result<Reading> { throw std::runtime_error("boom"); }},
    };
    Pipe requests;
    Pipe answers;
    ok(pool::write_frame(requests.write_end.get(), pool::encode_request({"upper", "/d/one.txt"})));
    // The frame itself is whole and only its content is broken: one field instead of eight. The
    // loop therefore still knows where the next frame starts and can go on.
    ok(pool::write_frame(requests.write_end.get(), field("upper")));
    ok(pool::write_frame(requests.write_end.get(), pool::encode_request({"refuse", "/d/two.txt"})));
    ok(pool::write_frame(requests.write_end.get(), pool::encode_request({"throw", "/d/three.txt"})));
    ok(pool::write_frame(requests.write_end.get(), pool::encode_request({"missing", "/d/four.txt"})));
    // The end of the requests is what lets serve return, so this must come before the call below,
    // which runs in this same thread.
    requests.write_end.reset();
    // Nobody reads the answers while serve runs, so all five must fit in the pipe's buffer. A
    // return of 0 means that the requests ended in the ordinary way, in spite of the errors among
    // them.
    EXPECT_EQ(pool::serve(requests.read_end.get(), answers.write_end.get(), table), 0);
    // Once the last write end is closed, the loop below gets an empty optional after the fifth
    // answer instead of waiting.
    answers.write_end.reset();

    std::vector<std::string> seen;
    while (auto frame = ok(pool::read_frame(answers.read_end.get(), pool::max_answer_bytes))) {
        const auto answer = ok(pool::decode_answer(*frame));
        seen.push_back(answer ? "ok: " + answer->text : "error: " + answer.error().message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "ok: one.txt", "error: broken frame: a request has eight fields, or nine with a member",
                        "error: cannot read /d/two.txt", "error: reader failed on /d/three.txt: boom",
                        "error: no reader named missing"}));
}

// Gives the pool tests a folder for their files, through temp and write, and one place where the
// pool's options are set.
class ReaderPoolTest : public ::testing::Test, protected velk_testing::TempFiles {
protected:
    // Ten seconds and 1 GiB are roomy defaults; a test that wants a limit to be met passes a
    // smaller one.
    static pool::PoolOptions options(std::size_t workers, std::chrono::milliseconds time_limit = std::chrono::seconds(10),
                                     std::size_t memory_limit = std::size_t{1} << 30) {
        return {.program = KORVEX_READER_PATH,
                .workers = workers,
                .memory_limit_bytes = memory_limit,
                .time_limit = time_limit,
                .test_readers = true};
    }
};

TEST_F(ReaderPoolTest, ReadersAnswerTextFactsAndTheirOwnErrors) {
    auto readers = ok(pool::ReaderPool::start(options(2)));
    EXPECT_EQ(readers->started(), 0u) << "a reader starts when a file first needs it";
    const auto notes = write("notes.txt", "plain words");
    EXPECT_EQ(ok(readers->read({"plain_text", notes})), (Reading{"plain words", "{}"}));

    // The text that comes back starts with the bare subject, then the sender, an empty line and
    // the body, with the CRLF line ends of the message turned into LF.
    const auto mail = write("m.eml", "Subject: Lunch\r\nFrom: a@x.org\r\n\r\nat noon");
    const Reading read = ok(readers->read({"mail", mail}));
    EXPECT_EQ(read.text, "Lunch\nFrom: a@x.org\n\nat noon");
    const auto facts = nlohmann::json::parse(read.facts);
    EXPECT_EQ(facts["subject"], "Lunch");
    // A message without a Date header still has the key, with null as its value.
    EXPECT_EQ(facts["date"], nullptr);

    // The same message through another reader: here the body is among the facts and the text stays
    // empty.
    const Reading fields = ok(readers->read({"mail_fields", mail}));
    EXPECT_EQ(fields.text, "");
    EXPECT_EQ(nlohmann::json::parse(fields.facts)["text"], "at noon");

    const auto attached = write("a.eml",
                                "Subject: Files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                                "--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
                                "--b\r\nContent-Disposition: attachment; filename=one.txt\r\n\r\nfirst\r\n"
                                "--b\r\nContent-Disposition: attachment; filename=two.txt\r\n\r\nsecond\r\n--b--\r\n");
    const Reading unpacked = ok(readers->read({"mail_attachments", attached}));
    // The attachments come joined with nothing between them. The sizes in the facts are what
    // splits them again: the first 5 bytes are one.txt and the next 6 are two.txt.
    EXPECT_EQ(unpacked.text, "firstsecond");
    EXPECT_EQ(nlohmann::json::parse(unpacked.facts)["attachments"],
              nlohmann::json::parse(R"([{"name":"one.txt","size":5},{"name":"two.txt","size":6}])"));

    const auto junk = write("junk.eml", "\x01\x02");
    // An error the reader reports itself is an ordinary answer, so the process lives on and the
    // count below is still 1.
    EXPECT_EQ(readers->read({"mail", junk}).error().message, "not a message: " + junk.string());
    EXPECT_EQ(readers->started(), 1u) << "requests one after another share one reader";
}

TEST_F(ReaderPoolTest, AReaderThatFailsIsReplacedAndOnlyItsFileFails) {
    // A small memory limit, so the hog meets it long before the time limit even on a busy machine.
    auto readers = ok(pool::ReaderPool::start(options(1, std::chrono::seconds(1), std::size_t{512} << 20)));
    const auto notes = write("notes.txt", "still here");
    const auto victim = write("victim.bin", "x");
    struct Case {
        std::string reader;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"test_crash", "the reader crashed (signal 11) while reading " + victim.string()},
        {"test_hang", "reading took longer than 1 s: " + victim.string()},
        {"test_hog", "out of memory reading " + victim.string()},
    };
    std::size_t restarts = 0;
    // After each failure a plain file is read through the same pool of one worker, which shows
    // that the place was filled again and that the failure did not reach the next file.
    for (const auto& c : cases) {
        const auto failed = readers->read({c.reader, victim});
        ASSERT_FALSE(failed) << c.reader;
        EXPECT_EQ(failed.error().message, c.reason);
        EXPECT_EQ(ok(readers->read({"plain_text", notes})).text, "still here") << "after " << c.reader;
        // Running out of memory costs no process, while a crash and a hang cost one each. With the
        // first start counted, started() is 2 after the crash, 3 after the hang and still 3 after
        // the hog.
        restarts += c.reader == "test_hog" ? 0 : 1;
        EXPECT_EQ(readers->started(), 1 + restarts) << c.reader;
    }
}

TEST_F(ReaderPoolTest, AHeardRecordingCarriesWhetherItsOutcomeIsFinal) {
    const auto recording = temp.path() / "talk.wav";
    // Makes one second of silent mono sound. What was "said" comes from the helper script, so the
    // recording only has to be a readable one.
    ok(velk_testing::run_tool("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", recording.string(), "trim", "0", "1"}));
    struct Case {
        std::string name;
        std::string answer;
        bool hearing;
        std::string facts;
    };
    const Case cases[] = {
        {"a final outcome", R"({"confidence":0.9,"locale":"en-US","said":"hello","seconds":1.0})", true,
         R"({"speech_final":true})"},
        {"an outcome to try again", R"({"skipped":"the decoder failed"})", true, R"({"speech_final":false})"},
        {"nothing heard without the switch", R"({"music":true})", false, "{}"},
    };
    for (const auto& c : cases) {
        // The distance from the start of the array is the case's index, which gives every script a
        // name of its own.
        const auto helper = write("helper-" + std::to_string(&c - cases) + ".sh",
                                  "#!/bin/sh\nsleep 2\necho '" + c.answer + "'\n");
        // The script is run as a program, so it needs the right to execute.
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
        // Set before the pool starts, so the reader process begins with this helper in its
        // environment.
        const velk_testing::ScopedEnv named("KORVEX_GLYPH_SCAN_BINARY", helper.string());
        // A second of the pool's own limit: hearing waits for the speech helper's instead.
        auto readers = ok(pool::ReaderPool::start(options(1, std::chrono::seconds(1))));
        // The script sleeps for two seconds, twice the pool's limit, so the cases with hearing on
        // pass only if that limit does not apply to them. With hearing off the facts stay empty
        // whatever the script would print.
        const auto read = readers->read({.reader = "audio", .path = recording, .hearing = c.hearing});
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(read->facts, c.facts) << c.name;
    }
}

TEST_F(ReaderPoolTest, ManyCallersShareFewReaders) {
    auto readers = ok(pool::ReaderPool::start(options(2)));
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 16; ++i) files.push_back(write("f" + std::to_string(i) + ".txt", "text " + std::to_string(i)));
    // Sized before the threads start: each caller writes only its own element and nothing moves
    // the vector, so no lock is needed.
    std::vector<std::string> texts(files.size());
    {
        // The inner block ends the life of the jthreads, which joins them all before the texts are
        // compared.
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < files.size(); ++i) {
            callers.emplace_back([&, i] { texts[i] = ok(readers->read({"plain_text", files[i]})).text; });
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(texts[i], "text " + std::to_string(i));
    // Sixteen callers at once bring up the second reader, and the fourteen that have to wait must
    // not bring up a third.
    EXPECT_EQ(readers->started(), 2u);
}

TEST_F(ReaderPoolTest, AReaderIdlePastItsTimeEndsAndTheNextFileStartsAnother) {
    const auto notes = write("notes.txt", "plain words");
    // An hour of idle time makes sure that the reader cannot end between the read and the check of
    // resting().
    auto lasting = options(1);
    lasting.idle_exit = std::chrono::hours(1);
    auto kept = ok(pool::ReaderPool::start(lasting));
    EXPECT_EQ(ok(kept->read({"plain_text", notes})).text, "plain words");
    EXPECT_EQ(kept->resting(), 1u) << "a reader waits for the next file until its idle time is up";

    auto brief = options(2);
    brief.idle_exit = std::chrono::milliseconds(50);
    auto readers = ok(pool::ReaderPool::start(brief));
    EXPECT_EQ(ok(readers->read({"plain_text", notes})).text, "plain words");
    // The wait ends as soon as the reader is gone. The thirty seconds only bound a failing run, so
    // a busy machine does not make the test fail by chance.
    const auto generous = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readers->resting() > 0 && std::chrono::steady_clock::now() < generous)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readers->resting(), 0u) << "the idle reader ended";
    EXPECT_EQ(ok(readers->read({"plain_text", notes})).text, "plain words");
    EXPECT_EQ(readers->started(), 2u) << "the next file started another";

    // A reading longer than the idle time keeps its reader: only readers
    // waiting for a file end.
    const auto recording = temp.path() / "talk.wav";
    ok(velk_testing::run_tool("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", recording.string(), "trim", "0", "1"}));
    const auto helper = write("slow-helper.sh", R"(#!/bin/sh
sleep 1
echo '{"confidence":0.9,"locale":"en-US","said":"hello","seconds":1.0}'
)");
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    const velk_testing::ScopedEnv named("KORVEX_GLYPH_SCAN_BINARY", helper.string());
    // The helper takes a second, twenty times the idle time of 50 ms, so a clock that also ran
    // during a reading would end the reader in the middle of it.
    const auto heard = readers->read({.reader = "audio", .path = recording, .hearing = true});
    ASSERT_TRUE(heard) << heard.error().message;
    EXPECT_EQ(heard->facts, R"({"speech_final":true})");
}

// Each pool here must fail in start() itself, although a reader process otherwise begins only with
// the first file. The folder is a case of its own because folders usually carry the execute bit,
// so a check of that bit alone would accept one.
TEST_F(ReaderPoolTest, APoolNeedsAnAbsoluteProgramThatStarts) {
    auto relative = options(1);
    relative.program = "korvex-reader";
    EXPECT_FALSE(pool::ReaderPool::start(relative));
    auto missing = options(1);
    missing.program = temp.path() / "no-such-reader";
    EXPECT_FALSE(pool::ReaderPool::start(missing));
    auto not_runnable = options(1);
    not_runnable.program = write("not-a-program", "#!/bin/sh\n");
    EXPECT_FALSE(pool::ReaderPool::start(not_runnable));
    auto folder = options(1);
    folder.program = temp.path();
    EXPECT_FALSE(pool::ReaderPool::start(folder));
}

}  // namespace

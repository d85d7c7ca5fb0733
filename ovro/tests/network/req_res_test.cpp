/*
 * Checks the request codec byte by byte over a loopback socket pair, then the handler that answers
 * requests and reports outcomes. A message is a tag byte, a two-byte big-endian count and that
 * many bytes of text; a file answer goes on with chunks of a four-byte length, data and a last
 * flag. Codec tests capture a write's bytes with Wire::written, or play chosen bytes to a read
 * with Wire::feed and then look at the downloads folder. Both end the dialer's sending side, so a
 * Wire serves one exchange and a further step needs a new one. Handler tests use no socket: they
 * look at the returned value, the ResponseChannel and the log.
 */
#include "ovro/network/req_res.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_testing/log_capture.hpp"
#include "velk_testing/peer_network.hpp"
#include "velk_testing/support.hpp"

namespace ovro::network::req_res {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velk_testing::connected_pair;
using velk_testing::finish;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Big-endian, as chunk lengths are on the wire: u32(904) gives 0, 0, 3, 0x88.
Bytes u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A codec over two fresh folders, and one loopback socket pair to run it on.
struct Wire {
    // Members are built in this order and each leans on an earlier one: folders on temp, codec on
    // folders, pair on io. Destruction runs backwards, so the sockets go before the io_context
    // they belong to. Keep the order when adding members.
    velk_testing::TempFiles temp;
    Folders folders{temp.temp.path() / "shared", temp.temp.path() / "downloads"};
    RCodec codec;
    net::io_context io;
    velk_testing::SocketPair pair = connected_pair(io);

    // max_file is the cap on a received file's size; the cap test passes a few bytes to reach it
    // with tiny messages.
    explicit Wire(std::uint64_t max_file = max_transfer) : codec(folders, max_file) {
        velk_testing::ok(base::ensure_private_dir(folders.shared));
        velk_testing::ok(base::ensure_private_dir(folders.downloads));
    }

    // What one write puts on the wire, and its result.
    template <class Write>
    std::pair<Bytes, base::Result<void>> written(Write write) {
        // The write runs to its end before anything is read, so its bytes have to fit the socket
        // buffers; the largest here is a little over 5000. Closing the dialer then gives
        // read_to_end its end of stream. The write's result is returned beside the bytes, which
        // lets a test see what had already gone out when a write failed.
        auto result = finish(io, write(*pair.dialer));
        pair.dialer->close();
        return {finish(io, velk_testing::read_to_end(*pair.listener)).value_or(Bytes{}), result};
    }

    // The bytes sent and the writing half closed, for a read on the other end.
    void feed(const Bytes& bytes) {
        // Also written whole before the read starts, so keep it small. Shutting down the sending
        // half turns a cut message into an end of stream; without it the read would wait for bytes
        // that never come.
        EXPECT_TRUE(finish(io, pair.dialer->write(bytes)).has_value());
        pair.dialer->socket().shutdown(net::ip::tcp::socket::shutdown_send);
    }

    // Collects entries of any name, so a partial file left under some other name is noticed too.
    // The order of a directory listing is unspecified; callers look at the count only.
    std::vector<std::filesystem::path> downloads() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folders.downloads)) found.push_back(entry.path());
        return found;
    }
};

TEST(PeerRequestCodec, RequestsAndTextResponsesHaveTheirBytes) {
    struct Case {
        std::string name;
        std::variant<RRequest, RResponse> message;
        Bytes wire;
    };
    // Requests and responses use the same tag for the same kind, and text lengths take two bytes:
    // "ab" is 0, then 0 2, then the letters. An empty text still has its count. Tag 2 for a
    // response brings file chunks and has its own test below.
    const std::vector<Case> cases{
        {"GetNews ab", GetNews{"ab"}, {0, 0, 2, 'a', 'b'}},
        {"GetNews empty", GetNews{""}, {0, 0, 0}},
        {"GetNearby", GetNearby{"x"}, {1, 0, 1, 'x'}},
        {"GetFile", GetFile{"f"}, {2, 0, 1, 'f'}},
        {"GetBook", GetBook{"978"}, {3, 0, 3, '9', '7', '8'}},
        {"ResponseNews", ResponseNews{"hi"}, {0, 0, 2, 'h', 'i'}},
        {"ResponseNearby", ResponseNearby{""}, {1, 0, 0}},
        {"ResponseBook", ResponseBook{"t"}, {3, 0, 1, 't'}},
    };
    for (const auto& c : cases) {
        Wire wire;
        // The lambda's return type is deduced, so both writes have to return the same awaitable
        // type.
        const auto [sent, result] = wire.written([&](Duplex& to) {
            if (const auto* request = std::get_if<RRequest>(&c.message)) return wire.codec.write_request(to, *request);
            return wire.codec.write_response(to, std::get<RResponse>(c.message));
        });
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(sent, c.wire) << c.name;

        Wire back;
        // The read gets the bytes of the table, not those just written, so a mistake shared by
        // writer and reader cannot cancel itself out.
        back.feed(c.wire);
        if (const auto* request = std::get_if<RRequest>(&c.message)) {
            const auto read = finish(back.io, back.codec.read_request(*back.pair.listener));
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
            EXPECT_EQ(debug_form(*read), debug_form(*request)) << c.name;
        } else {
            const auto read = finish(back.io, back.codec.read_response(*back.pair.listener));
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
            EXPECT_EQ(debug_form(*read), debug_form(std::get<RResponse>(c.message))) << c.name;
        }
    }
}

TEST(PeerRequestCodec, TextThatIsNotUtf8ReadsAsEmpty) {
    Wire wire;
    // 0xc3 opens a two-byte sequence and needs a second byte from 0x80 to 0xbf; 0x28 is not one.
    // The request still reads as a GetNews, with the topic emptied, instead of failing.
    wire.feed({0, 0, 2, 0xc3, 0x28});
    const auto read = finish(wire.io, wire.codec.read_request(*wire.pair.listener));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(std::get<GetNews>(*read).topic, "");
}

TEST(PeerRequestCodec, UnknownTagsAreRefusedWithTheirTexts) {
    Wire request;
    // The two bytes after the tag are a valid count of zero, so the tag is the only thing wrong
    // with the message. Requests end at tag 3, which makes 4 the first unknown one.
    request.feed({4, 0, 0});
    const auto bad_request = finish(request.io, request.codec.read_request(*request.pair.listener));
    ASSERT_FALSE(bad_request.has_value());
    EXPECT_EQ(bad_request.error().message, "unknown request tag");

    Wire response;
    response.feed({7, 0, 0});
    const auto bad_response = finish(response.io, response.codec.read_response(*response.pair.listener));
    ASSERT_FALSE(bad_response.has_value());
    EXPECT_EQ(bad_response.error().message, "unknown response tag");
}

TEST(PeerRequestCodec, SharedFilesGoOutInChunksOfAtMost4096) {
    struct Case {
        std::string name;
        std::size_t size;
        Bytes chunks;  // the lengths and flags after the name, data left out
    };
    const auto chunk = [](std::uint32_t length, std::uint8_t flag) { return join({u32(length), Bytes{flag}}); };
    // A chunk shorter than 4096 is the last and carries flag 1. A full one always goes out with
    // flag 0, even when the file ends there, so 4096 bytes are followed by a zero length, which
    // ends the file and has no flag. An empty file is that zero length alone.
    const std::vector<Case> cases{
        {"5000 bytes", 5000, join({chunk(4096, 0), chunk(904, 1)})},
        {"exactly 4096", 4096, join({chunk(4096, 0), u32(0)})},
        {"empty", 0, u32(0)},
        {"one byte", 1, chunk(1, 1)},
    };
    for (const auto& c : cases) {
        Wire wire;
        const auto content = velk_testing::pattern(c.size, 7);
        velk_testing::ok(base::write_file_atomic(wire.folders.shared / "clip.bin", content));
        const auto [sent, result] = wire.written([&](Duplex& to) {
            // Only the name is filled in: the writer takes the data from the shared folder itself.
            return wire.codec.write_response(to, ResponseFile{"clip.bin", {}, {}});
        });
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        const auto head = join({Bytes{2, 0, 8}, bytes_of("clip.bin")});
        // An assertion, because the slices below would run past the end of a shorter message.
        ASSERT_GE(sent.size(), head.size()) << c.name;
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(head.size())), head) << c.name;
        // Take the data out of the chunks, keeping lengths and flags.
        Bytes framing;
        Bytes data;
        // For 5000 bytes the head takes 11. The first length is at 11, its data from 15 to 4110
        // and its flag at 4111; the next length is at 4112, data from 4116 to 5019 and the flag at
        // 5020. That leaves at equal to the size, 5021, and the loop ends.
        for (std::size_t at = head.size(); at + 4 <= sent.size();) {
            const Bytes length(sent.begin() + static_cast<std::ptrdiff_t>(at),
                               sent.begin() + static_cast<std::ptrdiff_t>(at + 4));
            framing.insert(framing.end(), length.begin(), length.end());
            const std::uint32_t d = length[0] << 24 | length[1] << 16 | length[2] << 8 | length[3];
            at += 4;
            // A zero length has no data and no flag after it, so reading one here would run past
            // the message.
            if (d == 0) break;
            data.insert(data.end(), sent.begin() + static_cast<std::ptrdiff_t>(at),
                        sent.begin() + static_cast<std::ptrdiff_t>(at + d));
            at += d;
            framing.push_back(sent[at++]);
        }
        EXPECT_EQ(framing, c.chunks) << c.name;
        EXPECT_EQ(data, content) << c.name;

        // And back into a file of its own name, the real name answered.
        Wire back;
        back.feed(sent);
        const auto read = finish(back.io, back.codec.read_response(*back.pair.listener));
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
        const auto& file = std::get<ResponseFile>(*read);
        // name keeps what was on the wire, while path says where the data landed, with the
        // downloaded_ prefix.
        EXPECT_EQ(file.name, "clip.bin");
        EXPECT_EQ(file.path, back.folders.downloads / "downloaded_clip.bin");
        EXPECT_EQ(velk_testing::ok(base::read_file(file.path, 1 << 20)), std::string(content.begin(), content.end()))
            << c.name;
        // Exactly one entry: the finished file, with nothing partial beside it.
        EXPECT_EQ(back.downloads().size(), 1u) << c.name;
    }
}

TEST(PeerRequestCodec, AnyLastFlagButOneMeansMoreChunksFollow) {
    Wire wire;
    // The first chunk's flag is 2, neither 0 nor 1. The reader goes on to the next chunk, and "ab"
    // and "c" join to "abc".
    wire.feed(join({Bytes{2, 0, 1, 'n'}, u32(2), bytes_of("ab"), Bytes{2}, u32(1), bytes_of("c"), Bytes{1}}));
    const auto read = finish(wire.io, wire.codec.read_response(*wire.pair.listener));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(velk_testing::ok(base::read_file(std::get<ResponseFile>(*read).path, 100)), "abc");
}

TEST(PeerRequestCodec, NamesThatAreNotOnePlainFileAreRefusedOnBothSides) {
    // The explicit length of 3 keeps the zero byte inside the name; built from the plain literal,
    // the string would end after "a".
    const std::vector<std::string> names{"../x", "a/b", ".", "..", "", "a\\b", std::string("a\0b", 3), "/etc/passwd"};
    for (const auto& name : names) {
        EXPECT_FALSE(is_plain_name(name)) << name;
        Wire wire;
        const auto [sent, result] = wire.written([&](Duplex& to) {
            return wire.codec.write_response(to, ResponseFile{name, {}, {}});
        });
        EXPECT_FALSE(result.has_value()) << name;
        // The tag is written before the name is checked, so one byte leaves although the write
        // fails. The other side then finds the stream ended where the name should be.
        EXPECT_EQ(sent, Bytes{2}) << name << ": only the tag goes out";

        Wire back;
        // The count's high byte is fixed at 0 and the low one holds the size, which works for
        // names under 256 bytes.
        Bytes answer{2, 0, static_cast<std::uint8_t>(name.size())};
        answer.insert(answer.end(), name.begin(), name.end());
        // After the name comes a complete one-byte chunk with flag 1, so the message has no other
        // defect and the refusal is down to the name.
        back.feed(join({answer, u32(1), bytes_of("x"), Bytes{1}}));
        EXPECT_FALSE(finish(back.io, back.codec.read_response(*back.pair.listener)).has_value()) << name;
        EXPECT_TRUE(back.downloads().empty()) << name;
        // Where "../x" would land if it were joined to the downloads folder as it stands.
        EXPECT_FALSE(std::filesystem::exists(back.folders.downloads.parent_path() / "x")) << name;
    }
    // Two dots are refused only as the whole name, not inside one, and neither a leading dot nor
    // text beyond ASCII is a reason to refuse.
    for (const auto* plain : {"clip.bin", "a..b", ".hidden", "名字.txt"}) EXPECT_TRUE(is_plain_name(plain)) << plain;
}

TEST(PeerRequestCodec, LinksFoldersAndMissingFilesInSharedAreNotServed) {
    for (const auto* name : {"link.txt", "folder", "missing.txt"}) {
        Wire each;
        const auto secret = each.temp.write("secret.txt", "not for peers");
        // The target exists and is readable, so a codec that followed the link would serve it; the
        // refusal has to come from its being a link.
        std::filesystem::create_symlink(secret, each.folders.shared / "link.txt");
        std::filesystem::create_directory(each.folders.shared / "folder");
        const auto [sent, result] = each.written([&](Duplex& to) {
            return each.codec.write_response(to, ResponseFile{name, {}, {}});
        });
        EXPECT_FALSE(result.has_value()) << name;
        EXPECT_EQ(sent, Bytes{2}) << name;

        // The requester's read then fails at the name field.
        Wire back;
        back.feed(sent);
        EXPECT_FALSE(finish(back.io, back.codec.read_response(*back.pair.listener)).has_value()) << name;
    }
}

TEST(PeerRequestCodec, HostileOrCutFileAnswersLeaveNothingInDownloads) {
    const auto name = Bytes{2, 0, 1, 'n'};
    struct Case {
        std::string name;
        Bytes wire;
    };
    // Each message stops or goes wrong one field later than the one before. In "cut before the
    // next chunk" the first chunk is complete, but its flag 0 promises another, so what has
    // arrived must not be kept as a file. The last two break the limit of 4096 data bytes a chunk,
    // one by far and one by a single byte.
    const std::vector<Case> cases{
        {"cut in the name count", {2, 0}},
        {"cut in the name", {2, 0, 3, 'a'}},
        {"cut before the first length", name},
        {"cut in a length", join({name, Bytes{0, 0}})},
        {"cut in the data", join({name, u32(10), bytes_of("abc")})},
        {"cut before the flag", join({name, u32(3), bytes_of("abc")})},
        {"cut before the next chunk", join({name, u32(3), bytes_of("abc"), Bytes{0}})},
        {"a length of 0xFFFFFFFF", join({name, u32(0xffffffff), bytes_of("abc")})},
        {"a length of 4097", join({name, u32(4097), Bytes(4098, 'x')})},
    };
    for (const auto& c : cases) {
        Wire wire;
        wire.feed(c.wire);
        EXPECT_FALSE(finish(wire.io, wire.codec.read_response(*wire.pair.listener)).has_value()) << c.name;
        // A read may fail after data has arrived, so this also checks that nothing partial stays
        // behind.
        EXPECT_TRUE(wire.downloads().empty()) << c.name;
    }
}

TEST(PeerRequestCodec, AFileIsTakenUpToTheCapAndRefusedPastIt) {
    const auto name = Bytes{2, 0, 1, 'n'};
    struct Case {
        std::string name;
        Bytes wire;
        bool lands;
    };
    // A cap of 6 bytes stands for the 1 GiB one.
    const std::vector<Case> cases{
        {"two chunks that fill the cap", join({name, u32(3), bytes_of("abc"), Bytes{0}, u32(3), bytes_of("def"), Bytes{1}}),
         true},
        {"a chunk past the cap", join({name, u32(3), bytes_of("abc"), Bytes{0}, u32(4), bytes_of("defg"), Bytes{1}}),
         false},
        {"one chunk past the cap", join({name, u32(7), bytes_of("abcdefg"), Bytes{1}}), false},
    };
    for (const auto& c : cases) {
        // The cap counts data bytes over all chunks, without lengths and flags: 3 + 3 = 6 is
        // taken, 3 + 4 = 7 is refused at the second chunk, and a single chunk of 7 at the first.
        Wire wire(6);
        wire.feed(c.wire);
        const auto read = finish(wire.io, wire.codec.read_response(*wire.pair.listener));
        EXPECT_EQ(read.has_value(), c.lands) << c.name;
        EXPECT_EQ(wire.downloads().size(), c.lands ? 1U : 0U) << c.name;
        // The message states the cap in force, so it follows the value given to Wire.
        if (!c.lands && !read) EXPECT_EQ(read.error().message, "the file is over 6 bytes") << c.name;
    }
}

TEST(PeerRequestCodec, CutRequestsAndTextResponsesFail) {
    // Nothing at all, the tag alone, half of the count, and one byte of the two promised. Tag 0 is
    // valid for requests and responses, so the same bytes serve both reads.
    const std::vector<Bytes> cut{{}, {0}, {0, 0}, {0, 0, 2, 'a'}};
    for (const auto& bytes : cut) {
        Wire request;
        request.feed(bytes);
        EXPECT_FALSE(finish(request.io, request.codec.read_request(*request.pair.listener)).has_value())
            << bytes.size();
        Wire response;
        response.feed(bytes);
        EXPECT_FALSE(finish(response.io, response.codec.read_response(*response.pair.listener)).has_value())
            << bytes.size();
    }
}

TEST(PeerRequestCodec, ATextOverTheCountIsRefusedNotCut) {
    Wire wire;
    // The two-byte count reaches 65,535. Cut to 16 bits, 70,000 would become 4464 and the rest of
    // the text would be read as something else. The length is checked before the tag is written,
    // so not one byte goes out, unlike a refused file name.
    const auto [sent, result] =
        wire.written([&](Duplex& to) { return wire.codec.write_request(to, GetNews{std::string(70'000, 'a')}); });
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(sent.empty());
}

TEST(PeerRequestHandler, EveryRequestIsAnsweredAtOnceWithItsCannedAnswer) {
    struct Case {
        RRequest request;
        std::string answer;
    };
    const std::vector<Case> cases{
        {GetNews{"Hello from client"}, R"(ResponseNews { headlines: "News about Hello from client..." })"},
        {GetNearby{"Oslo"}, R"(ResponseNearby { info: "Info about Oslo..." })"},
        {GetFile{"clip.bin"}, R"(ResponseFile { name: "clip.bin", response: FileResponse { chunks: [] } })"},
        {GetBook{"978-3"}, R"(ResponseBook { text: "Content of book 978-3..." })"},
    };
    const auto peer = PeerId::from_public_key(Keypair::generate().public_key());
    for (const auto& c : cases) {
        const velk_testing::LogCapture log;
        const ResponseChannel channel({});
        // Nothing is returned, because the return value is for outcomes of our own requests; the
        // answer to a peer goes through the channel and is taken from it below.
        EXPECT_FALSE(handle_request_response_event(Request{peer, 1, 9, c.request, channel}).has_value());
        const auto answered = channel.take();
        ASSERT_TRUE(answered.has_value()) << c.answer;
        EXPECT_EQ(debug_form(*answered), c.answer);
        if (const auto* file = std::get_if<ResponseFile>(&*answered)) {
            EXPECT_TRUE(file->response.chunks.empty());
        }
        EXPECT_TRUE(log.has("Received request " + debug_form(c.request) + " from " + peer.to_text()));
    }
}

TEST(PeerRequestHandler, AnAnswerThatCannotBeDeliveredIsLoggedAndDropped) {
    const velk_testing::LogCapture log;
    const ResponseChannel channel({});
    // Closed before the handler runs, so its answer has nowhere to go. It has to log that and
    // return nothing, not throw.
    channel.close();
    const auto peer = PeerId::from_public_key(Keypair::generate().public_key());
    EXPECT_FALSE(handle_request_response_event(Request{peer, 1, 2, GetBook{"1"}, channel}).has_value());
    EXPECT_TRUE(log.has(R"(Failed to send response: ResponseBook { text: "Content of book 1..." })"));
}

TEST(PeerRequestHandler, EveryOutcomeOfOurRequestComesBackWithItsId) {
    const auto peer = PeerId::from_public_key(Keypair::generate().public_key());
    const velk_testing::LogCapture log;
    const auto news = handle_request_response_event(Response{peer, 1, 5, ResponseNews{"n"}});
    ASSERT_TRUE(news.has_value());
    // first is the id the request was made with, by which a caller finds the waiting request;
    // second holds either the response or the error.
    EXPECT_EQ(news->first, 5u);
    EXPECT_EQ(std::get<ResponseNews>(*news->second).headlines, "n");
    EXPECT_FALSE(log.has("Received other response"));

    const auto book = handle_request_response_event(Response{peer, 1, 6, ResponseBook{"b"}});
    ASSERT_TRUE(book.has_value());
    EXPECT_EQ(book->first, 6u);
    // A response other than news is logged as such and still returned, so the log line does not
    // mean that it was dropped.
    EXPECT_TRUE(log.has(R"(Received other response: ResponseBook { text: "b" })"));

    // A failure is an outcome too and comes back under its id, with the error's kind kept. The
    // missing connection id is logged as None.
    const auto failed = handle_request_response_event(
        OutboundFailure{peer, std::nullopt, 7, {base::ErrorKind::timeout, "the request took longer than 10000 ms"}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->first, 7u);
    ASSERT_FALSE(failed->second.has_value());
    EXPECT_EQ(failed->second.error().kind, base::ErrorKind::timeout);
    EXPECT_TRUE(log.has("Outbound request failed with error: " + peer.to_text() +
                        ", None, 7, the request took longer than 10000 ms"));

    // These two events concern a request the peer made to us. Nobody here waits for them, so they
    // are logged and return nothing.
    EXPECT_FALSE(handle_request_response_event(InboundFailure{peer, 3, 8, {base::ErrorKind::closed, "gone"}}));
    EXPECT_TRUE(log.has("Inbound request failed with error: " + peer.to_text() + ", 3, 8, gone"));
    EXPECT_FALSE(handle_request_response_event(ResponseSent{peer, 3, 9}));
    EXPECT_TRUE(log.has("Response sent to peer: " + peer.to_text() + ", 3, 9"));
}

}  // namespace
}  // namespace ovro::network::req_res

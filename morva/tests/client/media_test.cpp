// Pictures and files between two accounts on the stand-in and its object
// storage: the real client uploads, sends and downloads, and every way a
// download can go wrong ends in the client's error without the signed
// address and without a partial file.

#include "morva/client/media.hpp"
#include "morva/client/client.hpp"

#include "loopback_tls.hpp"
#include "standin_accounts.hpp"

#include "base/clock.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "morva/proto/ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace morva::client {
namespace {

using namespace std::chrono_literals;
using testing::Account;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StandIn;
using Case = v0::Request::Kind::Case;
using standin::Misbehave;

// Repeatable bytes in which a lost, repeated or shifted block shows up. The i / 251 term breaks
// the 256-byte cycle of i * 131: bytes 0, 1, 2 are 0, 131, 6, and byte 256 is 1 rather than 0
// again. The sequence repeats only every 32,128 bytes.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Takes the digits between the last colon and the next slash, so host:8080/o/x gives 8080. The
// port must be written out: without one the last colon is the scheme's, no digits follow it and
// std::stoi throws. A missing path is fine, as substr stops at the end of the string.
std::uint16_t port_of(const std::string& url) {
    const auto after_host = url.rfind(':') + 1;
    return static_cast<std::uint16_t>(std::stoi(url.substr(after_host, url.find('/', after_host) - after_host)));
}

// Armed as the answer to a get_media request, this sends the download to an address the test chose
// instead of the one the service would give.
v0::Response media_url_answer(std::string get_url) {
    v0::Response response;
    response.kind.set_media_url(v0::MediaUrl{.get_url = std::move(get_url), .expires_at_ms = 0});
    return response;
}

// Alice and Bob on the stand-in in this process, with a direct chat and a
// running client each.
class MediaTest : public ::testing::Test {
protected:
    // Both accounts sign in first because opening the chat needs the receiver's account id. The
    // assertions stop the setup before an empty optional is read, and googletest then skips the
    // test's body.
    void SetUp() override {
        const Account sender = standin_.sign_in("+447700900201");
        const Account receiver = standin_.sign_in("+447700900202");
        alice_ = start(sender);
        bob_ = start(receiver);
        ASSERT_TRUE(alice_ && bob_);
        v0::Request::Kind open;
        open.set_open_direct_chat(
            v0::OpenDirectChat{.peer_account_id = receiver.account_id, .client_msg_id = "media-chat"});
        auto opened = alice().request(open);
        ASSERT_TRUE(opened && opened->chat_opened());
        chat_id_ = opened->chat_opened()->chat_id;
    }

    std::optional<Started> start(const Account& account, std::optional<tls::Trust> trust = std::nullopt) {
        auto config = standin_.config(account);
        // Short limits let the stalled transfer below fail after about a second instead of holding
        // up the suite.
        config.media = media::Limits{.connect = 2s, .read = 1s};
        if (trust) config.trust = *trust;
        auto started = Client::start(config, {});
        if (!started) return std::nullopt;
        return std::move(*started);
    }

    // Valid only once SetUp has passed, since the optional is read unchecked.
    const Client& alice() const { return *alice_->client; }
    const Client& bob() const { return *bob_->client; }
    standin::Storage& storage() { return standin_.server().storage(); }

    // Alice uploads `bytes` and sends them as a file: its seq and attachment.
    std::pair<std::uint64_t, media::Attachment> send_file(const std::string& bytes, const std::string& name) {
        auto uploaded = alice().upload(bytes, "application/octet-stream");
        // EXPECT rather than ASSERT, because a googletest ASSERT can only return from a void
        // function. A failure is recorded and the caller gets seq 0 with an empty attachment. The
        // streamed error text is evaluated only when the check fails.
        EXPECT_TRUE(uploaded) << uploaded.error().debug();
        if (!uploaded) return {};
        auto sent = alice().send(chat_id_, uploaded->as_file(name)).wait();
        EXPECT_TRUE(sent) << sent.error().debug();
        if (!sent) return {};
        // The attachment is read from a body built the same way as the one sent, so a download
        // asks with what the message itself says.
        v0::Body body = uploaded->as_file(name);
        return {sent->seq, *media::Attachment::of(body.kind)};
    }

    // The error's text carries nothing of the storage's address or a signature.
    void expect_no_address(const Error& error) {
        // Looks for three traces: the storage's port number, the signature parameter and the
        // object path. Only the display text is examined, not debug().
        const std::string text = error.display();
        EXPECT_THAT(text, Not(HasSubstr(std::to_string(port_of(standin_.server().storage().address())))));
        EXPECT_THAT(text, Not(HasSubstr("sig=")));
        EXPECT_THAT(text, Not(HasSubstr("/o/")));
    }

    // Declared before the clients, so it is destroyed after them and the service outlasts both.
    StandIn standin_;
    std::optional<Started> alice_;
    std::optional<Started> bob_;
    std::string chat_id_;
};

TEST(MediaSha256, PiecesHashAsTheWholeAndTheDigestIsGivenOnce) {
    // The standard "abc" vector, and the empty input.
    const std::vector<std::uint8_t> abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(media::sha256_of("abc"), abc);
    media::Sha256 pieces;
    // The empty piece in the middle must leave the running hash as it was.
    for (const std::string_view piece : {"a", "", "bc"}) EXPECT_TRUE(pieces.update(piece));
    EXPECT_EQ(pieces.digest(), abc);
    // Taking the digest finishes the object: a second digest is empty, and a later update reports
    // failure instead of starting a new hash.
    EXPECT_TRUE(pieces.digest().empty());
    EXPECT_FALSE(pieces.update("more"));
    EXPECT_EQ(media::Sha256().digest(), media::sha256_of(""));
    // The line above compares two results that would also be equal if both had failed and come
    // back empty; the length rules that out.
    EXPECT_EQ(media::sha256_of("").size(), 32u);
}

TEST(MediaAttachment, OnlyPicturesAndFilesPointAtAnUpload) {
    // Nothing is hashed in this test, so any 32 bytes serve as the digest.
    const std::vector<std::uint8_t> digest(32, 7);
    struct Kind {
        const char* name;
        v0::Body::Kind kind;
        std::optional<media::Attachment> attachment;
    };
    // Eight default rows filled by index; a new kind needs the size raised as well, or its index
    // lies past the end.
    std::vector<Kind> kinds(8);
    kinds[0] = {"text", {}, std::nullopt};
    kinds[0].kind.set_text().text = "hello";
    kinds[1] = {"notice", {}, std::nullopt};
    kinds[1].kind.set_notice();
    kinds[2] = {"approval", {}, std::nullopt};
    kinds[2].kind.set_approval();
    kinds[3] = {"approval decision", {}, std::nullopt};
    kinds[3].kind.set_approval_decision();
    kinds[4] = {"location", {}, std::nullopt};
    kinds[4].kind.set_location();
    kinds[5] = {"no kind", {}, std::nullopt};
    // A picture's attachment has no name, and its width and height are left out; only what a
    // download needs is carried over.
    kinds[6] = {"picture", {}, media::Attachment{"m1", "image/png", digest, std::nullopt, 12}};
    kinds[6].kind.set_media(
        v0::Media{.media_id = "m1", .mime = "image/png", .bytes = 12, .sha256 = digest, .width = 3, .height = 4});
    kinds[7] = {"file", {}, media::Attachment{"m2", "text/plain", digest, "notes.txt", 5}};
    kinds[7].kind.set_file(
        v0::File{.media_id = "m2", .name = "notes.txt", .mime = "text/plain", .bytes = 5, .sha256 = digest});
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(media::Attachment::of(k.kind), k.attachment);
        // The overload for a whole entry must agree with the one for the bare kind in every row.
        v0::Entry entry;
        entry.body.emplace().kind = k.kind;
        EXPECT_EQ(media::Attachment::of(entry), k.attachment);
    }
    // An entry without a body gives none, the same as a body without an attachment.
    EXPECT_EQ(media::Attachment::of(v0::Entry{}), std::nullopt);
}

TEST(MediaAttachment, AnUploadAnnouncedAsAFileLeavesTheRestOfTheBodyEmpty) {
    const media::Uploaded uploaded{
        .media_id = "m9", .mime = "image/jpeg", .bytes = 77, .sha256 = std::vector<std::uint8_t>(32, 1)};
    v0::Body expected;
    expected.kind.set_file(v0::File{.media_id = "m9",
                                    .name = "cat.jpg",
                                    .mime = "image/jpeg",
                                    .bytes = 77,
                                    .sha256 = std::vector<std::uint8_t>(32, 1)});
    // Comparing whole bodies also catches a field that as_file sets beyond the kind.
    EXPECT_EQ(uploaded.as_file("cat.jpg"), expected);
    // The signed addresses are bearer credentials: their debug forms give lengths only.
    v0::Response::Kind answer;
    answer.set_media_url().get_url = "http://127.0.0.1:1/o/x?exp=1&sig=secret";
    EXPECT_THAT(v0::debug_string(answer), Not(HasSubstr("secret")));
    answer.set_upload().put_url = "http://127.0.0.1:1/o/x?exp=1&sig=secret";
    EXPECT_THAT(v0::debug_string(answer), Not(HasSubstr("secret")));
}

TEST_F(MediaTest, WhatOneUploadsAndSendsTheOtherDownloadsByteForByte) {
    // Zero covers the empty file, which must come back as an empty success and not as an error.
    // 300,000 bytes run through the pattern's cycle more than nine times.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300'000}}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size);
        const auto [seq, attachment] = send_file(bytes, "f.bin");
        auto downloaded = bob().download(chat_id_, seq, attachment);
        ASSERT_TRUE(downloaded) << downloaded.error().debug();
        EXPECT_EQ(*downloaded, bytes);
    }
}

// A streamed download hands the bytes on in pieces; a sink that cannot keep
// a piece ends the transfer there with its own words.
TEST_F(MediaTest, AStreamedDownloadHandsOnPiecesAndStopsAtTheSinksFailure) {
    // Large enough that the transfer cannot arrive as a single piece, which the count below relies
    // on.
    const std::string bytes = pattern(3'000'000);
    const auto [seq, attachment] = send_file(bytes, "f.bin");
    std::string kept;
    std::size_t pieces = 0;
    auto streamed = bob().download_into(chat_id_, seq, attachment, [&](std::string_view piece) -> base::Result<void> {
        ++pieces;
        // Appending in the order of the calls shows that the pieces come in sequence, with no gap
        // or overlap.
        kept.append(piece);
        return {};
    });
    ASSERT_TRUE(streamed) << streamed.error().debug();
    EXPECT_EQ(kept, bytes);
    EXPECT_GT(pieces, 1u);

    std::size_t taken = 0;
    // The sink fails on its first piece. Its own message must come through behind the store's
    // prefix, and the count of one shows that it is not called again after failing.
    auto refused = bob().download_into(chat_id_, seq, attachment, [&](std::string_view) -> base::Result<void> {
        ++taken;
        return base::fail(base::ErrorKind::io, "/full/f.bin: No space left on device");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the file store: /full/f.bin: No space left on device");
    // The failure lies on the receiving side, so it must not be reported as a fault of the file.
    EXPECT_FALSE(refused.error().not_the_file());
    EXPECT_EQ(taken, 1u);
}

TEST_F(MediaTest, AnUploadKeepsItsTypeTrimmedAndLowerCased) {
    auto uploaded = alice().upload("abc", "  Image/PNG \t");
    ASSERT_TRUE(uploaded) << uploaded.error().debug();
    EXPECT_EQ(uploaded->mime, "image/png");
    EXPECT_EQ(uploaded->bytes, 3u);
    EXPECT_EQ(uploaded->sha256, media::sha256_of("abc"));
    // The object must be stored under the same id that the upload hands back, since messages refer
    // to it by that id.
    EXPECT_TRUE(storage().stored_bytes(uploaded->media_id));
}

// Each case changes one thing about the download; none hands back bytes.
TEST_F(MediaTest, ADownloadThatDoesNotMatchItsMessageFailsWithItsReason) {
    const std::string bytes = pattern(5000);
    const auto [seq, attachment] = send_file(bytes, "f.bin");
    const std::string media_id = attachment.media_id;
    const std::int64_t later = base::unix_millis() + 600'000;
    // An empty `storage`, `get_url` or `change` leaves that part of the download as it normally
    // is, so a row spells out only what it alters.
    struct Row {
        const char* name;
        std::optional<Misbehave> storage;
        std::optional<std::string> get_url;  // GetMedia answered with this address
        std::function<void(media::Attachment&)> change;
        std::string text;  // the Store error's display text, or its start
        bool not_the_file;
    };
    const std::string good_get = storage().signed_address("GET", media_id, later);
    std::string bad_signature = good_get;
    // Swaps the last character for a different one of the same kind, so the address keeps its
    // length and form and only the signature is wrong.
    bad_signature.back() = bad_signature.back() == '0' ? '1' : '0';
    // The message says 5,000 bytes. An extra byte makes 5,001, and a message claiming 4,999 is
    // passed by the real 5,000, so both end as larger than stated. A short or altered body stays
    // within the size and is caught by the digest instead. A 31-byte digest can never equal a
    // SHA-256, which has 32.
    const std::vector<Row> rows = {
        {"one byte over, unannounced",
         Misbehave{.kind = Misbehave::Kind::extra_byte},
         {},
         {},
         "the file store: the file is larger than its message says",
         true},
        {"one byte changed",
         Misbehave{.kind = Misbehave::Kind::changed_byte},
         {},
         {},
         "the file store: the file is not the one its message names",
         true},
        {"one byte short",
         Misbehave{.kind = Misbehave::Kind::short_body},
         {},
         {},
         "the file store: the file is not the one its message names",
         true},
        {"a 31-byte digest",
         {},
         {},
         [](media::Attachment& a) { a.sha256.pop_back(); },
         "the file store: the file is not the one its message names",
         true},
        {"a message claiming less",
         {},
         {},
         [](media::Attachment& a) { a.bytes -= 1; },
         "the file store: the file is larger than its message says",
         true},
        {"an expired address",
         {},
         storage().signed_address("GET", media_id, base::unix_millis() - 1000),
         {},
         "the file store: the file could not be read (403 Forbidden)",
         true},
        {"a bad signature", {}, bad_signature, {}, "the file store: the file could not be read (403 Forbidden)", true},
        {"a signature for the upload, not the download",
         {},
         storage().signed_address("PUT", media_id, later),
         {},
         "the file store: the file could not be read (403 Forbidden)",
         true},
        {"no such object",
         {},
         storage().signed_address("GET", base::uuid_text(proto::ids::new_id()), later),
         {},
         "the file store: the file could not be read (404 Not Found)",
         true},
        {"the storage fails",
         Misbehave{.kind = Misbehave::Kind::status, .status = 500},
         {},
         {},
         "the file store: the file could not be read (500 Internal Server Error)",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each armed fault is used up by the row's own download, which keeps the rows independent
        // of their order.
        if (row.storage) storage().arm(*row.storage);
        if (row.get_url) standin_.server().arm(Case::get_media, {.answer = media_url_answer(*row.get_url)});
        // A fresh copy for each row, so that one row's change does not reach the next.
        media::Attachment asked = attachment;
        if (row.change) row.change(asked);
        auto downloaded = bob().download(chat_id_, seq, asked);
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().display(), row.text);
        EXPECT_EQ(downloaded.error().not_the_file(), row.not_the_file);
        expect_no_address(downloaded.error());
    }
    // Nothing of the above was left armed: the file itself still comes.
    auto downloaded = bob().download(chat_id_, seq, attachment);
    ASSERT_TRUE(downloaded) << downloaded.error().debug();
    EXPECT_EQ(*downloaded, bytes);
}

// Addresses and transfers the client must not follow or trust: each is a
// Store error naming no address.
TEST_F(MediaTest, HostileAddressesAndBrokenTransfersAreStoreErrors) {
    const auto [seq, attachment] = send_file(pattern(400'000), "f.bin");
    const std::string good_get = storage().signed_address("GET", attachment.media_id, base::unix_millis() + 600'000);
    // A port nothing listens on: the storage's own, once closed.
    std::uint16_t closed_port = 0;
    {
        // The acceptor closes at the end of this block and only the port number is kept, so a
        // later connection to it is refused.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
        closed_port = probe.local_endpoint().port();
    }
    struct Row {
        const char* name;
        std::optional<Misbehave> storage;
        std::optional<std::string> get_url;
    };
    // Plain http does work for the storage on loopback, so the rows named elsewhere differ by host
    // and not by scheme. The redirect rows start from a correctly signed address, which leaves the
    // redirect target as the only thing wrong.
    const std::vector<Row> rows = {
        {"a file address", {}, "file:///etc/passwd"},
        {"an ftp address", {}, "ftp://127.0.0.1/o/x"},
        {"plain http elsewhere", {}, "http://example.com/o/x"},
        {"a redirect to a file address", Misbehave{.kind = Misbehave::Kind::redirect, .location = "file:///etc/passwd"},
         good_get},
        {"a redirect to ftp", Misbehave{.kind = Misbehave::Kind::redirect, .location = "ftp://127.0.0.1/x"}, good_get},
        {"a redirect to plain http elsewhere",
         Misbehave{.kind = Misbehave::Kind::redirect, .location = "http://example.com/x"}, good_get},
        {"a stall past the read limit", Misbehave{.kind = Misbehave::Kind::stall}, {}},
        {"a connection dropped mid-body", Misbehave{.kind = Misbehave::Kind::drop}, {}},
        {"a refused connection", {}, "http://127.0.0.1:" + std::to_string(closed_port) + "/o/x?exp=1&sig=00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.storage) storage().arm(*row.storage);
        if (row.get_url) standin_.server().arm(Case::get_media, {.answer = media_url_answer(*row.get_url)});
        auto downloaded = bob().download(chat_id_, seq, attachment);
        ASSERT_FALSE(downloaded);
        EXPECT_TRUE(std::holds_alternative<Error::Store>(downloaded.error().value)) << downloaded.error().debug();
        // In the test before, wrong bytes and error statuses such as 403 or 500 set
        // not_the_file(). Here the address was not followed or the transfer broke off, which says
        // nothing about the file, so it stays false.
        EXPECT_FALSE(downloaded.error().not_the_file()) << downloaded.error().display();
        expect_no_address(downloaded.error());
        // The check above knows only the storage's address; this one covers the target of the file
        // addresses.
        EXPECT_THAT(downloaded.error().display(), Not(HasSubstr("passwd")));
    }
}

TEST_F(MediaTest, AFileTooLargeToHoldIsRefusedBeforeItsAddressIsAsked) {
    // 100 * 1024 * 1024 is 104,857,600, so this size is one byte over the limit. No such upload
    // exists, and none is needed, because the size is refused before the service is asked.
    media::Attachment attachment{.media_id = "m",
                                 .mime = "",
                                 .sha256 = std::vector<std::uint8_t>(32, 0),
                                 .name = "huge.bin",
                                 .bytes = 104'857'601};
    // Both clients may still be settling in, so only addresses asked count.
    const auto addresses_asked = [&] {
        std::size_t asked = 0;
        for (const auto& frame : standin_.server().received()) {
            // Null for frames that are not requests, hence the check before reading the kind.
            const auto* request = frame.body.request();
            asked += request && request->kind.which() == Case::get_media ? 1 : 0;
        }
        return asked;
    };
    // Compared before and after, since an absolute count would depend on what the service had
    // received earlier.
    const auto asked_before = addresses_asked();
    auto downloaded = bob().download(chat_id_, 1, attachment);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().display(), "the file store: the file could not be read (larger than 100 MB)");
    EXPECT_TRUE(downloaded.error().not_the_file());
    EXPECT_EQ(addresses_asked(), asked_before);
    attachment.bytes = media::max_bytes;  // the limit itself is asked for
    // At exactly the limit the call is still expected to fail, as nothing was uploaded under this
    // id. Only the reason has to differ, which shows that the size check let it through.
    EXPECT_NE(bob().download(chat_id_, 1, attachment).error().display(),
              "the file store: the file could not be read (larger than 100 MB)");
}

TEST_F(MediaTest, TheServiceDecidesWhoMayAskAndWhatAnswers) {
    const auto [seq, attachment] = send_file("abc", "f.bin");
    // Another arm than MediaUrl.
    v0::Response ok;
    ok.kind.set_ok();
    // An answer that succeeds but has the wrong kind must become a protocol error naming both
    // kinds, not a store error or an empty file.
    standin_.server().arm(Case::get_media, {.answer = ok});
    auto other_arm = bob().download(chat_id_, seq, attachment);
    ASSERT_FALSE(other_arm);
    EXPECT_EQ(other_arm.error().display(), "protocol: expected MediaUrl, got Ok(Ok)");
    // An account outside the chat is refused by the service.
    auto carol = start(standin_.sign_in("+447700900203"));
    ASSERT_TRUE(carol);
    // Carol holds a correct seq and attachment and lacks only membership of the chat. Her code is
    // the same NOT_FOUND as for an entry without a file.
    auto outsider = carol->client->download(chat_id_, seq, attachment);
    ASSERT_FALSE(outsider);
    ASSERT_TRUE(outsider.error().service_status()) << outsider.error().debug();
    EXPECT_EQ(outsider.error().service_status()->code, v0::Status::Code::CODE_NOT_FOUND);
    // A text message has nothing to fetch.
    v0::Body text;
    text.kind.set_text().text = "hi";
    auto sent = alice().send(chat_id_, text).wait();
    ASSERT_TRUE(sent);
    // The attachment is genuine but the seq is that of the text message, so the refusal follows
    // from the entry asked about and not from what the client says it contains.
    auto nothing = bob().download(chat_id_, sent->seq, attachment);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().service_status()->code, v0::Status::Code::CODE_NOT_FOUND);
}

TEST_F(MediaTest, ARefusedPutIsTheUploadsRefusal) {
    struct Row {
        int status;
        const char* text;
    };
    const Row rows[] = {{413, "the file store: the upload was refused (413 Content Too Large)"},
                        {500, "the file store: the upload was refused (500 Internal Server Error)"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // Armed anew for each row, because the fault is spent on one upload. The error must give
        // the status and its reason phrase but nothing of the address.
        storage().arm({.kind = Misbehave::Kind::status, .status = row.status});
        auto uploaded = alice().upload(pattern(20'000), "image/png");
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(uploaded.error().display(), row.text);
        expect_no_address(uploaded.error());
    }
}

// The storage behind a TLS front whose certificate is for 127.0.0.1 only,
// trusted through the client's own trust setting.
TEST_F(MediaTest, HttpsAddressesAreCheckedAgainstTheTrustedRoot) {
    const std::string bytes = pattern(70'000);
    const auto [seq, attachment] = send_file(bytes, "f.bin");
    const auto certificate = testing::make_loopback_certificate();
    // Relays to the storage's own port, so the same objects can be reached through TLS. It must
    // stay in scope until the last download below.
    testing::TlsFront front(certificate, port_of(storage().address()));
    const std::string signed_get = storage().signed_address("GET", attachment.media_id, base::unix_millis() + 600'000);
    // Keeps the path with its query, and so the signature. Only the scheme, host and port are
    // exchanged; the first download below succeeds, so the signature does not depend on them.
    const std::string path = signed_get.substr(signed_get.find("/o/"));
    const std::string front_port = std::to_string(port_of(front.url()));
    auto trust = tls::Trust::only(certificate.certificate);
    ASSERT_TRUE(trust);
    // Signs in with Bob's number again, so this second client may read the chat and differs from
    // bob() in its trust setting.
    auto trusting = start(standin_.sign_in("+447700900202"), *trust);
    ASSERT_TRUE(trusting);

    standin_.server().arm(Case::get_media, {.answer = media_url_answer("https://127.0.0.1:" + front_port + path)});
    auto downloaded = trusting->client->download(chat_id_, seq, attachment);
    ASSERT_TRUE(downloaded) << downloaded.error().debug();
    EXPECT_EQ(*downloaded, bytes);

    // The certificate names 127.0.0.1, not localhost.
    standin_.server().arm(Case::get_media, {.answer = media_url_answer("https://localhost:" + front_port + path)});
    auto mismatch = trusting->client->download(chat_id_, seq, attachment);
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(std::holds_alternative<Error::Store>(mismatch.error().value));
    // expect_no_address looks for the storage's port, not the front's, so the front's is checked
    // here.
    EXPECT_THAT(mismatch.error().display(), Not(HasSubstr(front_port)));

    // The public roots do not know the test's root.
    standin_.server().arm(Case::get_media, {.answer = media_url_answer("https://127.0.0.1:" + front_port + path)});
    // The address is the one that worked for the trusting client; only the set of trusted roots
    // differs.
    auto untrusted = bob().download(chat_id_, seq, attachment);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(std::holds_alternative<Error::Store>(untrusted.error().value));
}

// The next `count` entries of `chat_id` among the events, waiting at most a minute.
std::vector<v0::Entry> entries_of(Events& events, const std::string& chat_id, std::size_t count) {
    std::stop_source give_up;
    // Ends the wait through give_up after a minute. When the function returns earlier, the
    // jthread's destructor requests a stop and joins, which cuts the sleep short. give_up is
    // declared first so that it outlives this thread.
    std::jthread timer([&](std::stop_token cancelled) {
        if (base::system_clock().sleep_for(60s, cancelled)) give_up.request_stop();
    });
    std::vector<v0::Entry> entries;
    while (entries.size() < count) {
        auto event = events.next(give_up.get_token());
        // No event means that time ran out or the session ended. The result is then shorter than
        // `count`, so callers check its size.
        if (!event) break;
        const auto* message = event->get<Event::Message>();
        // Other kinds of event and messages of other chats are read and passed over; they do not
        // count towards `count`.
        if (message && message->entry.stream_id == chat_id) entries.push_back(message->entry);
    }
    return entries;
}

TEST(MediaProgram, APictureAndALargeFileCrossBetweenAccountsAndATamperedObjectFails) {
    testing::StandInProgram standin;
    EXPECT_THAT(standin.storage_address(), ::testing::StartsWith("http://127.0.0.1:"));
    const Account alice = standin.sign_in("+447700900301");
    const Account bob = standin.sign_in("+447700900302");
    // The configuration is used as it comes, without the fixture's short media limits, which suits
    // the large transfer below.
    auto alice_client = Client::start(standin.config(alice), {});
    auto bob_client = Client::start(standin.config(bob), {});
    ASSERT_TRUE(alice_client && bob_client);
    const Client& sender = *alice_client->client;
    v0::Request::Kind open;
    open.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = bob.account_id, .client_msg_id = "big-chat"});
    auto opened = sender.request(open);
    ASSERT_TRUE(opened && opened->chat_opened());
    const std::string chat_id = opened->chat_opened()->chat_id;

    const std::string picture = pattern(9'000);
    // 50 << 20 is 52,428,800 bytes, about half of what a download may hold in memory.
    const std::string file = pattern(50u << 20);
    auto picture_upload = sender.upload(picture, "image/png");
    ASSERT_TRUE(picture_upload) << picture_upload.error().debug();
    v0::Body picture_body;
    // Built by hand because as_file makes file bodies only. The bytes are a pattern and not a real
    // image, so the width and height are merely stated.
    picture_body.kind.set_media(v0::Media{.media_id = picture_upload->media_id,
                                          .mime = picture_upload->mime,
                                          .bytes = picture_upload->bytes,
                                          .sha256 = picture_upload->sha256,
                                          .width = 30,
                                          .height = 20});
    // Waiting for this send before the next one fixes the order: the picture is entry 0 and the
    // file entry 1, as `expected` assumes.
    ASSERT_TRUE(sender.send(chat_id, picture_body).wait());
    auto file_upload = sender.upload(file, "application/octet-stream");
    ASSERT_TRUE(file_upload) << file_upload.error().debug();
    ASSERT_TRUE(sender.send(chat_id, file_upload->as_file("big.bin")).wait());

    const auto entries = entries_of(bob_client->events, chat_id, 2);
    ASSERT_EQ(entries.size(), 2u);
    const std::string* expected[] = {&picture, &file};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto attachment = media::Attachment::of(entries[i]);
        ASSERT_TRUE(attachment);
        auto downloaded = bob_client->client->download(chat_id, entries[i].seq, *attachment);
        ASSERT_TRUE(downloaded) << downloaded.error().debug();
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings on a mismatch, up
        // to 50 MB each.
        EXPECT_TRUE(*downloaded == *expected[i]) << "entry " << i << " differs";
    }
    EXPECT_EQ(media::Attachment::of(entries[0])->name, std::nullopt);
    EXPECT_EQ(media::Attachment::of(entries[1])->name, "big.bin");

    // One byte changed where the storage keeps the file.
    auto object = standin.database();
    // += appends to the file name without a separator and /= adds one, so a database x.db has its
    // objects in x.db.media, each named by its media id.
    object += ".media";
    object /= file_upload->media_id;
    {
        // Opening for both reading and writing keeps the existing contents, where writing alone
        // would truncate the file. The stream closes at the end of the block, so the byte is on
        // its way to the file before the download reads it.
        std::fstream kept(object, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(kept);
        kept.seekp(1234);
        // XOR with a nonzero value always changes the byte: here 0x7a becomes 0x5a. The length
        // stays the same, so only the digest can reveal it.
        kept.put(static_cast<char>(file[1234] ^ 0x20));
    }
    // The entry still carries the digest of the original bytes, so the download fails with the
    // same text as a byte changed in transfer.
    auto tampered = bob_client->client->download(chat_id, entries[1].seq, *media::Attachment::of(entries[1]));
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().display(), "the file store: the file is not the one its message names");
}

}  // namespace
}  // namespace morva::client

// The stand-in's object storage as the service hands it out: uploads asked
// for once under their client id, PUTs held to what was asked, messages held
// to what was stored, and addresses that expire and survive a restart.

#include "morva/standin/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/time.hpp"
#include "morva/client/media.hpp"
#include "morva/proto/ids.hpp"
#include "standin_fixture.hpp"

namespace standin_testing {
namespace {

using ::testing::HasSubstr;
namespace http = base::http;
namespace media = morva::client::media;

v0::Request start_upload(std::string_view bytes, std::string mime, std::string client_msg_id) {
    v0::Request request;
    request.kind.set_start_upload(v0::StartUpload{.bytes = bytes.size(),
                                                  .mime = std::move(mime),
                                                  .sha256 = media::sha256_of(bytes),
                                                  .client_msg_id = std::move(client_msg_id)});
    return request;
}

long put(const std::string& url, std::string body) {
    auto answer = http::fetch({.method = http::Method::put, .url = url, .body = std::move(body)},
                              [](std::string_view) -> base::Result<void> { return {}; });
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? answer->status : 0;
}

std::pair<long, std::string> get(const std::string& url) {
    std::string body;
    auto answer = http::fetch({.url = url}, [&](std::string_view bytes) -> base::Result<void> {
        body += bytes;
        return {};
    });
    EXPECT_TRUE(answer) << answer.error().message;
    return {answer ? answer->status : 0, body};
}

class StorageTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        auto [token, account] = sign_in("+15550000301");
        wire_ = greeted(session_hello(token));
    }
    std::unique_ptr<Wire> wire_;
};

TEST_F(StorageTest, AnUploadAskedAgainUnderItsIdIsTheSameUploadAndAnotherFileIsRefused) {
    const auto first = wire_->ask(start_upload("photo", "image/png", "up-1"));
    ASSERT_TRUE(first.kind.upload());
    const auto again = wire_->ask(start_upload("photo", "image/png", "up-1"));
    ASSERT_TRUE(again.kind.upload());
    EXPECT_EQ(again.kind.upload()->media_id, first.kind.upload()->media_id);
    for (const auto& [name, request] :
         {std::pair{"other bytes", start_upload("photo!", "image/png", "up-1")},
          std::pair{"same size, other digest", start_upload("phot0", "image/png", "up-1")},
          std::pair{"other type", start_upload("photo", "image/jpeg", "up-1")}}) {
        SCOPED_TRACE(name);
        const auto refused = wire_->ask(request);
        ASSERT_TRUE(refused.kind.error());
        EXPECT_EQ(refused.kind.error()->message, "this upload was asked for as a different file");
    }
    const auto other = wire_->ask(start_upload("photo", "image/png", "up-2"));
    ASSERT_TRUE(other.kind.upload());
    EXPECT_NE(other.kind.upload()->media_id, first.kind.upload()->media_id);
}

TEST_F(StorageTest, APutMustBringWhatItsUploadAnnounced) {
    struct Row {
        const char* name;
        std::string body;
        long status;
        bool stored;  // afterwards
    };
    const Row rows[] = {
        {"one byte more", "abcdefgx", 413, false},   {"one byte less", "abcdef", 400, false},
        {"one byte changed", "abcdeFg", 400, false}, {"the file", "abcdefg", 200, true},
        {"the file again", "abcdefg", 200, true},    {"a changed file over a kept one", "abcdeFg", 400, true},
    };
    const auto upload = wire_->ask(start_upload("abcdefg", "text/plain", "up-3"));
    ASSERT_TRUE(upload.kind.upload());
    const std::string& media_id = upload.kind.upload()->media_id;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(put(upload.kind.upload()->put_url, row.body), row.status);
        EXPECT_EQ(server_->storage().stored_bytes(media_id).has_value(), row.stored);
    }
    // The PUT address does not read, and a GET address does not write.
    EXPECT_EQ(get(upload.kind.upload()->put_url).first, 403);
    const auto get_url = server_->storage().media_url(media_id).get_url;
    EXPECT_EQ(put(get_url, "abcdefg"), 403);
    EXPECT_EQ(get(get_url), (std::pair<long, std::string>{200, "abcdefg"}));
}

TEST_F(StorageTest, AddressesExpireAndOutliveARestart) {
    const auto upload = wire_->ask(start_upload("kept", "text/plain", "up-4"));
    ASSERT_TRUE(upload.kind.upload());
    const std::string media_id = upload.kind.upload()->media_id;
    ASSERT_EQ(put(upload.kind.upload()->put_url, "kept"), 200);
    auto& storage = server_->storage();
    EXPECT_EQ(get(storage.signed_address("GET", media_id, base::unix_millis() - 1)).first, 403);
    const std::string later = storage.signed_address("GET", media_id, base::unix_millis() + 600'000);
    // Signed for another object, the same signature does not hold.
    std::string moved = later;
    moved.replace(moved.find(media_id), media_id.size(), base::uuid_text(morva::proto::ids::new_id()));
    EXPECT_EQ(get(moved).first, 403);
    EXPECT_EQ(get(later.substr(0, later.find("/o/")) + "/o/../standin.db").first, 403);

    restart();
    // The storage has a new port; the signature and the object are the same.
    const std::string address = server_->storage().address();
    const std::string path = later.substr(later.find("/o/"));
    EXPECT_EQ(get(address + path), (std::pair<long, std::string>{200, "kept"}));
}

TEST_F(StorageTest, AMessageMustNameAnUploadOfTheSizeItSays) {
    const auto [token, peer] = sign_in("+15550000302");
    v0::Request open;
    open.kind.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = peer, .client_msg_id = "chat-1"});
    const auto opened = wire_->ask(open);
    ASSERT_TRUE(opened.kind.chat_opened());
    const auto upload = wire_->ask(start_upload("twelve bytes", "text/plain", "up-5"));
    ASSERT_TRUE(upload.kind.upload());
    const std::string media_id = upload.kind.upload()->media_id;

    const auto send = [&](std::string id, std::uint64_t bytes) {
        v0::Request request;
        auto& message = request.kind.set_send_message();
        message.chat_id = opened.kind.chat_opened()->chat_id;
        message.client_msg_id = base::uuid_text(morva::proto::ids::new_id());
        message.body.emplace().kind.set_file(v0::File{.media_id = std::move(id),
                                                      .name = "t.txt",
                                                      .mime = "text/plain",
                                                      .bytes = bytes,
                                                      .sha256 = media::sha256_of("twelve bytes")});
        return wire_->ask(request);
    };
    const auto not_yet = send(media_id, 12);
    EXPECT_EQ(refusal_code(not_yet), Code::CODE_NOT_FOUND);
    ASSERT_EQ(put(upload.kind.upload()->put_url, "twelve bytes"), 200);
    const auto wrong = send(media_id, 13);
    ASSERT_TRUE(wrong.kind.error());
    EXPECT_EQ(wrong.kind.error()->message, "the upload is 12 bytes, not the 13 it was asked for");
    EXPECT_EQ(refusal_code(send("../../etc/passwd", 12)), Code::CODE_NOT_FOUND);
    EXPECT_TRUE(send(media_id, 12).kind.sent());
}

TEST_F(StorageTest, AFileIsNamedByOneShortLineAndCarriesItsAnnouncedDigest) {
    const auto [token, peer] = sign_in("+15550000303");
    v0::Request open;
    open.kind.set_open_direct_chat(v0::OpenDirectChat{.peer_account_id = peer, .client_msg_id = "chat-2"});
    const auto opened = wire_->ask(open);
    ASSERT_TRUE(opened.kind.chat_opened());
    const auto upload = wire_->ask(start_upload("twelve bytes", "text/plain", "up-6"));
    ASSERT_TRUE(upload.kind.upload());
    ASSERT_EQ(put(upload.kind.upload()->put_url, "twelve bytes"), 200);
    const std::string media_id = upload.kind.upload()->media_id;
    const auto right = media::sha256_of("twelve bytes");
    std::string longest;
    for (int i = 0; i < 251; ++i) longest += "\u00e9";
    longest += ".txt";
    struct Case {
        const char* name;
        v0::Body body;
        Code code;  // CODE_UNSPECIFIED: sent
    };
    const auto file = [&](std::string name, std::vector<std::uint8_t> sha256) {
        v0::Body body;
        body.kind.set_file(v0::File{
            .media_id = media_id, .name = std::move(name), .mime = "text/plain", .bytes = 12, .sha256 = sha256});
        return body;
    };
    const auto picture = [&](std::vector<std::uint8_t> sha256) {
        v0::Body body;
        body.kind.set_media(v0::Media{.media_id = media_id, .mime = "image/png", .bytes = 12, .sha256 = sha256});
        return body;
    };
    const std::vector<Case> cases{
        {"a plain name", file("notes.txt", right), Code::CODE_UNSPECIFIED},
        {"255 characters", file(longest, right), Code::CODE_UNSPECIFIED},
        {"256 characters", file(longest + "x", right), Code::CODE_INVALID},
        {"a path", file("../../x.txt", right), Code::CODE_INVALID},
        {"a folder by backslash", file("a\\x.txt", right), Code::CODE_INVALID},
        {"the folder above", file("..", right), Code::CODE_INVALID},
        {"4,000 characters", file(std::string(4000, 'n'), right), Code::CODE_INVALID},
        {"a line feed", file("a\nb.txt", right), Code::CODE_INVALID},
        {"an empty name", file("", right), Code::CODE_INVALID},
        {"another file's digest", file("notes.txt", media::sha256_of("other bytes!")), Code::CODE_CONFLICT},
        {"no digest", file("notes.txt", {}), Code::CODE_CONFLICT},
        {"a picture with another digest", picture(media::sha256_of("other bytes!")), Code::CODE_CONFLICT},
        {"a picture with its digest", picture(right), Code::CODE_UNSPECIFIED},
    };
    for (const auto& c : cases) {
        v0::Request request;
        auto& message = request.kind.set_send_message();
        message.chat_id = opened.kind.chat_opened()->chat_id;
        message.client_msg_id = base::uuid_text(morva::proto::ids::new_id());
        message.body = c.body;
        const auto answer = wire_->ask(request);
        EXPECT_EQ(refusal_code(answer), c.code) << c.name;
        EXPECT_EQ(answer.kind.sent() != nullptr, c.code == Code::CODE_UNSPECIFIED) << c.name;
    }
}

}  // namespace
}  // namespace standin_testing

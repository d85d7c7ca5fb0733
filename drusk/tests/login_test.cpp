#include "drusk/login.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "drusk/cbor.hpp"
#include "velk_testing/support.hpp"

namespace drusk::login {
namespace {

crypto::Bytes hex(std::string_view text) { return velk_testing::ok(base::from_hex(text)); }

Login full_login() {
    Login login;
    login.name = "Bank";
    login.username = "ana";
    login.password = "s3cret pass";
    login.urls = {"https://bank.example", "HTTPS://Bank.example:443/login"};
    login.totp = "JBSWY3DPEHPK3PXP";
    login.note = "pin in the drawer";
    return login;
}

TEST(LoginRecord, WritesTheFixedShortestForm) {
    Login login;
    login.name = "n";
    login.username = "u";
    login.password = "p";
    login.urls = {"https://a.example"};
    login.note = "x";
    // Pinned against Python's cbor2 encoding of the same map.
    EXPECT_EQ(base::to_hex(to_cbor(login)),
              "a5646e616d65616e68757365726e616d6561756870617373776f726461706475726c73817168747470733a2f2f612e6578616d"
              "706c65646e6f74656178");
}

TEST(LoginRecord, RoundTripsWithAndWithoutOptionalFields) {
    const Login full = full_login();
    EXPECT_EQ(velk_testing::ok(from_cbor(to_cbor(full))), full);

    Login bare = full;
    bare.totp.reset();
    bare.note.reset();
    bare.urls.clear();
    const crypto::Bytes record = to_cbor(bare);
    EXPECT_EQ(record[0], 0xA4);  // four pairs: absent fields are omitted
    EXPECT_EQ(velk_testing::ok(from_cbor(record)), bare);
}

TEST(LoginRecord, ReadsTheGeneralForms) {
    // Byte-string keys, another order, an unknown key, null totp, urls missing,
    // a tag in front and an indefinite-length map.
    cbor::Writer writer;
    writer.map_header(5).text("password").text("p").byte_string(base::byte_span("name")).text("n");
    writer.text("extra").array_header(1).uint(7).text("totp").null().text("username").text("u");
    crypto::Bytes tagged = {0xD9, 0xD9, 0xF7};
    tagged.insert(tagged.end(), writer.bytes().begin(), writer.bytes().end());
    const Login read = velk_testing::ok(from_cbor(tagged));
    EXPECT_EQ(read.name, "n");
    EXPECT_EQ(read.password, "p");
    EXPECT_TRUE(read.urls.empty());
    EXPECT_FALSE(read.totp.has_value());

    const Login indefinite = velk_testing::ok(from_cbor(hex("bf646e616d65616e68757365726e616d65617568706173737"
                                                            "76f72646170ff")));
    EXPECT_EQ(indefinite.username, "u");
}

TEST(LoginRecord, RefusesRecordsThatAreNoLogin) {
    struct Case {
        const char* why;
        std::string_view hex;
    };
    const Case cases[] = {
        {"no password", "a2646e616d65616e68757365726e616d656175"},
        {"name given twice", "a4646e616d65616e646e616d65616e68757365726e616d65617568706173737"
                             "76f72646170"},
        {"name is a number", "a3646e616d650168757365726e616d6561756870617373776f72646170"},
        {"urls is text", "a4646e616d65616e68757365726e616d6561756870617373776f7264617064"
                         "75726c736161"},
        {"a url is a number", "a4646e616d65616e68757365726e616d6561756870617373776f7264617064"
                              "75726c738101"},
        {"note is a number", "a4646e616d65616e68757365726e616d6561756870617373776f726461706"
                             "46e6f746501"},
        {"an array", "83616e6175617"
                     "0"},
        {"truncated", "a3646e616d65"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(from_cbor(hex(c.hex)).has_value()) << c.why;
    }
}

TEST(LoginRecord, WipeLeavesNothingBehind) {
    Login login = full_login();
    login.wipe();
    EXPECT_EQ(login, Login{});
}

}  // namespace
}  // namespace drusk::login

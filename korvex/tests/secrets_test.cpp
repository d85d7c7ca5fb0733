#include "korvex/secrets.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace {

using korvex::secrets::holds_secrets;
using korvex::secrets::mask_bullets;
using korvex::secrets::mask_known;
using korvex::secrets::mask_secrets;
using korvex::secrets::masked_and_found;
using korvex::secrets::masked_and_found_owned;
using korvex::secrets::secrets_in;

const std::string M(mask_bullets);

std::string run_of(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Token-shaped strings are built from parts so that the source holds no whole token.
std::string token(std::string_view prefix, char fill, std::size_t count) {
    return std::string(prefix) + std::string(count, fill);
}

struct Case {
    std::string name;
    std::string input;
    std::string expected;
    std::vector<std::string> found;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void expect_case(const Case& c) {
    const auto result = masked_and_found(c.input);
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.found, c.found);
    EXPECT_EQ(holds_secrets(c.input), c.expected != c.input);
    EXPECT_EQ(mask_secrets(result.text), result.text) << "masking again changed it";
    const auto owned = masked_and_found_owned(c.input);
    EXPECT_EQ(owned.text, result.text);
    EXPECT_EQ(owned.found, result.found);
}

class LoginTables : public testing::TestWithParam<Case> {};

TEST_P(LoginTables, MaskThePasswordColumn) { expect_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Secrets, LoginTables,
    testing::Values(
        Case{"plain_csv",
             "url,username,password\nhttps://a.example,ann,hunter\nhttps://b.example,bob,x y\n",
             "url,username,password\nhttps://a.example,ann," + M + "\nhttps://b.example,bob," + M + "\n",
             {"hunter", "x y"}},
        Case{"quoted_header_any_order_and_case",
             "\"Password\", \"URL\" ,'UserName'\n \"p@ss, w\" ,\"https://x\",\"bob\"",
             "\"Password\", \"URL\" ,'UserName'\n" + M + ",\"https://x\",\"bob\"",
             {"p@ss, w"}},
        Case{"blank_password_and_short_rows_stay",
             "url,user,password\na,b,  \na,b\na,b,c",
             "url,user,password\na,b,  \na,b\na,b," + M,
             {"c"}},
        Case{"no_identity_column", "password,note\nabc,def", "password,note\nabc,def", {}},
        Case{"no_password_column", "url,note\nabc,def", "url,note\nabc,def", {}},
        Case{"space_is_no_delimiter", "url username password\na b c", "url username password\na b c", {}},
        Case{"tab", "site\tlogin\tpwd\nexample.org\tann\tpw1", "site\tlogin\tpwd\nexample.org\tann\t" + M, {"pw1"}},
        Case{"comma_before_tab", "url,password,a\tb\nx,pw1,c\td", "url,password,a\tb\nx," + M + ",c\td", {"pw1"}},
        Case{"tab_when_comma_fails",
             "note, x\turl\tpassword\na, b\tsite\tpw1",
             "note, x\turl\tpassword\na, b\tsite\t" + M,
             {"pw1"}},
        Case{"semicolon_chinese", "账号;密码\n张三;mima", "账号;密码\n张三;" + M, {"mima"}},
        Case{"bar_japanese", "ユーザー名|パスワード\nx|y", "ユーザー名|パスワード\nx|" + M, {"y"}},
        Case{"blank_line_ends_table",
             "url,user,password\na,b,c\n\na,b,d\nurl,user,password\na,b,e",
             "url,user,password\na,b," + M + "\n\na,b,d\nurl,user,password\na,b," + M,
             {"c", "e"}},
        Case{"line_without_delimiter_ends_table",
             "url,user,password\nnotes here\na,b,d",
             "url,user,password\nnotes here\na,b,d",
             {}},
        Case{"crlf_last_column_takes_the_return",
             "url,user,password\r\na,b,pw1\r\nc,d,pw2\r\n",
             "url,user,password\r\na,b," + M + "\nc,d," + M + "\n",
             {"pw1", "pw2"}}),
    [](const auto& param_info) { return param_info.param.name; });

const std::string block = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83vEiA==\n-----END RSA PRIVATE KEY-----";

class Tokens : public testing::TestWithParam<Case> {};

TEST_P(Tokens, MaskEachListedForm) { expect_case(GetParam()); }

std::vector<Case> token_cases() {
    std::vector<Case> cases;
    const auto masked = [&](std::string name, std::string tok) {
        cases.push_back({name, "key " + tok + " end", "key " + M + " end", {tok}});
    };
    const auto kept = [&](std::string name, std::string text) { cases.push_back({name, text, text, {}}); };
    masked("aws_long_term", token("AKIA", 'Q', 16));
    masked("aws_temporary", token("ASIA", '7', 16));
    for (const char* kind : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})
        masked(std::string("github_") + kind[2], token(kind, 'a', 36));
    masked("github_fine_grained", token("github_pat_", '_', 22));
    masked("openai", token("sk-", '-', 20));
    masked("slack", token("xoxb-", '1', 10));
    masked("gitlab", token("glpat-", 'z', 20));
    masked("jwt", "eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4f");
    cases.push_back({"google_takes_35_of_a_longer_run",
                     "k " + token("AIza", 'b', 40),
                     "k " + M + "bbbbb",
                     {token("AIza", 'b', 35)}});
    kept("aws_too_long", token("AKIA", 'Q', 17));
    kept("aws_glued_before", "x" + token("AKIA", 'Q', 16));
    kept("github_glued_after", token("ghp_", 'a', 37));
    kept("github_unknown_type", token("ghx_", 'a', 36));
    kept("token_after_underscore", "_" + token("glpat-", 'z', 20));
    kept("fine_grained_too_short", token("github_pat_", 'a', 21));
    kept("openai_too_short", token("sk-", 'a', 19));
    kept("slack_too_short", token("xoxb-", '1', 9));
    kept("jwt_part_too_short", "eyJhbGciOiJI.eyJzdWIi.SflKxwRJSMeKKF2QT4f");
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Secrets, Tokens, testing::ValuesIn(token_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

class Labelled : public testing::TestWithParam<Case> {};

TEST_P(Labelled, DecideByKindWord) { expect_case(GetParam()); }

std::vector<Case> labelled_cases() {
    std::vector<Case> cases;
    const auto masked = [&](std::string name, std::string before, std::string value, std::string after = "") {
        cases.push_back({name, before + value + after, before + M + after, {value}});
    };
    const auto kept = [&](std::string name, std::string text) { cases.push_back({name, text, text, {}}); };
    masked("colon_masks_any_password", "password: ", "hunter");
    masked("fullwidth_colon", "Password：", "hunter");
    masked("equals", "PWD=", "hunter");
    kept("is_with_plain_word", "my password is hunter");
    masked("is_with_digit", "my password is ", "hunter2");
    masked("is_with_punctuation", "passcode is ", "hunt!er");
    kept("is_with_hyphen_only", "the password is well-known");
    kept("chinese_is_plain", "密码是abc");
    masked("chinese_is_digit", "密码是", "abc123");
    masked("chinese_wei_spaced", "密码为 ", "x9");
    masked("chinese_fullwidth_colon", "口令：", "hunter");
    masked("japanese", "パスワード: ", "abc");
    masked("japanese_pin_word", "暗証番号=", "1234");
    masked("prefixed_password", "db_password: ", "x");
    masked("prefixed_with_hyphens", "MYSQL-ROOT-PASSWORD=", "x");
    kept("plural_is_no_label", "passwords: hunter");
    kept("glued_before_is_no_label", "xpassword: hunter");
    masked("first_word_only", "password: ", "correct", " horse battery");
    masked("value_ends_at_unicode_space", "password: ", "abc", "\u3000def");
    masked("double_quoted", "password: \"", "hunter2", "\"");
    masked("single_quoted_general", "api_key='", "abc12345xyz", "'");
    masked("value_ends_at_excluded", "secret=", "abcd1234efgh", "，下一句");
    masked("general_eight", "token: ", "abcd1234");
    kept("general_short", "token: abc1234");
    kept("general_no_digit", "access token: abcdefghijk");
    kept("general_no_letter", "auth-token: 1234567890");
    masked("general_cjk_letters", "密钥：", "机密机密机密12");
    masked("session_id", "Session-ID: ", "abcd1234efgh");
    masked("pin_four", "pin: ", "1234");
    masked("pin_eight", "PIN=", "87654321");
    kept("pin_three", "pin: 123");
    kept("pin_nine", "pin: 123456789");
    kept("pin_letter", "pin: 12a4");
    kept("already_masked", "password: " + M + " and token=" + M + "x1234567");
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Secrets, Labelled, testing::ValuesIn(labelled_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(Secrets, EmptyText) {
    const auto result = masked_and_found("");
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.found.empty());
    EXPECT_FALSE(holds_secrets(""));
}

TEST(Secrets, KeyBlocksBecomeOneLineEach) {
    const std::string second = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END PRIVATE KEY-----";
    const std::string text = "a\n" + block + "\nb\n" + second + "\nc";
    const auto result = masked_and_found(text);
    EXPECT_EQ(result.text, "a\n-----BEGIN RSA PRIVATE KEY----- " + M + " -----END RSA PRIVATE KEY-----\nb\n" +
                               "-----BEGIN OPENSSH PRIVATE KEY----- " + M + " -----END OPENSSH PRIVATE KEY-----\nc");
    EXPECT_EQ(result.found, (std::vector<std::string>{block, second}));

    // Masked again: the same text, the rebuilt blocks found again, and no secret held.
    const auto again = masked_and_found(result.text);
    EXPECT_EQ(again.text, result.text);
    EXPECT_EQ(again.found.size(), 2u);
    EXPECT_FALSE(holds_secrets(result.text));

    // A block folded next to a table row is folded before the table pass, so
    // a second masking finds no new row.
    const std::string in_table = "url,user,password\n" + block + ", a,b";
    EXPECT_EQ(mask_secrets(mask_secrets(in_table)), mask_secrets(in_table));

    for (const std::string& kept : {std::string("-----BEGIN PRIVATE KEY-----\nMIIE\nno end line"),
                                    std::string("-----begin private key-----\nx\n-----end private key-----")}) {
        EXPECT_EQ(mask_secrets(kept), kept);
    }
}

TEST(Secrets, FoundListFollowsPassOrder) {
    const std::string tok = token("glpat-", 'z', 20);
    const std::string text = "password: pw1\n" + tok + "\n" + block + "\nurl,user,password\na,b,tablepw";
    EXPECT_EQ(secrets_in(text), (std::vector<std::string>{"tablepw", block, tok, "pw1"}));
}

TEST(Secrets, InvalidUtf8IsDecodedAtTheBoundary) {
    const auto result = masked_and_found("pwd: hunter\xff 2 \xc3");
    EXPECT_EQ(result.text, "pwd: " + M + " 2 \uFFFD");
    EXPECT_EQ(result.found, std::vector<std::string>{"hunter\uFFFD"});
    EXPECT_FALSE(holds_secrets("plain \xff text"));
    const auto owned = masked_and_found_owned("pwd: hunter\xff 2 \xc3");
    EXPECT_EQ(owned.text, result.text);
    EXPECT_EQ(owned.found, result.found);
}

// A long text given away with nothing to mask is handed back, not copied.
TEST(Secrets, AnOwnedTextWithNothingToMaskKeepsItsStorage) {
    std::string text(std::size_t{1} << 20, 'w');
    const char* storage = text.data();
    const auto result = masked_and_found_owned(std::move(text));
    EXPECT_EQ(result.text.data(), storage);
    EXPECT_TRUE(result.found.empty());
    const auto masked = masked_and_found_owned("password: hunter22 and " + std::string(1000, 'w'));
    EXPECT_EQ(masked.found, std::vector<std::string>{"hunter22"});
}

TEST(Secrets, MaskKnownLongestFirstAndAtLeastFourCharacters) {
    const std::vector<std::string> known = {"abc", "hunter22", "hunter222", "", "ab\u00e9", "机密文件"};
    EXPECT_EQ(mask_known("abc hunter222 hunter22 ab\u00e9 机密文件 password: x1", known),
              "abc " + M + " " + M + " ab\u00e9 " + M + " password: " + M);
    EXPECT_EQ(mask_known("nothing here", {}), "nothing here");
}

TEST(Secrets, LongLineWithoutNewlineAndOpenKeyBlocks) {
    // Linear-time engine: these finish and change nothing; speed is measured in bench/.
    const std::string line = run_of("lorem ipsum 12 dolor, ", 500'000);
    EXPECT_FALSE(holds_secrets(line));
    const std::string open_blocks = run_of("-----BEGIN EC PRIVATE KEY-----\nMIIE ", 200'000);
    EXPECT_EQ(mask_secrets(open_blocks), open_blocks);
    const std::string long_value = "password: " + std::string(10'000'000, 'a');
    EXPECT_EQ(mask_secrets(long_value), "password: " + M);
}

// Texts made of secret-like and harmless fragments: masking once leaves
// nothing for a second pass, and no secret in the clear survives.
TEST(Secrets, MaskingIsIdempotentOnRandomMixes) {
    const std::vector<std::string> fragments = {"password: hunter2",
                                                "pin=1234",
                                                "token: abcd1234efgh",
                                                "密码是abc123",
                                                "パスワード：xyz",
                                                token("AKIA", 'Q', 16),
                                                token("ghp_", 'a', 36),
                                                token("AIza", 'b', 38),
                                                "eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMe",
                                                block,
                                                "-----BEGIN PRIVATE KEY-----",
                                                "url,user,password",
                                                "a,b,c",
                                                "x\ty\tz",
                                                "\"q,1\",r,\"s\"",
                                                "api key = 'k3y12345'",
                                                "4111 1111 1111 1111",
                                                "中文文本",
                                                "plain words",
                                                "",
                                                "\r"};
    const std::vector<std::string> joins = {" ", "\n", ", ", "; ", "：", "\r\n", "。"};
    std::mt19937 random(20261217);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(1, 8)(random); n > 0; --n) {
            text += fragments[random() % fragments.size()];
            text += joins[random() % joins.size()];
        }
        const auto once = masked_and_found(text);
        ASSERT_TRUE(base::is_valid_utf8(once.text));
        const auto twice = masked_and_found(once.text);
        ASSERT_EQ(twice.text, once.text) << text;
        ASSERT_FALSE(holds_secrets(once.text)) << text;
        for (const std::string& secret : twice.found) ASSERT_NE(secret.find(mask_bullets), std::string::npos) << text;
    }
}

}  // namespace

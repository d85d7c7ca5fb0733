/*
 * Holds down the small text and JSON rules on which the question of what belongs to a team rests.
 * A mail address is first reduced to a plain lower-case domain, and hosts are then compared with
 * that domain label by label. The remaining tests fix the words of the enums, the exact error
 * texts for bad ones, and the order of keys in a written source.
 */
#include "korvex/discover/source.hpp"

#include <gtest/gtest.h>

namespace {

namespace discover = korvex::discover;

TEST(DiscoverDomain, TheDomainOfAnAddress) {
    const struct {
        const char* email;
        std::optional<std::string> domain;
    } cases[] = {
        {"  Ann@Acme.Example.  ", "acme.example"},
        {"ann@a@b.example", "b.example"},
        {"@acme.example", std::nullopt},
        {"ann@localhost", std::nullopt},
        {"ann@.acme.example", std::nullopt},
        {"no address", std::nullopt},
        {"ann@ACME.EXAMPLE...", "acme.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(discover::domain_of(c.email), c.domain) << c.email;
}

TEST(DiscoverDomain, AHostLiesInTheDomainByWholeLabels) {
    const struct {
        const char* host;
        std::optional<std::string_view> domain;
        bool inside;
    } cases[] = {
        {"Files.Acme.Example.", "acme.example", true},
        {"acme.example", "acme.example", true},
        {"acme.example.evil.test", "acme.example", false},
        {"notacme.example", "acme.example", false},
        {"files.acme.example", std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(discover::is_teams(c.host, c.domain), c.inside) << c.host;
}

TEST(DiscoverWords, KindsAndHowsReadAsTheirWordsOnly) {
    EXPECT_EQ(discover::kind_from_json("cloud_drive"), discover::Kind::cloud_drive);
    // A kind may also be an object with one key, provided its value is null. The last check shows
    // that a value such as 1 is refused.
    EXPECT_EQ(discover::kind_from_json(nlohmann::json{{"database", nullptr}}), discover::Kind::database);
    EXPECT_EQ(discover::how_from_json("needs_admin"), discover::How::needs_admin);
    // Words are matched with their case, and the error lists the accepted ones in order, so adding
    // a kind changes this text.
    EXPECT_EQ(discover::kind_from_json("Share").error(),
              "unknown variant `Share`, expected one of `share`, `cloud_drive`, `mail`, `calendar`, `chat`, "
              "`directory`, `server`, `code`, `network`, `wiki`, `tickets`, `database`");
    EXPECT_EQ(discover::how_from_json(3).error(), "invalid type: integer `3`, expected enum How");
    EXPECT_FALSE(discover::how_from_json(nlohmann::json{{"ready", 1}}));
}

TEST(DiscoverWords, ASourceWritesItsKeysInOrder) {
    const discover::Source source{.name = "Share · files.acme.example",
                                  .at = "/media/ann/Share",
                                  .seen = "mounted from //files.acme.example/Share",
                                  .team = true,
                                  .how = discover::How::ready,
                                  .kind = discover::Kind::share};
    // The order differs from that of the struct's fields, and is not alphabetical either, which is
    // how a plain nlohmann::json object would write it.
    EXPECT_EQ(discover::to_json(source).dump(),
              R"({"kind":"share","name":"Share · files.acme.example","at":"/media/ann/Share","how":"ready",)"
              R"("team":true,"seen":"mounted from //files.acme.example/Share"})");
}

}  // namespace

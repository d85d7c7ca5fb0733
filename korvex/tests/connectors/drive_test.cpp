#include "korvex/connectors/drive.hpp"

#include <gtest/gtest.h>

namespace {

namespace connectors = korvex::connectors;
namespace drive = korvex::connectors::drive;
using Paths = std::vector<std::filesystem::path>;

TEST(DriveNames, CloudNamesBecomeOneSafeComponent) {
    const struct {
        const char* name;
        const char* safe;
    } cases[] = {
        {"Q3/Q4: plan\\draft", "Q3_Q4_ plan_draft"},
        {"  ..hidden  ", "hidden"},
        {"...", "untitled"},
        {"tab\there\x7f", "tab_here_"},
        {"\u00a0 \u3000", "untitled"},
        {"报告 2024.docx", "报告 2024.docx"},
    };
    for (const auto& c : cases) EXPECT_EQ(drive::safe_name(c.name), c.safe) << c.name;
    EXPECT_EQ(drive::safe_relative_path("/Team//Reports/Q3/"), std::filesystem::path("Team/Reports/Q3"));
    EXPECT_EQ(drive::safe_relative_path("//"), std::filesystem::path());
}

TEST(DriveNeverRead, EntriesWithTheCopysPrefixAndFolderLinksAreKept) {
    const std::vector<std::string> entries = {
        " m365:/HR//Pay/ ",
        "M365:Other",
        "m365:HR/  /x",
        "m365:///",
        "drive:My Drive/HR",
        "https://drive.google.com/drive/u/0/folders/1AbC_d-9?usp=sharing",
        "https://drive.google.com/drive/folders/XyZ#x",
        "https://drive.google.com/file/d/123/view",
        "/srv/hr",
    };
    const auto m365 = drive::NeverRead::from_team_as(entries, "m365:");
    EXPECT_EQ(m365.places, (Paths{"HR/Pay", "HR/untitled/x"}));
    EXPECT_EQ(m365.folders, (std::vector<std::string>{"1AbC_d-9", "XyZ"}));
    EXPECT_EQ(drive::NeverRead::from_team(entries).places, Paths{"My Drive/HR"});
}

TEST(DriveMirrors, NeverReadPlacesLieInEachDomainsCopies) {
    EXPECT_EQ(connectors::mirror_root("/data/team-drives", "acme.example", "feishu"),
              "/data/team-drives/acme.example/Feishu");
    EXPECT_EQ(connectors::mirror_root("/d", "work", "dropbox"), "/d/work/Google Drive");
    EXPECT_EQ(connectors::never_read_in_mirrors({"feishu:HR", "drive:My Drive/Pay", "/srv"},
                                                {"acme.example", "acme.test"}, "/d"),
              (Paths{"/d/acme.example/Google Drive/My Drive/Pay", "/d/acme.example/Feishu/HR",
                     "/d/acme.test/Google Drive/My Drive/Pay", "/d/acme.test/Feishu/HR"}));
}

}  // namespace

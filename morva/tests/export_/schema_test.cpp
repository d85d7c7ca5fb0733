// The seven schema files an export carries compile with protoc on their own,
// and between them hold every message and enum of the protocol exactly once.

#include "morva/export_/archive.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "velk_testing/support.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace morva::export_ {
namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
using velk_testing::ok;

// Walks a message depth first and adds one to the count of each full name it meets, so a type
// nested in Body is counted under "morva.v0.Body." plus its own name. Adding to a counter instead
// of inserting into a set is what lets a type defined in two files show up as 2.
void count_types(const std::string& scope, const pb::DescriptorProto& message, std::map<std::string, int>& seen) {
    const std::string name = scope + "." + message.name();
    ++seen[name];
    for (const auto& nested : message.nested_type()) count_types(name, nested, seen);
    for (const auto& value : message.enum_type()) ++seen[name + "." + value.name()];
}

// With only_morva set, files of other packages are skipped, so well-known types that a descriptor
// set brings along as imports do not count. A failed parse is recorded without stopping, and
// whatever was read is still counted.
std::map<std::string, int> types_of(const fs::path& descriptor_set, bool only_morva) {
    pb::FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromString(ok(base::read_file(descriptor_set, 1 << 24))));
    std::map<std::string, int> seen;
    for (const auto& file : set.file()) {
        if (only_morva && file.package() != "morva.v0") continue;
        for (const auto& message : file.message_type()) count_types(file.package(), message, seen);
        for (const auto& value : file.enum_type()) ++seen[file.package() + "." + value.name()];
    }
    return seen;
}

TEST(ExportSchema, TheSevenFilesCompileAndHoldEveryTypeOnce) {
    velk_testing::TempFiles temp;
    const fs::path root = temp.temp.path() / "archive";
    auto archive = ok(archive::Archive::create(root, {}));
    ok(archive.finish());
    const fs::path out = temp.temp.path() / "seven.pb";
    // Without --include_imports protoc writes only the files named on its command line, so an
    // import from elsewhere adds nothing to the counts.
    std::vector<std::string> args{"-I", (root / "schema").string(), "--descriptor_set_out=" + out.string()};
    for (const char* name : {"account", "chat", "entry", "frame", "rpc", "social", "update"})
        args.push_back(std::string(name) + ".proto");
    const auto compiled =
        ok(base::process::run({.program = PROTOC_PROGRAM, .args = args, .working_dir = root / "schema"}));
    ASSERT_TRUE(compiled.success()) << compiled.stderr_data;

    const auto seven = types_of(out, false);
    const auto source = types_of(MORVA_DESCRIPTOR_SET, true);
    // Guards the comparison below, which two empty maps would also pass.
    EXPECT_GT(source.size(), 200u);
    for (const auto& [name, times] : seven) EXPECT_EQ(times, 1) << name;
    // Keeps the names of the source and sets each count to 1, so the last check compares the two
    // sets of names.
    std::map<std::string, int> once;
    for (const auto& [name, times] : source) once[name] = 1;
    EXPECT_EQ(seven, once);
}

}  // namespace
}  // namespace morva::export_

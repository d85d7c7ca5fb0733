// Writes the chat export's seven schema files from the protocol's .proto
// tree: each one the merged messages and enums of the source files grouped
// under it, with their comments, importing the others it uses. Every source
// file belongs to exactly one group, so every message is in exactly one of
// the seven; the grouping keeps the imports free of cycles.
//
// Usage: export_schema <proto root> <out dir>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace {

namespace pb = google::protobuf;

struct Group {
    const char* name;
    std::vector<std::string> sources;  // under morva/v0/, without ".proto"
};

// In an order where each group imports only groups before it.
const std::vector<Group> groups = {
    {"entry", {"entry"}},
    {"account", {"account", "account_data", "ask", "work", "board"}},
    {"chat", {"chat", "media", "approval"}},
    {"social", {"people", "group", "profile", "bot", "world"}},
    {"update", {"update"}},
    {"rpc", {"rpc", "request", "response"}},
    {"frame", {"frame"}},
};

class Quiet : public pb::compiler::MultiFileErrorCollector {
public:
    void AddError(const std::string& file, int line, int column, const std::string& message) override {
        std::fprintf(stderr, "%s:%d:%d: %s\n", file.c_str(), line + 1, column + 1, message.c_str());
    }
};

// Moves a source location of the `index`-th message or enum of a file to
// where that declaration lands in the merged file; other locations go.
bool shift(pb::SourceCodeInfo::Location& location, int message_offset, int enum_offset) {
    if (location.path_size() < 2) return false;
    // The printer puts a trailing comment on the line after its field, where
    // it would read as the next field's; it leads its own field instead.
    if (location.has_trailing_comments()) {
        location.set_leading_comments(location.leading_comments() + location.trailing_comments());
        location.clear_trailing_comments();
    }
    const int what = location.path(0);
    if (what == pb::FileDescriptorProto::kMessageTypeFieldNumber) {
        location.set_path(1, location.path(1) + message_offset);
        return true;
    }
    if (what == pb::FileDescriptorProto::kEnumTypeFieldNumber) {
        location.set_path(1, location.path(1) + enum_offset);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <proto root> <out dir>\n", argv[0]);
        return 2;
    }
    pb::compiler::DiskSourceTree tree;
    tree.MapPath("", argv[1]);
    Quiet errors;
    pb::compiler::Importer importer(&tree, &errors);
    std::map<std::string, std::string> group_of;  // source file -> group file
    for (const auto& group : groups)
        for (const auto& source : group.sources)
            group_of["morva/v0/" + source + ".proto"] = std::string(group.name) + ".proto";

    // A source file added to the tree must be given a group here.
    for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(argv[1]) / "morva/v0")) {
        const std::string path = "morva/v0/" + file.path().filename().string();
        if (file.path().extension() == ".proto" && !group_of.contains(path)) {
            std::fprintf(stderr, "%s is in no group of the export's schema\n", path.c_str());
            return 1;
        }
    }

    pb::DescriptorPool merged_pool;
    for (const auto& group : groups) {
        pb::FileDescriptorProto merged;
        merged.set_name(std::string(group.name) + ".proto");
        merged.set_package("morva.v0");
        merged.set_syntax("proto3");
        std::set<std::string> imports;
        for (const auto& source : group.sources) {
            const std::string path = "morva/v0/" + source + ".proto";
            const pb::FileDescriptor* file = importer.Import(path);
            if (file == nullptr) return 1;
            if (file->package() != "morva.v0") {
                std::fprintf(stderr, "%s: not in package morva.v0\n", path.c_str());
                return 1;
            }
            pb::FileDescriptorProto part;
            file->CopyTo(&part);
            file->CopySourceCodeInfoTo(&part);
            const int message_offset = merged.message_type_size();
            const int enum_offset = merged.enum_type_size();
            for (const auto& message : part.message_type()) *merged.add_message_type() = message;
            for (const auto& value : part.enum_type()) *merged.add_enum_type() = value;
            for (auto location : part.source_code_info().location())
                if (shift(location, message_offset, enum_offset))
                    *merged.mutable_source_code_info()->add_location() = std::move(location);
            for (const auto& dependency : part.dependency()) {
                const auto found = group_of.find(dependency);
                if (found == group_of.end()) {
                    std::fprintf(stderr, "%s imports %s, which no group holds\n", path.c_str(), dependency.c_str());
                    return 1;
                }
                if (found->second != merged.name()) imports.insert(found->second);
            }
            if (part.service_size() > 0 || part.extension_size() > 0 || part.has_options()) {
                std::fprintf(stderr, "%s: services, extensions and file options are not merged\n", path.c_str());
                return 1;
            }
        }
        for (const auto& name : imports) merged.add_dependency(name);
        const pb::FileDescriptor* built = merged_pool.BuildFile(merged);
        if (built == nullptr) {
            std::fprintf(stderr, "%s does not build (an import cycle, or a group out of order)\n",
                         merged.name().c_str());
            return 1;
        }
        pb::DebugStringOptions options;
        options.include_comments = true;
        const std::string out_path = std::string(argv[2]) + "/" + merged.name();
        std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
        out << "// The messaging protocol's schema, as the chat export carries it.\n"
            << built->DebugStringWithOptions(options);
        if (!out.flush()) {
            std::fprintf(stderr, "%s could not be written\n", out_path.c_str());
            return 1;
        }
    }
    return 0;
}

// protoc plugin that writes, for each schema file x.proto, x.morva.hpp and
// x.morva.cpp: plain value structs with equality, one generated type per
// oneof, and one constant field table per message that the wire runtime
// (morva/proto/wire.hpp) walks to encode, decode and print.
//
// Package morva.<rest> becomes namespace morva::proto::<rest>. A field whose
// comment starts with "secret" is printed by its length only.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

constexpr int max_dense_number = 4096;

const std::set<std::string>& cpp_keywords() {
    static const std::set<std::string> words = {
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
        "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
        "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
        "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
        "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
        "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
        "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
        "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
        "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
        "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "wire_table", "value",
        "which", "Case", "none"};
    return words;
}

std::string safe(const std::string& name) {
    return cpp_keywords().count(name) ? name + "_" : name;
}

std::string camel(const std::string& snake) {
    std::string out;
    bool up = true;
    for (char c : snake) {
        if (c == '_') { up = true; continue; }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        up = false;
    }
    return out;
}

std::string upper_snake(const std::string& camel_name) {
    std::string out;
    for (std::size_t i = 0; i < camel_name.size(); ++i) {
        const char c = camel_name[i];
        if (i > 0 && std::isupper(static_cast<unsigned char>(c))) out += '_';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// CODE_NOT_FOUND of enum Code -> NotFound. Self is a reserved word of the
// service's debugging form and takes an underscore there, as in Self_.
std::string enum_debug_name(const pb::EnumValueDescriptor* value) {
    std::string name = value->name();
    const std::string prefix = upper_snake(value->type()->name()) + "_";
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) name = name.substr(prefix.size());
    std::string out = camel(name);
    return out == "Self" ? out + "_" : out;
}

std::string cpp_namespace(const pb::FileDescriptor* file) {
    std::string package = file->package();
    std::string out = "morva::proto";
    std::string rest = package.rfind("morva.", 0) == 0 ? package.substr(6) : package;
    std::size_t start = 0;
    while (start <= rest.size() && !rest.empty()) {
        const std::size_t dot = rest.find('.', start);
        out += "::" + rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

// Name relative to the package: Outer.Inner.
std::string relative_name(const std::string& full, const pb::FileDescriptor* file) {
    return file->package().empty() ? full : full.substr(file->package().size() + 1);
}

std::string replace_dots(std::string s, const std::string& with) {
    std::string out;
    for (char c : s) {
        if (c == '.') out += with;
        else out += c;
    }
    return out;
}

template <class D>
std::string qualified(const D* d) {
    return "::" + cpp_namespace(d->file()) + "::" + replace_dots(relative_name(d->full_name(), d->file()), "::");
}

std::string enum_table_name(const pb::EnumDescriptor* e) {
    return replace_dots(relative_name(e->full_name(), e->file()), "_") + "_enum";
}

std::string header_of(const pb::FileDescriptor* file) {
    std::string name = file->name();
    return name.substr(0, name.size() - 6) + ".morva.hpp";
}

bool is_secret(const pb::FieldDescriptor* field) {
    pb::SourceLocation location;
    if (!field->GetSourceLocation(&location)) return false;
    for (const std::string* comment : {&location.trailing_comments, &location.leading_comments}) {
        std::string text = *comment;
        text.erase(0, text.find_first_not_of(" \t\n"));
        if (text.rfind("secret", 0) == 0) return true;
    }
    return false;
}

const char* wire_type_name(const pb::FieldDescriptor* f) {
    switch (f->type()) {
        case pb::FieldDescriptor::TYPE_DOUBLE: return "Double";
        case pb::FieldDescriptor::TYPE_FLOAT: return "Float";
        case pb::FieldDescriptor::TYPE_INT64: return "Int64";
        case pb::FieldDescriptor::TYPE_UINT64: return "UInt64";
        case pb::FieldDescriptor::TYPE_INT32: return "Int32";
        case pb::FieldDescriptor::TYPE_FIXED64: return "Fixed64";
        case pb::FieldDescriptor::TYPE_FIXED32: return "Fixed32";
        case pb::FieldDescriptor::TYPE_BOOL: return "Bool";
        case pb::FieldDescriptor::TYPE_STRING: return "String";
        case pb::FieldDescriptor::TYPE_BYTES: return "Bytes";
        case pb::FieldDescriptor::TYPE_MESSAGE: return "Message";
        case pb::FieldDescriptor::TYPE_UINT32: return "UInt32";
        case pb::FieldDescriptor::TYPE_ENUM: return "Enum";
        case pb::FieldDescriptor::TYPE_SFIXED32: return "SFixed32";
        case pb::FieldDescriptor::TYPE_SFIXED64: return "SFixed64";
        case pb::FieldDescriptor::TYPE_SINT32: return "SInt32";
        case pb::FieldDescriptor::TYPE_SINT64: return "SInt64";
        case pb::FieldDescriptor::TYPE_GROUP: break;
    }
    return nullptr;
}

std::string scalar_type(const pb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32: return "std::int32_t";
        case pb::FieldDescriptor::CPPTYPE_INT64: return "std::int64_t";
        case pb::FieldDescriptor::CPPTYPE_UINT32: return "std::uint32_t";
        case pb::FieldDescriptor::CPPTYPE_UINT64: return "std::uint64_t";
        case pb::FieldDescriptor::CPPTYPE_DOUBLE: return "double";
        case pb::FieldDescriptor::CPPTYPE_FLOAT: return "float";
        case pb::FieldDescriptor::CPPTYPE_BOOL: return "bool";
        case pb::FieldDescriptor::CPPTYPE_ENUM: return qualified(f->enum_type());
        case pb::FieldDescriptor::CPPTYPE_STRING:
            return f->type() == pb::FieldDescriptor::TYPE_BYTES ? "std::vector<std::uint8_t>" : "std::string";
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: return qualified(f->message_type());
    }
    return "";
}

// Writing order: by number, a oneof at its lowest number.
std::vector<const pb::FieldDescriptor*> writing_order(const pb::Descriptor* m) {
    std::vector<const pb::FieldDescriptor*> fields;
    for (int i = 0; i < m->field_count(); ++i) fields.push_back(m->field(i));
    auto position = [](const pb::FieldDescriptor* f) {
        int n = f->number();
        if (const pb::OneofDescriptor* o = f->containing_oneof())
            for (int i = 0; i < o->field_count(); ++i) n = std::min(n, o->field(i)->number());
        return n;
    };
    std::stable_sort(fields.begin(), fields.end(), [&](auto* a, auto* b) {
        return std::make_pair(position(a), a->number()) < std::make_pair(position(b), b->number());
    });
    return fields;
}

class FileWriter {
public:
    FileWriter(const pb::FileDescriptor* file, std::string* error) : file_(file), error_(error) {}

    bool write(std::string& header, std::string& source) {
        std::ostringstream h, c;
        const std::string ns = cpp_namespace(file_);
        h << "#pragma once\n// Generated by protoc-gen-morva from " << file_->name() << ". Do not edit.\n\n"
          << "#include <cstdint>\n#include <optional>\n#include <string>\n#include <variant>\n#include <vector>\n\n"
          << "#include \"morva/proto/wire.hpp\"\n";
        for (int i = 0; i < file_->dependency_count(); ++i)
            h << "#include \"" << header_of(file_->dependency(i)) << "\"\n";
        h << "\nnamespace " << ns << " {\n\n";
        for (int i = 0; i < file_->message_type_count(); ++i)
            h << "struct " << file_->message_type(i)->name() << ";\n";
        h << "\n";
        std::ostringstream body;
        for (int i = 0; i < file_->enum_type_count(); ++i) write_enum(body, file_->enum_type(i), "");
        std::vector<const pb::Descriptor*> top;
        for (int i = 0; i < file_->message_type_count(); ++i) top.push_back(file_->message_type(i));
        for (const pb::Descriptor* m : sorted(top)) {
            if (!write_message(body, m, "")) return false;
        }
        h << enum_decls_.str() << "\n" << body.str() << boxed_accessors_.str() << oneof_printers_.str();
        h << "\n}  // namespace " << ns << "\n";

        c << "// Generated by protoc-gen-morva from " << file_->name() << ". Do not edit.\n\n"
          << "#include \"" << header_of(file_) << "\"\n\n"
          << "namespace " << ns << " {\nnamespace {\nnamespace wire = ::morva::proto::wire;\n}  // namespace\n\n"
          << tables_.str() << oneof_members_.str() << "}  // namespace " << ns << "\n";
        header = h.str();
        source = c.str();
        return true;
    }

private:
    // Messages of one scope, each after the messages of this file it holds
    // where no cycle prevents it.
    std::vector<const pb::Descriptor*> sorted(const std::vector<const pb::Descriptor*>& scope) {
        std::vector<const pb::Descriptor*> out;
        std::set<const pb::Descriptor*> seen;
        std::function<void(const pb::Descriptor*)> visit = [&](const pb::Descriptor* m) {
            if (!seen.insert(m).second) return;
            std::function<void(const pb::Descriptor*)> deps = [&](const pb::Descriptor* d) {
                for (int i = 0; i < d->field_count(); ++i) {
                    const pb::Descriptor* t = d->field(i)->message_type();
                    if (!t || t->file() != file_) continue;
                    // The member of `scope` that holds t, if any.
                    for (const pb::Descriptor* a = t; a; a = a->containing_type())
                        if (std::find(scope.begin(), scope.end(), a) != scope.end() && a != m) visit(a);
                }
                for (int i = 0; i < d->nested_type_count(); ++i) deps(d->nested_type(i));
            };
            deps(m);
            out.push_back(m);
        };
        for (const pb::Descriptor* m : scope) visit(m);
        return out;
    }

    void write_enum(std::ostringstream& h, const pb::EnumDescriptor* e, const std::string& indent) {
        h << indent << "enum class " << e->name() << " : std::int32_t {\n";
        for (int i = 0; i < e->value_count(); ++i)
            h << indent << "    " << safe(e->value(i)->name()) << " = " << e->value(i)->number() << ",\n";
        h << indent << "};\n";
        tables_ << "namespace {\nconstexpr wire::EnumValue " << enum_table_name(e) << "_values[] = {\n";
        for (int i = 0; i < e->value_count(); ++i)
            tables_ << "    {" << e->value(i)->number() << ", \"" << e->value(i)->name() << "\", \""
                    << enum_debug_name(e->value(i)) << "\"},\n";
        tables_ << "};\n}  // namespace\nconstinit const wire::EnumTable " << enum_table_name(e) << "{\""
                << relative_name(e->full_name(), file_) << "\", " << enum_table_name(e) << "_values};\n\n";
        enum_decls_ << "extern const ::morva::proto::wire::EnumTable " << enum_table_name(e) << ";\n";
    }

    // A message field needs a box when its type is of this file and not yet complete.
    bool boxed(const pb::Descriptor* t) const { return t->file() == file_ && !complete_.count(t); }

    std::string stored_type(const pb::FieldDescriptor* f) {
        const std::string t = scalar_type(f);
        if (f->is_repeated()) return "std::vector<" + t + ">";
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE)
            return boxed(f->message_type()) ? "::morva::proto::wire::Box<" + t + ">" : "std::optional<" + t + ">";
        return t;
    }

    std::string arm_type(const pb::FieldDescriptor* f) {
        const std::string t = scalar_type(f);
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && boxed(f->message_type()))
            return "::morva::proto::wire::Box<" + t + ">";
        return t;
    }

    bool write_message(std::ostringstream& h, const pb::Descriptor* m, const std::string& indent) {
        const std::string in = indent + "    ";
        h << indent << "struct " << m->name() << " {\n";
        for (int i = 0; i < m->nested_type_count(); ++i) h << in << "struct " << m->nested_type(i)->name() << ";\n";
        for (int i = 0; i < m->enum_type_count(); ++i) write_enum(h, m->enum_type(i), in);
        std::vector<const pb::Descriptor*> nested;
        for (int i = 0; i < m->nested_type_count(); ++i) nested.push_back(m->nested_type(i));
        for (const pb::Descriptor* n : sorted(nested)) {
            if (!write_message(h, n, in)) return false;
        }
        for (int i = 0; i < m->field_count(); ++i) {
            const pb::FieldDescriptor* f = m->field(i);
            const bool optional_scalar = f->has_presence() && !f->containing_oneof() &&
                                         f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE;
            if (f->is_map() || f->type() == pb::FieldDescriptor::TYPE_GROUP || optional_scalar) {
                *error_ = "field " + f->full_name() + ": maps, groups and optional scalars are not supported";
                return false;
            }
            if (f->number() > max_dense_number) {
                *error_ = "field " + f->full_name() + ": numbers above 4096 are not supported";
                return false;
            }
            if (f->message_type() && f->message_type()->file() == file_ && boxed(f->message_type()) &&
                !declared(f->message_type(), m)) {
                *error_ = "field " + f->full_name() + ": its type cannot be named where the field is declared";
                return false;
            }
        }
        for (int o = 0; o < m->oneof_decl_count(); ++o) write_oneof(h, m, m->oneof_decl(o), in);
        for (int i = 0; i < m->field_count(); ++i) {
            const pb::FieldDescriptor* f = m->field(i);
            if (f->containing_oneof()) continue;
            h << in << stored_type(f) << " " << safe(f->name()) << "{};\n";
        }
        for (int o = 0; o < m->oneof_decl_count(); ++o)
            h << in << camel(m->oneof_decl(o)->name()) << " " << safe(m->oneof_decl(o)->name()) << "{};\n";
        h << "\n" << in << "static const ::morva::proto::wire::MessageTable wire_table;\n"
          << in << "friend bool operator==(const " << m->name() << "&, const " << m->name() << "&) = default;\n"
          << indent << "};\n\n";
        complete_.insert(m);
        write_table(m);
        return true;
    }

    // A type that is not complete can still be named when it is top-level or
    // nested in a message whose body is being written.
    bool declared(const pb::Descriptor* t, const pb::Descriptor* inside) const {
        if (!t->containing_type()) return true;
        for (const pb::Descriptor* a = inside; a; a = a->containing_type())
            if (a == t->containing_type()) return true;
        return complete_.count(t->containing_type()) > 0;
    }

    void write_oneof(std::ostringstream& h, const pb::Descriptor* m, const pb::OneofDescriptor* o,
                     const std::string& indent) {
        const std::string in = indent + "    ";
        const std::string type = camel(o->name());
        h << indent << "// oneof " << o->name() << ": at most one arm is set.\n"
          << indent << "struct " << type << " {\n"
          << in << "enum class Case : std::uint32_t {\n" << in << "    none = 0,\n";
        for (int i = 0; i < o->field_count(); ++i) h << in << "    " << safe(o->field(i)->name()) << " = " << i + 1 << ",\n";
        h << in << "};\n";
        h << in << "Case which() const { return static_cast<Case>(value.index()); }\n";
        for (int i = 0; i < o->field_count(); ++i) {
            const pb::FieldDescriptor* f = o->field(i);
            const std::string name = safe(f->name());
            const std::string t = scalar_type(f);
            const bool box = f->message_type() && boxed(f->message_type());
            if (box) {
                // The arm's type is completed later in this header.
                h << in << "const " << t << "* " << name << "() const;\n"
                  << in << t << "* " << name << "();\n"
                  << in << t << "& set_" << f->name() << "();\n";
                const std::string owner = qualified(m) + "::" + type;
                boxed_accessors_ << "inline const " << t << "* " << owner << "::" << name << "() const {\n"
                                 << "    auto* arm = std::get_if<" << i + 1 << ">(&value);\n"
                                 << "    return arm ? arm->get() : nullptr;\n}\n"
                                 << "inline " << t << "* " << owner << "::" << name << "() {\n"
                                 << "    auto* arm = std::get_if<" << i + 1 << ">(&value);\n"
                                 << "    return arm ? arm->get() : nullptr;\n}\n";
                oneof_members_ << t << "& " << owner << "::set_" << f->name() << "() {\n"
                               << "    return value.emplace<" << i + 1 << ">().emplace();\n}\n";
            } else {
                h << in << "const " << t << "* " << name << "() const { return std::get_if<" << i + 1
                  << ">(&value); }\n"
                  << in << t << "* " << name << "() { return std::get_if<" << i + 1 << ">(&value); }\n"
                  << in << t << "& set_" << f->name() << "(" << t << " arm = {});\n";
                oneof_members_ << t << "& " << qualified(m) << "::" << type << "::set_" << f->name() << "(" << t
                               << " arm) {\n    return value.emplace<" << i + 1 << ">(std::move(arm));\n}\n";
            }
        }
        // Whatever walks every arm (copy, move, destroy, compare, emplace) is
        // compiled once, here in the generated source: inline, each
        // translation unit using a message paid gigabytes of compile memory.
        const std::string owner = qualified(m) + "::" + type;
        h << in << type << "();\n"
          << in << type << "(const " << type << "&);\n"
          << in << type << "(" << type << "&&) noexcept;\n"
          << in << type << "& operator=(const " << type << "&);\n"
          << in << type << "& operator=(" << type << "&&) noexcept;\n"
          << in << "~" << type << "();\n";
        h << in << "std::variant<std::monostate";
        for (int i = 0; i < o->field_count(); ++i) h << ", " << arm_type(o->field(i));
        h << "> value;\n"
          << in << "friend bool operator==(const " << type << "&, const " << type << "&);\n"
          << indent << "};\n";
        oneof_members_ << owner << "::" << type << "() = default;\n"
                       << owner << "::" << type << "(const " << type << "&) = default;\n"
                       << owner << "::" << type << "(" << type << "&&) noexcept = default;\n"
                       << owner << "& " << owner << "::operator=(const " << type << "&) = default;\n"
                       << owner << "& " << owner << "::operator=(" << type << "&&) noexcept = default;\n"
                       << owner << "::~" << type << "() = default;\n"
                       << "bool operator==(const " << owner << "& a, const " << owner
                       << "& b) { return a.value == b.value; }\n\n";
    }

    void write_table(const pb::Descriptor* m) {
        const std::string cpp_name = qualified(m);
        const std::string flat = replace_dots(relative_name(m->full_name(), file_), "_");
        const std::vector<const pb::FieldDescriptor*> order = writing_order(m);
        tables_ << "namespace {\n";
        if (!order.empty()) {
            tables_ << "constexpr wire::FieldInfo " << flat << "_fields[] = {\n";
            for (const pb::FieldDescriptor* f : order) {
                const pb::OneofDescriptor* o = f->containing_oneof();
                std::string ops;
                if (o) {
                    ops = "wire::arm_ops<" + cpp_name + "::" + camel(o->name()) + ", " + std::to_string(f->index_in_oneof() + 1) + ">";
                } else {
                    ops = "wire::plain_ops<&" + cpp_name + "::" + safe(f->name()) + ">";
                }
                tables_ << "    {" << f->number() << ", wire::Type::" << wire_type_name(f) << ", "
                        << (f->is_repeated() ? "true" : "false") << ", " << (is_secret(f) ? "true" : "false") << ", "
                        << (o ? o->index() : -1) << ", \"" << f->name() << "\", \"" << camel(f->name()) << "\", "
                        << ops << ", "
                        << (f->message_type() ? "&" + qualified(f->message_type()) + "::wire_table" : std::string("nullptr"))
                        << ", "
                        << (f->enum_type() ? "&::" + cpp_namespace(f->enum_type()->file()) + "::" + enum_table_name(f->enum_type())
                                           : std::string("nullptr"))
                        << "},\n";
            }
            tables_ << "};\n";
        }
        if (m->oneof_decl_count() > 0) {
            auto index_of = [&](const pb::FieldDescriptor* f) {
                return static_cast<std::size_t>(std::find(order.begin(), order.end(), f) - order.begin());
            };
            for (int o = 0; o < m->oneof_decl_count(); ++o) {
                const pb::OneofDescriptor* oneof = m->oneof_decl(o);
                tables_ << "constexpr std::uint16_t " << flat << "_" << oneof->name() << "_arms[] = {";
                for (int i = 0; i < oneof->field_count(); ++i) tables_ << (i ? ", " : "") << index_of(oneof->field(i));
                tables_ << "};\n";
            }
            tables_ << "constexpr wire::OneofInfo " << flat << "_oneofs[] = {\n";
            for (int o = 0; o < m->oneof_decl_count(); ++o) {
                const pb::OneofDescriptor* oneof = m->oneof_decl(o);
                std::size_t first = order.size();
                for (int i = 0; i < oneof->field_count(); ++i) first = std::min(first, index_of(oneof->field(i)));
                tables_ << "    wire::oneof_info<&" << cpp_name << "::" << safe(oneof->name()) << ">(\""
                        << oneof->name() << "\", " << first << ", " << flat << "_" << oneof->name() << "_arms),\n";
            }
            tables_ << "};\n";
        }
        int max_number = 0;
        for (const pb::FieldDescriptor* f : order) max_number = std::max(max_number, f->number());
        std::vector<int> index(static_cast<std::size_t>(max_number) + 1, -1);
        for (std::size_t i = 0; i < order.size(); ++i) index[static_cast<std::size_t>(order[i]->number())] = static_cast<int>(i);
        tables_ << "constexpr std::uint16_t " << flat << "_index[] = {";
        for (std::size_t n = 0; n < index.size(); ++n)
            tables_ << (n ? ", " : "") << (index[n] < 0 ? "wire::no_field" : std::to_string(index[n]));
        tables_ << "};\n";
        std::vector<std::size_t> plain;
        for (int i = 0; i < m->field_count(); ++i) {
            if (m->field(i)->containing_oneof()) continue;
            plain.push_back(static_cast<std::size_t>(std::find(order.begin(), order.end(), m->field(i)) - order.begin()));
        }
        if (!plain.empty()) {
            tables_ << "constexpr std::uint16_t " << flat << "_declared[] = {";
            for (std::size_t i = 0; i < plain.size(); ++i) tables_ << (i ? ", " : "") << plain[i];
            tables_ << "};\n";
        }
        tables_ << "}  // namespace\n";
        for (int o = 0; o < m->oneof_decl_count(); ++o) {
            const std::string type = cpp_name + "::" + camel(m->oneof_decl(o)->name());
            oneof_printers_ << "// The set arm's debugging form, \"Case(value)\", or \"None\".\n"
                            << "std::string debug_string(const " << type << "& value);\n";
            tables_ << "std::string debug_string(const " << type << "& value) {\n"
                    << "    return wire::debug_string_of_oneof(" << cpp_name << "::wire_table, " << o << ", &value);\n}\n";
        }
        tables_ << "constinit const wire::MessageTable " << replace_dots(relative_name(m->full_name(), file_), "::")
                << "::wire_table{\"" << relative_name(m->full_name(), file_)
                << "\", " << (order.empty() ? "{}" : flat + "_fields") << ", "
                << (m->oneof_decl_count() ? flat + "_oneofs" : "{}") << ", " << flat << "_index, "
                << (plain.empty() ? "{}" : flat + "_declared") << "};\n\n";
    }

    const pb::FileDescriptor* file_;
    std::string* error_;
    std::set<const pb::Descriptor*> complete_;
    std::ostringstream tables_;
    std::ostringstream enum_decls_;
    std::ostringstream boxed_accessors_;
    std::ostringstream oneof_printers_;
    std::ostringstream oneof_members_;
};

class MorvaGenerator : public pb::compiler::CodeGenerator {
public:
    bool Generate(const pb::FileDescriptor* file, const std::string&, pb::compiler::GeneratorContext* context,
                  std::string* error) const override {
        if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) {
            *error = file->name() + ": only proto3 files are supported";
            return false;
        }
        std::string header, source;
        FileWriter writer(file, error);
        if (!writer.write(header, source)) return false;
        const std::string base = file->name().substr(0, file->name().size() - 6);
        write_file(context, base + ".morva.hpp", header);
        write_file(context, base + ".morva.cpp", source);
        return true;
    }

    std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

private:
    static void write_file(pb::compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
        std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context->Open(name));
        pb::io::Printer printer(stream.get(), '$');
        printer.PrintRaw(text);
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    MorvaGenerator generator;
    return pb::compiler::PluginMain(argc, argv, &generator);
}

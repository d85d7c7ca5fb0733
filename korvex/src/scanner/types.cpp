#include "korvex/scanner/types.hpp"

namespace korvex::scanner::types {

std::string_view to_string(FileOperation operation) {
    switch (operation) {
        case FileOperation::Index: return "Index";
        case FileOperation::Validate: return "Validate";
        case FileOperation::Reindex: return "Reindex";
    }
    return "Index";
}

}  // namespace korvex::scanner::types

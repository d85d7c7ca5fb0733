/*
 * Gives the printed name of a file operation; a value that matches no case reads as "Index".
 */
#include "korvex/scanner/types.hpp"

namespace korvex::scanner::types {

std::string_view to_string(FileOperation operation) {
    switch (operation) {
        case FileOperation::index: return "Index";
        case FileOperation::validate: return "Validate";
        case FileOperation::reindex: return "Reindex";
    }
    return "Index";
}

}  // namespace korvex::scanner::types

#include "korvex/extractor/types.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvex::extractor::extraction_type_for;
using korvex::extractor::is_plain_text_extension;

TEST(ExtractionTypesTest, TheFirstMatchingRowOfTheTableDecides) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"jpg", "ocr"},           {"heif", "ocr"},           {"JPG", "txt_read"},
        {"mp3", "audio_extract"}, {"flac", "audio_extract"}, {"mov", "video_extract"},
        {"mpeg", "video_extract"}, {"zip", "archive_extract"}, {"tar.gz", "archive_extract"},
        {"tar.bz2", "archive_extract"}, {"gz", "archive_extract"}, {"tar.xz", "txt_read"},
        {"pdf", "pdf_native"},    {"doc", "doc_extract"},    {"docx", "docx_extract"},
        {"xls", "xlsx_extract"},  {"xlsx", "xlsx_extract"},  {"pptx", "pptx_extract"},
        {"eml", "email_parse"},   {"emlx", "email_parse"},   {"key", "iwork_spotlight"},
        {"numbers", "iwork_spotlight"}, {"ppt", "ppt_spotlight"}, {"one", "onenote_parse"},
        {"epub", "epub_parse"},   {"azw3", "mobi_parse"},    {"txt", "txt_read"},
        {"xlsb", "xlsx_extract"}, {"odp", "txt_read"},
        {"", "txt_read"},         {"xyz", "txt_read"},       {"ods", "xlsx_extract"},
    };
    for (const auto& [extension, type] : cases) EXPECT_EQ(extraction_type_for(extension), type) << extension;
}

TEST(ExtractionTypesTest, PlainTextIsTheProseAndCodeList) {
    for (std::string_view yes : {"txt", "md", "gradle", "makefile", "gitignore", "perl", "r"}) {
        EXPECT_TRUE(is_plain_text_extension(yes)) << yes;
    }
    for (std::string_view no : {"pdf", "eml", "TXT", "", "mp3"}) EXPECT_FALSE(is_plain_text_extension(no)) << no;
}

}  // namespace

#pragma once
// Small PDF documents written byte by byte for tests and benchmarks: numbered
// objects and a cross-reference table whose offsets are right (or, on
// request, wrong).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk_testing {

class PdfWriter {
public:
    // The number of a new object holding `body` ("<< ... >>", "[ ... ]", a stream).
    int add(std::string body) {
        objects_.push_back(std::move(body));
        return static_cast<int>(objects_.size());
    }
    int reserve() { return add("null"); }
    void set(int number, std::string body) { objects_[static_cast<std::size_t>(number - 1)] = std::move(body); }

    static std::string stream(std::string_view dict_entries, std::string_view data) {
        return "<< " + std::string(dict_entries) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
               std::string(data) + "\nendstream";
    }

    // The file with `root` as its catalog; a broken table points every object at offset 9.
    std::string bytes(int root, bool broken_xref = false) const {
        std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        for (const std::size_t offset : offsets) {
            const std::string digits = std::to_string(broken_xref ? 9 : offset);
            out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) +
               " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

private:
    std::vector<std::string> objects_;
};

// Lines of Helvetica text (font /F1) from the top of a letter page; render
// mode 3 draws them invisibly, the way a recognised layer lies over a scan.
inline std::string pdf_text_content(const std::vector<std::string>& lines, int render_mode = 0) {
    std::string content = "BT /F1 11 Tf 13 TL " + std::to_string(render_mode) + " Tr 72 720 Td";
    for (const auto& line : lines) {
        std::string escaped;
        for (const char c : line) {
            if (c == '(' || c == ')' || c == '\\') escaped += '\\';
            escaped += c;
        }
        content += " (" + escaped + ") Tj T*";
    }
    return content + " ET";
}

// A full-page picture (/Im0) drawn at the given size on a letter page.
inline std::string pdf_picture_content(double width = 612, double height = 792) {
    return "q " + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm /Im0 Do Q ";
}

// A document whose pages share the font /F1 and a one-pixel grey picture
// /Im0; each page is (its content, extra entries of its dictionary). The page
// tree holds the letter-size MediaBox unless `tree_entries` says otherwise.
struct PdfPageContent {
    std::string content;
    std::string entries;
    std::string stream_entries = "";  // "/Filter /FlateDecode" when `content` is compressed
};
inline std::string pdf_document(const std::vector<PdfPageContent>& pages,
                                std::string_view tree_entries = "/MediaBox [0 0 612 792]", bool broken_xref = false) {
    PdfWriter pdf;
    const int catalog = pdf.reserve();
    const int tree = pdf.reserve();
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    const int image = pdf.add(PdfWriter::stream(
        "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "\x80"));
    const std::string resources = "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> /XObject << /Im0 " +
                                  std::to_string(image) + " 0 R >> >>";
    std::string kids;
    for (const auto& page : pages) {
        const int contents = pdf.add(PdfWriter::stream(page.stream_entries, page.content));
        kids += std::to_string(pdf.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R " + resources +
                                       " /Contents " + std::to_string(contents) + " 0 R " + page.entries + " >>")) +
                " 0 R ";
    }
    pdf.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " " +
                      std::string(tree_entries) + " >>");
    return pdf.bytes(catalog, broken_xref);
}

// A scanned page: 8-bit grey pixels drawn over the whole page, and a text
// layer over them when `layer` has lines (invisible, as a scanner's is). A
// page without pixels is a typed page whose layer shows (layer_mode 0).
struct PdfScanPage {
    int width;
    int height;
    std::string grey;  // width * height bytes, rows top to bottom
    std::vector<std::string> layer = {};
    int layer_mode = 3;
};
inline std::string pdf_scanned_document(const std::vector<PdfScanPage>& pages) {
    PdfWriter pdf;
    const int catalog = pdf.reserve();
    const int tree = pdf.reserve();
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    std::string kids;
    for (const auto& page : pages) {
        const bool scanned = !page.grey.empty();
        const int image = pdf.add(scanned ? PdfWriter::stream("/Type /XObject /Subtype /Image /Width " +
                                                                  std::to_string(page.width) + " /Height " +
                                                                  std::to_string(page.height) +
                                                                  " /ColorSpace /DeviceGray /BitsPerComponent 8",
                                                              page.grey)
                                          : "null");
        std::string content = scanned ? pdf_picture_content() : "";
        if (!page.layer.empty()) content += pdf_text_content(page.layer, page.layer_mode);
        const int contents = pdf.add(PdfWriter::stream("", content));
        kids += std::to_string(pdf.add("<< /Type /Page /Parent " + std::to_string(tree) +
                                       " 0 R /Resources << /Font << /F1 " + std::to_string(font) +
                                       " 0 R >> /XObject << /Im0 " + std::to_string(image) + " 0 R >> >> /Contents " +
                                       std::to_string(contents) + " 0 R >>")) +
                " 0 R ";
    }
    pdf.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                      " /MediaBox [0 0 612 792] >>");
    return pdf.bytes(catalog);
}

}  // namespace velk_testing

// glyph_scan_bin: the recognition helper the engine starts as a child, one job
// a run: translation, speech transcription of one recording, text
// recognition of one picture and labels for a batch of pictures.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "labels_mode.hpp"
#include "recognise_mode.hpp"
#include "speech_mode.hpp"
#include "translate_mode.hpp"

int main(int argc, char** argv) {
    // The order matters: "--speech" without a path falls through to text
    // recognition and fails as an unreadable image of that name.
    const auto arg = [&](int i) { return std::string_view(argv[i]); };
    if (argc >= 2 && arg(1) == "--translate") {
        std::ios::sync_with_stdio(false);
        return glyph_scan::run_translate_mode(std::cin);
    }
    if (argc >= 3 && arg(1) == "--speech") return glyph_scan::speech::run_speech_mode(argv[2]);
    if (argc < 2) {
        std::fputs("usage: swift glyph_scan.swift <image-path>\n", stderr);
        return 1;
    }
    if (arg(1) == "--labels") {
        std::ios::sync_with_stdio(false);
        return glyph_scan::run_labels_mode(std::cin);
    }
    return glyph_scan::run_recognise_mode(argv[1]);
}

// Writes the bundled examples: a small .wem, a few seconds of a stereo tone
// (A4 left, E5 right) at 48 kHz, block size 72, encoded by the test
// encoder; and, with a second path, a small file package holding it as a
// streamed file, with a bank of two short tones in English(US).
//
//   make_example out.wem [out.pck]
#include <cstdio>

#include "fixture.hpp"

namespace {

bytes tone_wem(double seconds, double left, double right) {
    const unsigned rate = 48000, block_size = 72;
    const std::vector<int16_t> tone = stereo_tone(
        rate, static_cast<unsigned>(seconds * rate), left, right, 0.4);
    return wem_file(false, 2, block_size,
                    ima_encode(tone, 2, block_size, false), rate);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: make_example out.wem [out.pck]\n", stderr);
        return 1;
    }
    const bytes tone = tone_wem(3, 440.0, 659.25);
    write_file(argv[1], tone);
    if (argc == 3) {
        package_contents contents;
        contents.languages = {{0, utf16_name(u"sfx")}, {1, utf16_name(u"English(US)")}};
        contents.streams = {{1001, 0, tone}};
        contents.banks = {{2001, 1, bank(false, 2001, {{3001, tone_wem(0.5, 523.25, 523.25)},
                                                   {3002, tone_wem(0.5, 659.25, 659.25)}}).data}};
        write_package(argv[2], package(contents));
    }
    return 0;
}

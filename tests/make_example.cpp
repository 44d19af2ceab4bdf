// Writes a small example .wem: a few seconds of a stereo tone (A4 left, E5
// right) at 48 kHz, block size 72, encoded by the test encoder.
//
//   make_example out.wem
#include <cstdio>

#include "fixture.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_example out.wem\n", stderr);
        return 1;
    }
    const unsigned rate = 48000, block_size = 72;
    const std::vector<int16_t> tone =
        stereo_tone(rate, 3 * rate, 440.0, 659.25, 0.4);
    write_file(argv[1], wem_file(false, 2, block_size,
                                 ima_encode(tone, 2, block_size, false), rate));
    return 0;
}

// Writes the fuzzing seed corpus: small valid and broken containers made by
// the test fixture code. fuzz/corpus holds its output (fuzz/run reads the
// seeds from there):
//
//   make_seeds DIR
#include <cstdio>
#include <string>

#include "fixture.hpp"

namespace {

const bool LE = false, BE = true;

bytes block(bool be, unsigned channels, unsigned code_bytes, uint8_t index) {
    bytes b;
    for (unsigned c = 0; c < channels; ++c) {
        bytes codes(code_bytes);
        for (unsigned i = 0; i < code_bytes; ++i)
            codes[i] = static_cast<uint8_t>(0x17 * (i + 1) + 0x31 * c);
        codes.back() &= 0x0f;
        b = cat(
            {b, part(be, static_cast<int16_t>(1000 * c - 500), index, codes)});
    }
    return b;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_seeds DIR\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    const bytes stereo = cat({block(LE, 2, 4, 0), block(LE, 2, 4, 88)});
    const bytes whole = wem_file(LE, 2, 16, stereo);
    const struct {
        const char *name;
        bytes data;
    } seeds[] = {
        {"mono",
         wem_file(LE, 1, 12, cat({block(LE, 1, 8, 3), block(LE, 1, 8, 60)}))},
        {"stereo", wem_file(LE, 2, 16, stereo)},
        {"stereo_rifx",
         wem_file(BE, 2, 16, cat({block(BE, 2, 4, 10), block(BE, 2, 4, 80)}))},
        {"three_channels", wem_file(LE, 3, 24, block(LE, 3, 4, 40))},
        {"six_channels", wem_file(LE, 6, 72, block(LE, 6, 8, 20))},
        {"extra_chunks",
         container(
             LE,
             cat({chunk(LE, "LIST", text("odd")), fmt_chunk(LE, 2, 22050, 16),
                  chunk(LE, "cue ", bytes(4, 0)), chunk(LE, "data", stereo),
                  chunk(LE, "data", block(LE, 2, 4, 5))}))},
        {"two_fmt",
         container(BE, cat({fmt_chunk(BE, 1, 8000, 8),
                            chunk(BE, "data", block(BE, 1, 4, 1)),
                            fmt_chunk(BE, 2, 8000, 16),
                            chunk(BE, "data", block(BE, 2, 4, 2))}))},
        {"empty_data", wem_file(LE, 2, 72, {})},
        {"no_data", container(LE, fmt_chunk(LE, 2, 48000, 72))},
        {"bad_padding", wem_file(LE, 1, 8, part(LE, 0, 0, {1, 2, 3, 0x40}))},
        {"bad_step", wem_file(LE, 1, 8, part(LE, 0, 89, {1, 2, 3, 4}))},
        {"uneven", wem_file(LE, 2, 36, bytes(100, 0))},
        {"data_first", container(LE, cat({chunk(LE, "data", stereo),
                                          fmt_chunk(LE, 2, 48000, 16)}))},
        {"truncated", bytes(whole.begin(), whole.end() - 7)},
        {"fmt_short", container(LE, chunk(LE, "fmt ", bytes(16, 0)))},
        {"huge_riff",
         container_sized(LE, 0x7ffffff0, fmt_chunk(LE, 1, 8000, 8))},
    };
    for (const auto &s : seeds)
        write_file(dir + "/" + s.name + ".wem", s.data);
    return 0;
}

// Writes the fuzzing seed corpora: small valid and broken inputs made by
// the test fixture code, for the converter (DIR/convert: containers) and for
// the unpacker (DIR/unpack: banks and packages). fuzz/corpus holds its
// output (fuzz/run reads the seeds from there):
//
//   make_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

// Random, valid blocks that meet both ends of the sample range and step
// index 88 now and then; the same on every run.
rng generator{0x5eed};

bytes blocks(bool be, unsigned channels, uint16_t block_size, unsigned count) {
    return random_blocks(generator, be, channels, block_size, count, true);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_seeds DIR\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    const bytes stereo = blocks(LE, 2, 16, 2);
    const bytes whole = wem_file(LE, 2, 16, stereo);
    const struct {
        const char *name;
        bytes data;
    } seeds[] = {
        {"mono", wem_file(LE, 1, 12, blocks(LE, 1, 12, 2))},
        {"stereo", wem_file(LE, 2, 16, stereo)},
        {"stereo_rifx", wem_file(BE, 2, 16, blocks(BE, 2, 16, 2))},
        {"three_channels", wem_file(LE, 3, 24, blocks(LE, 3, 24, 1))},
        {"six_channels", wem_file(LE, 6, 72, blocks(LE, 6, 72, 1))},
        {"extra_chunks",
         container(
             LE,
             cat({chunk(LE, "LIST", text("odd")), fmt_chunk(LE, 2, 22050, 16),
                  chunk(LE, "cue ", bytes(4, 0)), chunk(LE, "data", stereo),
                  chunk(LE, "data", blocks(LE, 2, 16, 1))}))},
        {"two_fmt",
         container(BE, cat({fmt_chunk(BE, 1, 8000, 8),
                            chunk(BE, "data", blocks(BE, 1, 8, 1)),
                            fmt_chunk(BE, 2, 8000, 16),
                            chunk(BE, "data", blocks(BE, 2, 16, 1))}))},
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
        write_file(dir + "/convert/" + s.name + ".wem", s.data);

    // Banks and packages, with media small enough for quick runs.
    const std::vector<bank_medium> media = {{11, wem_file(LE, 1, 12, blocks(LE, 1, 12, 1))},
                                            {12, wem_file(BE, 2, 16, blocks(BE, 2, 16, 1))}};
    package_contents four;
    four.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("English(US)")}};
    four.banks = {{21, 1, bank(LE, 21, media).data}};
    four.streams = {{31, 0, media[0].data}, {32, 1, media[1].data}};
    four.externals = {{0x1122334455667788ull, 0, media[0].data}};
    package_contents three = four;
    three.big_endian = true;
    three.externals_table = false;
    three.banks = {{21, 1, bank(BE, 21, media).data}};
    three.stream_entry = 24;
    package_contents duplicates = four;
    duplicates.streams.push_back(four.streams[0]);
    const struct {
        const char *name;
        bytes data;
    } inputs[] = {
        {"bank.bnk", bank(LE, 7, media, bank_section(LE, "HIRC", bytes(9))).data},
        {"bank_be.bnk", bank(BE, 7, media).data},
        {"init.bnk", bank(LE, 1, {}, bank_section(LE, "STMG", bytes(5))).data},
        {"four_tables.pck", package_bytes(package(four))},
        {"three_tables_be.pck", package_bytes(package(three))},
        {"duplicates.pck", package_bytes(package(duplicates))},
    };
    for (const auto &s : inputs)
        write_file(dir + "/unpack/" + s.name, s.data);
    return 0;
}

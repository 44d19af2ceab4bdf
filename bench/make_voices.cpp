// Writes a benchmark's file package of COUNT streamed .wem files, each
// SECONDS long: IMA ADPCM (codec 0x2) of CHANNELS channels at RATE Hz, in
// 36-byte blocks a channel (64 samples), of random but valid blocks; all
// of them under one language. The same arguments give the same bytes.
//
//   make_voices FILE COUNT SECONDS CHANNELS RATE
//
// 10,000 one-second voice lines: make_voices voices.pck 10000 1 1 22050;
// one 10-minute stereo stream: make_voices stream.pck 1 600 2 48000.
#include <cstdio>
#include <cstdlib>

#include "fixture.hpp"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fputs("usage: make_voices FILE COUNT SECONDS CHANNELS RATE\n", stderr);
        return 1;
    }
    const uint64_t count = std::strtoull(argv[2], nullptr, 10);
    const uint64_t seconds = std::strtoull(argv[3], nullptr, 10);
    const unsigned channels = unsigned(std::strtoul(argv[4], nullptr, 10));
    const uint32_t rate = uint32_t(std::strtoul(argv[5], nullptr, 10));
    if (count == 0 || seconds == 0 || channels < 1 || channels > 8 || rate == 0) {
        std::fputs("make_voices: COUNT, SECONDS and RATE above 0, CHANNELS 1 to 8\n", stderr);
        return 1;
    }
    const uint16_t block_size = uint16_t(36 * channels);
    // Whole blocks that hold at least the given seconds.
    const unsigned blocks = unsigned((seconds * rate + 63) / 64);

    rng generator{0x701ce5};
    package_contents contents;
    contents.languages = {{0, utf16_name(u"sfx")}, {1, utf16_name(u"English(US)")}};
    contents.block_size = 16;
    for (uint64_t s = 0; s < count; ++s)
        contents.streams.push_back(
            {uint32_t(100000 + s), 1,
             wem_file(LE, uint16_t(channels), block_size,
                      random_blocks(generator, LE, channels, block_size, blocks), rate)});
    write_package(argv[1], package(contents));
    return 0;
}

// Generates the benchmark's inputs: random but valid uninterleaved IMA ADPCM
// blocks (36 bytes a channel: 64 samples a block, 48 kHz) in .wem
// containers, and the same audio repacked as a standard interleaved IMA
// ADPCM WAVE (format tag 0x11) for other decoders.
//
//   make_inputs DIR CHANNELS SECONDS [COUNT]
//
// writes DIR/long.wem and DIR/long_ima.wav (SECONDS of audio), or with
// COUNT, DIR/short/NNNN.wem and DIR/short/NNNN_ima.wav (COUNT files of
// SECONDS each).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.hpp"

namespace {

const unsigned rate = 48000;
const unsigned per_channel = 36; // 4 header bytes + 32 code bytes
const unsigned frames_per_block = 2 * (per_channel - 4); // 64

uint64_t state = 0x9e3779b97f4a7c15ull;
uint32_t random32() { // xorshift64*
    state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
    return static_cast<uint32_t>((state * 0x2545f4914f6cdd1dull) >> 32);
}

// One random, valid block: any header sample, step index 0 to 88, any
// reserved byte, any codes, and a zero padding nibble.
bytes random_block(unsigned channels) {
    bytes block;
    for (unsigned c = 0; c < channels; ++c) {
        bytes codes(per_channel - 4);
        for (uint8_t &b : codes)
            b = static_cast<uint8_t>(random32());
        codes.back() &= 0x0f;
        const bytes p = part(false, static_cast<int16_t>(random32()),
                             static_cast<uint8_t>(random32() % 89), codes,
                             static_cast<uint8_t>(random32()));
        block.insert(block.end(), p.begin(), p.end());
    }
    return block;
}

// The standard layout of the same block: each channel's 4-byte header (the
// reserved byte zeroed), then 4-byte groups of codes for each channel in
// turn. A standard decoder also decodes the padding nibble, so it yields
// one sample more per block (65).
bytes repack(const bytes &block, unsigned channels) {
    bytes out;
    for (unsigned c = 0; c < channels; ++c) {
        const uint8_t *p = block.data() + c * per_channel;
        out.insert(out.end(), {p[0], p[1], p[2], 0});
    }
    for (unsigned g = 0; g < (per_channel - 4) / 4; ++g)
        for (unsigned c = 0; c < channels; ++c) {
            const uint8_t *codes = block.data() + c * per_channel + 4 + 4 * g;
            out.insert(out.end(), codes, codes + 4);
        }
    return out;
}

void write_pair(const std::string &stem, unsigned channels, unsigned seconds) {
    const auto block_size = static_cast<uint16_t>(channels * per_channel);
    const size_t blocks =
        (size_t{seconds} * rate + frames_per_block - 1) / frames_per_block;
    bytes wem_data, ima_data;
    wem_data.reserve(blocks * block_size);
    ima_data.reserve(blocks * block_size);
    for (size_t i = 0; i < blocks; ++i) {
        const bytes b = random_block(channels);
        wem_data.insert(wem_data.end(), b.begin(), b.end());
        const bytes r = repack(b, channels);
        ima_data.insert(ima_data.end(), r.begin(), r.end());
    }
    const auto ch = static_cast<uint16_t>(channels);
    write_file(stem + ".wem", wem_file(false, ch, block_size, wem_data, rate));
    const uint16_t standard_frames = frames_per_block + 1;
    const bytes fmt = cat({u16(false, 0x11), u16(false, ch), u32(false, rate),
                           u32(false, rate * block_size / standard_frames),
                           u16(false, block_size), u16(false, 4), u16(false, 2),
                           u16(false, standard_frames)});
    const uint32_t total_frames =
        static_cast<uint32_t>(blocks * standard_frames);
    write_file(
        stem + "_ima.wav",
        container(false, cat({chunk(false, "fmt ", fmt),
                              chunk(false, "fact", u32(false, total_frames)),
                              chunk(false, "data", ima_data)})));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("usage: make_inputs DIR CHANNELS SECONDS [COUNT]\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    const auto channels = static_cast<unsigned>(std::atoi(argv[2]));
    const auto seconds = static_cast<unsigned>(std::atoi(argv[3]));
    if (channels < 1 || channels > 255) {
        std::fputs("make_inputs: CHANNELS must be 1 to 255\n", stderr);
        return 1;
    }
    if (argc == 4) {
        write_pair(dir + "/long", channels, seconds);
        return 0;
    }
    const int count = std::atoi(argv[4]);
    std::filesystem::create_directories(dir + "/short");
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/short/%04d", i);
        write_pair(dir + name, channels, seconds);
    }
    return 0;
}

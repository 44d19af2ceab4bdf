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

// The standard layout of one block: each channel's 4-byte header (the
// reserved byte zeroed), then 4-byte groups of codes for each channel in
// turn. A standard decoder also decodes the padding nibble, so it yields
// one sample more per block (65).
bytes repack(const uint8_t *block, unsigned channels) {
    bytes out;
    for (unsigned c = 0; c < channels; ++c) {
        const uint8_t *p = block + c * per_channel;
        out.insert(out.end(), {p[0], p[1], p[2], 0});
    }
    for (unsigned g = 0; g < (per_channel - 4) / 4; ++g)
        for (unsigned c = 0; c < channels; ++c) {
            const uint8_t *codes = block + c * per_channel + 4 + 4 * g;
            out.insert(out.end(), codes, codes + 4);
        }
    return out;
}

// Random, valid blocks (any header sample, step index, reserved byte and
// codes), the same on every run.
rng generator{0x9e3779b97f4a7c15ull};

void write_pair(const std::string &stem, unsigned channels, unsigned seconds) {
    const auto block_size = static_cast<uint16_t>(channels * per_channel);
    const size_t blocks =
        (size_t{seconds} * rate + frames_per_block - 1) / frames_per_block;
    const bytes wem_data = random_blocks(generator, LE, channels, block_size,
                                         static_cast<unsigned>(blocks));
    bytes ima_data;
    ima_data.reserve(blocks * block_size);
    for (size_t i = 0; i < blocks; ++i) {
        const bytes r = repack(wem_data.data() + i * block_size, channels);
        ima_data.insert(ima_data.end(), r.begin(), r.end());
    }
    const auto ch = static_cast<uint16_t>(channels);
    write_file(stem + ".wem", wem_file(LE, ch, block_size, wem_data, rate));
    const uint16_t standard_frames = frames_per_block + 1;
    const bytes fmt =
        cat({u16(LE, 0x11), u16(LE, ch), u32(LE, rate),
             u32(LE, rate * block_size / standard_frames), u16(LE, block_size),
             u16(LE, 4), u16(LE, 2), u16(LE, standard_frames)});
    const uint32_t total_frames =
        static_cast<uint32_t>(blocks * standard_frames);
    write_file(stem + "_ima.wav",
               container(LE, cat({chunk(LE, "fmt ", fmt),
                                  chunk(LE, "fact", u32(LE, total_frames)),
                                  chunk(LE, "data", ima_data)})));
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

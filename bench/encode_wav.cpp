// The encoder's benchmark program (bench/encode): a 16-bit PCM WAVE file
// into the uninterleaved IMA ADPCM blocks of encode_ms_ima, in a RIFF .wem
// that the converter decodes.
//
//   encode_wav IN.wav OUT.wem BYTES_PER_CHANNEL [JOBS]
//
// JOBS: the encoder's threads, by default as many as the process may run
// on. Prints the encoder's own squared error and the input's energy, as
// "error ENERGY ERROR SAMPLES", on stdout.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <quillmere/util.hpp>

#include "../lib/ima_encode.hpp"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "encode_wav: %s\n", what);
    std::exit(1);
}

struct wave {
    uint32_t channels = 0, sample_rate = 0;
    std::vector<int16_t> samples;
};

// The first "fmt " (16-bit PCM) and "data" chunks of a RIFF WAVE file.
wave read_wave(const char *path) {
    FILE *in = open_file(path, "rb");
    if (!in) fail("cannot open the input");
    std::vector<uint8_t> file;
    uint8_t piece[1 << 16];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, in)) > 0;)
        file.insert(file.end(), piece, piece + n);
    std::fclose(in);
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        fail("not a RIFF WAVE file");
    wave w;
    bool fmt = false;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = read_32_le(file.data() + at + 4);
        const uint8_t *p = file.data() + at + 8;
        if (size > file.size() - at - 8) fail("chunk size out of range");
        if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && size >= 16) {
            const uint16_t tag = read_16_le(p);
            if ((tag != 1 && tag != 0xfffe) || read_16_le(p + 14) != 16)
                fail("not 16-bit PCM");
            w.channels = read_16_le(p + 2);
            w.sample_rate = read_32_le(p + 4);
            fmt = true;
        } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
            if (!fmt || w.channels == 0) fail("data before fmt");
            w.samples.resize(size / 2 / w.channels * w.channels);
            for (size_t i = 0; i < w.samples.size(); ++i)
                w.samples[i] = static_cast<int16_t>(read_16_le(p + 2 * i));
            return w;
        }
        at += 8 + size + (size & 1);
    }
    fail("no data chunk");
}

} // namespace

int main(int argc, char **argv) {
    start_command_line(&argc, &argv);
    if (argc != 4 && argc != 5) {
        std::fputs("usage: encode_wav IN.wav OUT.wem BYTES_PER_CHANNEL "
                   "[JOBS]\n",
                   stderr);
        return 1;
    }
    const wave w = read_wave(argv[1]);
    const auto per_channel = static_cast<uint32_t>(std::atol(argv[3]));
    unsigned jobs = std::thread::hardware_concurrency();
    if (argc == 5) jobs = static_cast<unsigned>(std::atoi(argv[4]));
    const uint32_t block_size = w.channels * per_channel;
    if (block_size > 0xffff) fail("block size over 65535 bytes");
    const uint64_t frames = w.samples.size() / w.channels;
    const uint64_t blocks = ms_ima_blocks(frames, w.channels, block_size);
    const uint32_t per_block = ms_ima_frames_per_block(w.channels, block_size);
    if (blocks * block_size > 0x7fffffffu - 64) fail("too long for a .wem");
    std::vector<uint8_t> data(blocks * block_size);
    const uint64_t error = encode_ms_ima(w.samples.data(), frames, w.channels,
                                         block_size, false, data.data(), jobs);

    // The container: "fmt " (24 bytes: codec 2, then the frames a block
    // in its extension) and "data".
    const auto data_size = static_cast<uint32_t>(data.size());
    uint8_t head[12 + 32 + 8] = {};
    std::memcpy(head, "RIFF", 4);
    write_32_le(4 + 32 + 8 + data_size, head + 4);
    std::memcpy(head + 8, "WAVEfmt ", 8);
    write_32_le(24, head + 16);
    uint8_t *fmt = head + 20;
    write_16_le(2, fmt);
    write_16_le(static_cast<uint16_t>(w.channels), fmt + 2);
    write_32_le(w.sample_rate, fmt + 4);
    write_32_le(static_cast<uint32_t>(uint64_t{w.sample_rate} * block_size /
                                      per_block),
                fmt + 8);
    write_16_le(static_cast<uint16_t>(block_size), fmt + 12);
    write_16_le(4, fmt + 14);
    write_16_le(6, fmt + 16);
    write_16_le(static_cast<uint16_t>(per_block), fmt + 18);
    std::memcpy(head + 44, "data", 4);
    write_32_le(data_size, head + 48);
    FILE *out = open_file(argv[2], "wb");
    if (!out) fail("cannot open the output");
    if (std::fwrite(head, 1, sizeof head, out) != sizeof head ||
        std::fwrite(data.data(), 1, data.size(), out) != data.size() ||
        std::fclose(out) != 0)
        fail("cannot write the output");

    double energy = 0;
    for (const int16_t v : w.samples) energy += double(v) * v;
    std::printf("error %.0f %llu %zu\n", energy,
                static_cast<unsigned long long>(error), w.samples.size());
    return 0;
}

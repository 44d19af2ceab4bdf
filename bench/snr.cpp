// The encoder benchmark's measure (bench/encode): the signal-to-noise ratio
// of a decoded 16-bit PCM WAVE file against the original, over the whole
// original, every channel.
//
//   snr ORIGINAL.wav DECODED.wav
//
// Decoders differ in what they put before and after the samples (a block's
// padding at the end, a delay at the start), so the decoded file is
// aligned: of the offsets from -8 to 8 frames, the one with the least error
// is taken. Frames that the decoded file lacks count as silence. Prints
// "SNR_DB OFFSET FRAMES DECODED_FRAMES".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <quillmere/util.hpp>

namespace {

[[noreturn]] void fail(const char *path, const char *what) {
    std::fprintf(stderr, "snr: %s: %s\n", path, what);
    std::exit(1);
}

struct wave {
    uint32_t channels = 0;
    std::vector<int16_t> samples;
};

wave read_wave(const char *path) {
    FILE *in = open_file(path, "rb");
    if (!in) fail(path, "cannot open");
    std::vector<uint8_t> file;
    uint8_t piece[1 << 16];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, in)) > 0;)
        file.insert(file.end(), piece, piece + n);
    std::fclose(in);
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0)
        fail(path, "not a RIFF file");
    wave w;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = read_32_le(file.data() + at + 4);
        const uint8_t *p = file.data() + at + 8;
        // A decoder writing to a pipe may leave a size it cannot know.
        const size_t have = std::min<size_t>(size, file.size() - at - 8);
        if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && have >= 16) {
            if (read_16_le(p + 14) != 16) fail(path, "not 16-bit");
            w.channels = read_16_le(p + 2);
        } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
            if (w.channels == 0) fail(path, "data before fmt");
            w.samples.resize(have / 2 / w.channels * w.channels);
            for (size_t i = 0; i < w.samples.size(); ++i)
                w.samples[i] = static_cast<int16_t>(read_16_le(p + 2 * i));
            return w;
        }
        at += 8 + size + (size & 1);
    }
    fail(path, "no data chunk");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: snr ORIGINAL.wav DECODED.wav\n", stderr);
        return 1;
    }
    const wave a = read_wave(argv[1]), b = read_wave(argv[2]);
    if (a.channels != b.channels) fail(argv[2], "another channel count");
    const size_t c = a.channels, frames = a.samples.size() / c,
                 decoded = b.samples.size() / c;
    double energy = 0;
    for (const int16_t v : a.samples) energy += double(v) * v;
    double least = -1;
    long offset = 0;
    for (long lag = -8; lag <= 8; ++lag) {
        double error = 0;
        for (size_t f = 0; f < frames; ++f) {
            const long g = long(f) + lag;
            const bool there = g >= 0 && size_t(g) < decoded;
            for (size_t k = 0; k < c; ++k) {
                const double d =
                    a.samples[f * c + k] - (there ? b.samples[size_t(g) * c + k] : 0);
                error += d * d;
            }
        }
        if (least < 0 || error < least) least = error, offset = lag;
    }
    std::printf("%.3f %ld %zu %zu\n",
                least > 0 ? 10 * std::log10(energy / least) : INFINITY,
                offset, frames, decoded);
    return 0;
}

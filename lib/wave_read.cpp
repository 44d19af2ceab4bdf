// wave_read: the WAVE files that audio editors save, read into 16-bit
// samples for the encoder. A RIFF container of form WAVE, little-endian,
// whose chunks are walked as the format has them (an odd-sized chunk is
// followed by a pad byte); its "fmt " chunk and its first "data" chunk are
// used, every other chunk is passed over. The samples:
//
//   format tag 1 (PCM)     16, 24 or 32 bits a sample
//   format tag 3 (float)   32 bits a sample
//   format tag 0xFFFE      either of those, as its sub-format says, in a
//                          container of bits that its block align gives
//
// Each becomes a 16-bit sample, rounded to the nearest (halves away from
// zero) and clipped to -32768..32767, never wrapped.
#include <cmath>
#include <cstring>

#include "repack.hpp"

namespace {

// What a file of another kind is to be saved as.
const char save_as[] =
    "save it as 16-bit PCM WAV (24- and 32-bit integer PCM and 32-bit float "
    "are read too)";

int16_t clipped(int64_t value) {
    return value > 32767 ? int16_t(32767)
                         : value < -32768 ? int16_t(-32768) : int16_t(value);
}

// n bits of integer PCM, little-endian, as 16: rounded by adding half of
// the bits dropped, then shifted (an arithmetic shift rounds down, so the
// half goes up: negative halves are moved away from zero by one less).
int16_t from_integer(const uint8_t *p, uint32_t bytes) {
    if (bytes == 2) return int16_t(read_16_le(p));
    int64_t value;
    if (bytes == 3)
        value = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 |
                        uint32_t(p[2]) << 24) >>
                8;
    else
        value = int32_t(read_32_le(p));
    const int shift = bytes == 3 ? 8 : 16;
    const int64_t half = int64_t{1} << (shift - 1);
    return clipped(value >= 0 ? (value + half) >> shift
                              : -((-value + half) >> shift));
}

int16_t from_float(const uint8_t *p) {
    float f;
    const uint32_t bits = read_32_le(p);
    memcpy(&f, &bits, 4);
    if (std::isnan(f)) return 0;
    const double scaled = double(f) * 32768.0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return int16_t(std::lround(scaled));
}

} // namespace

void read_wave_samples(const uint8_t *bytes, size_t size,
                       wave_samples *wave) {
    if (size < 12 || memcmp(bytes + 8, "WAVE", 4) != 0 ||
        (memcmp(bytes, "RIFF", 4) != 0 && memcmp(bytes, "RIFX", 4) != 0))
        fault("not a WAVE file: %s", save_as);
    if (memcmp(bytes, "RIFX", 4) == 0)
        fault("a big-endian WAVE file (RIFX): %s", save_as);
    const uint64_t riff_end = uint64_t{read_32_le(bytes + 4)} + 8;
    const uint64_t end = riff_end < size ? riff_end : size;
    const uint8_t *fmt = nullptr, *data = nullptr;
    uint32_t fmt_size = 0;
    uint64_t data_size = 0;
    for (uint64_t at = 12; at + 8 <= end && !data;) {
        const uint32_t chunk = read_32_le(bytes + at + 4);
        const uint64_t payload = at + 8;
        if (memcmp(bytes + at, "fmt ", 4) == 0) {
            if (payload + chunk > end)
                fault("its fmt chunk runs past the end of the file");
            fmt = bytes + payload;
            fmt_size = chunk;
        } else if (memcmp(bytes + at, "data", 4) == 0) {
            if (!fmt) fault("its data chunk comes before its fmt chunk");
            // An editor that writes as it records may leave the size
            // unfinished: the samples are those the file holds.
            data = bytes + payload;
            data_size = payload + chunk > size ? size - payload : chunk;
        }
        at = payload + chunk + (chunk & 1);
    }
    if (!fmt) fault("no fmt chunk: %s", save_as);
    if (!data) fault("no data chunk");
    if (fmt_size < 16) fault("a fmt chunk of %u bytes: %s", fmt_size, save_as);
    uint16_t tag = read_16_le(fmt);
    const uint16_t channels = read_16_le(fmt + 2);
    const uint32_t rate = read_32_le(fmt + 4);
    const uint16_t align = read_16_le(fmt + 12);
    const uint16_t bits = read_16_le(fmt + 14);
    if (tag == 0xFFFE) {
        // The extensible form: the sub-format GUID's first two bytes are
        // the format tag it stands for.
        if (fmt_size < 40) fault("an extensible fmt chunk of %u bytes, 40 expected", fmt_size);
        static constexpr uint8_t guid_tail[14] = {
            0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
            0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
        if (memcmp(fmt + 26, guid_tail, 14) != 0)
            fault("an extensible WAVE file of an unknown sub-format: %s",
                  save_as);
        tag = read_16_le(fmt + 24);
    }
    if (channels == 0) fault("no channels");
    const uint32_t container = align / channels;
    const bool integer = tag == 1 && (bits == 16 || bits == 24 || bits == 32) &&
                         container * 8 == bits;
    const bool floating = tag == 3 && bits == 32 && container == 4;
    if (tag == 1 && !integer)
        fault("%u-bit PCM in %u-byte samples: %s", bits, container, save_as);
    if (tag == 3 && !floating)
        fault("%u-bit float: %s", bits, save_as);
    if (!integer && !floating)
        fault("format tag 0x%04x (not PCM): %s", tag, save_as);
    if (align % channels != 0 || data_size % align != 0)
        fault("a data chunk of %llu bytes, not a whole number of %u-byte "
              "frames",
              static_cast<unsigned long long>(data_size), align);

    wave->channels = channels;
    wave->sample_rate = rate;
    wave->frames = data_size / align;
    const uint64_t count = data_size / container;
    // (data_size is at most the file's size in memory: count fits.)
    wave->samples.resize(static_cast<size_t>(count));
    int16_t *out = wave->samples.data();
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t *p = data + i * container;
        out[i] = floating ? from_float(p) : from_integer(p, container);
    }
}

// quillmere: decode a RIFF/RIFX .wem holding uninterleaved IMA ADPCM
// (codec id 0x2) into a 16-bit PCM WAVE file.
//
//   quillmere file.wem file.wav
//
// The input is walked chunk by chunk. "fmt " gives the geometry, and every
// "data" chunk becomes a 44-byte WAVE header followed by its decoded samples,
// interleaved by channel, little-endian. Any failure ends the run with one
// line on stderr and exit status 1 (see util.hpp); what was written stays.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util.hpp"

// ---------------------------------------------------------------------------
// IMA ADPCM tables

static constexpr std::array<int32_t, 89> step_table = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,
    19,    21,    23,    25,    28,    31,    34,    37,    41,    45,
    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,
    337,   371,   408,   449,   494,   544,   598,   658,   724,   796,
    876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,
    5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487, 12635, 13899,
    15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

static constexpr std::array<int32_t, 16> index_table = {
    -1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// One decoding step depends only on the step index and the 4-bit code, so
// both results are tabulated for every pair, at compile time, from the two
// tables above. Entry (index << 4 | code):
//   code_delta: the signed difference added to the predictor;
//   code_next:  the next step index, kept shifted left by 4, ready to be
//               or-ed with the next code.
// diff = step/8 + (bit 2: step) + (bit 1: step/2) + (bit 0: step/4), each
// term rounded down by itself; bit 3 makes it negative.

static constexpr int32_t code_diff(int32_t step, uint32_t code) {
    int32_t diff = step >> 3;
    if (code & 4) diff += step;
    if (code & 2) diff += step >> 1;
    if (code & 1) diff += step >> 2;
    return (code & 8) ? -diff : diff;
}

static constexpr auto code_delta = [] {
    std::array<int32_t, 89 * 16> t{};
    for (uint32_t i = 0; i < 89; ++i)
        for (uint32_t code = 0; code < 16; ++code)
            t[i << 4 | code] = code_diff(step_table[i], code);
    return t;
}();

static constexpr auto code_next = [] {
    std::array<uint16_t, 89 * 16> t{};
    for (int32_t i = 0; i < 89; ++i)
        for (uint32_t code = 0; code < 16; ++code) {
            int32_t next = i + index_table[code];
            next = next < 0 ? 0 : next > 88 ? 88 : next;
            t[static_cast<uint32_t>(i) << 4 | code] =
                static_cast<uint16_t>(next << 4);
        }
    return t;
}();

// ---------------------------------------------------------------------------
// The nibble decoder

// Samples that one channel's part of a block yields: two per code byte, the
// header sample counting for the last (padding) nibble.
int32_t samples_per_block(uint32_t bytes_per_channel) {
    return static_cast<int32_t>(2u * (bytes_per_channel - 4u));
}

// Decodes `code` for one channel: updates the predictor and the step index
// (kept as index << 4) and stores the new sample, little-endian, at out.
static inline void ima_step(int32_t &predictor, uint32_t &index4, uint32_t code,
                            uint8_t *out) {
    const uint32_t entry = index4 | code;
    int32_t p = predictor + code_delta[entry];
    p = p > 32767 ? 32767 : p < -32768 ? -32768 : p;
    predictor = p;
    index4 = code_next[entry];
    write_16_le(static_cast<uint16_t>(p), out);
}

// A channel's part of a block: the 2-byte header sample, the step index, a
// reserved byte, then the codes, low nibble first. The high nibble of the
// last byte is padding, so the part's last code is a low nibble.
//
// The decoders below take the part's code bytes and its starting state and
// store samples 1 onwards at out, out + stride, ... (the frame buffer,
// strided by the frame size). They return the number of slots of the frame
// buffer that the part now fills, its header sample included.

static uint32_t decode_one_part(const uint8_t *codes, uint32_t code_bytes,
                                int32_t predictor, uint32_t index4,
                                uint8_t *out, size_t stride) {
    uint8_t *o = out + stride;
    for (uint32_t i = 0; i + 1 < code_bytes; ++i) {
        const uint32_t b = codes[i];
        ima_step(predictor, index4, b & 15, o);
        ima_step(predictor, index4, b >> 4, o + stride);
        o += 2 * stride;
    }
    ima_step(predictor, index4, codes[code_bytes - 1] & 15u, o);
    return static_cast<uint32_t>((o - out) /
                                 static_cast<std::ptrdiff_t>(stride)) +
           1;
}

// Two neighbouring channels in one loop: their dependency chains are
// independent, so the CPU can overlap them.
static uint32_t decode_two_parts(const uint8_t *codes_a, const uint8_t *codes_b,
                                 uint32_t code_bytes, int32_t predictor_a,
                                 uint32_t index4_a, int32_t predictor_b,
                                 uint32_t index4_b, uint8_t *out,
                                 size_t stride) {
    uint8_t *o = out + stride;
    for (uint32_t i = 0; i + 1 < code_bytes; ++i) {
        const uint32_t a = codes_a[i];
        const uint32_t b = codes_b[i];
        ima_step(predictor_a, index4_a, a & 15, o);
        ima_step(predictor_b, index4_b, b & 15, o + 2);
        ima_step(predictor_a, index4_a, a >> 4, o + stride);
        ima_step(predictor_b, index4_b, b >> 4, o + stride + 2);
        o += 2 * stride;
    }
    ima_step(predictor_a, index4_a, codes_a[code_bytes - 1] & 15u, o);
    ima_step(predictor_b, index4_b, codes_b[code_bytes - 1] & 15u, o + 2);
    return 2 * (static_cast<uint32_t>((o - out) /
                                      static_cast<std::ptrdiff_t>(stride)) +
                1);
}

// Converts one "data" payload: data_size bytes at payload_offset of in, in
// blocks of block_size bytes holding one part per channel, appended to out
// as interleaved 16-bit little-endian frames.
void decode_ms_ima(FILE *in, bool big_endian, int32_t payload_offset,
                   uint32_t data_size, uint32_t channels, uint32_t block_size,
                   FILE *out) {
    const uint32_t bytes_per_channel = block_size / channels;
    if (data_size % block_size != 0)
        fatal_message("block size doesn't go evenly into data size");
    if (block_size % channels != 0)
        fatal_message("block size doesn't divide evenly by channels");
    if (bytes_per_channel % 4 != 0)
        fatal_message("expected multiple of 4 bytes per channel");
    // A 4-byte part is a header without a single code byte.
    if (bytes_per_channel == 4)
        fatal_message("expected more than 4 bytes per channel");

    const uint32_t per_block =
        static_cast<uint32_t>(samples_per_block(bytes_per_channel));
    const uint32_t pcm_bytes = per_block * channels * 2;
    const uint32_t code_bytes = bytes_per_channel - 4;
    const size_t stride = size_t{channels} * 2;
    std::vector<uint8_t> block(block_size);
    std::vector<uint8_t> pcm(pcm_bytes);

    seek_or_die(in, payload_offset, HERE);

    for (uint32_t left = data_size; left != 0; left -= block_size) {
        if (fread(block.data(), 1, block_size, in) != block_size)
            fatal_stream(in, "fread");

        uint32_t written = 0;
        for (uint32_t c = 0; c < channels; c += 2) {
            const uint32_t n = channels - c >= 2 ? 2 : 1;
            int32_t predictor[2] = {0, 0};
            uint32_t index4[2] = {0, 0};
            // Check channel c in full before channel c + 1; frame 0 holds
            // the header samples.
            for (uint32_t k = 0; k < n; ++k) {
                const uint8_t *part =
                    block.data() + (c + k) * bytes_per_channel;
                const uint16_t first =
                    big_endian ? read_16_be(part) : read_16_le(part);
                write_16_le(first, pcm.data() + 2 * (c + k));
                predictor[k] = static_cast<int16_t>(first);
                if (part[2] > 88) fatal_message("bad step idx in header");
                if (part[bytes_per_channel - 1] >> 4)
                    fatal_message("nonzero padding nibble found");
                index4[k] = uint32_t{part[2]} << 4;
            }
            const uint8_t *codes = block.data() + c * bytes_per_channel + 4;
            uint8_t *o = pcm.data() + 2 * c;
            written +=
                n == 2 ? decode_two_parts(codes, codes + bytes_per_channel,
                                          code_bytes, predictor[0], index4[0],
                                          predictor[1], index4[1], o, stride)
                       : decode_one_part(codes, code_bytes, predictor[0],
                                         index4[0], o, stride);
        }
        if (written * 2 != pcm_bytes) fatal_message("sample count miswrite");

        if (fwrite(pcm.data(), 1, pcm_bytes, out) != pcm_bytes)
            fatal_stream(out, "fwrite");
    }
}

// ---------------------------------------------------------------------------
// The output header: a canonical 44-byte PCM WAVE header, little-endian,
// every size computed in advance (modulo 2^32) so that it is written once,
// front to back.

void write_wave_header(FILE *out, uint32_t channels, uint32_t sample_rate,
                       uint32_t block_size, uint32_t data_size) {
    const uint32_t block_count = data_size / block_size;
    const uint32_t bytes_per_channel = block_size / channels;
    const uint32_t pcm_size =
        channels * block_count *
        static_cast<uint32_t>(samples_per_block(bytes_per_channel)) * 2;

    put_bytes(out, reinterpret_cast<const uint8_t *>("RIFF"), 4);
    put_32_le(pcm_size + 36, out);
    put_bytes(out, reinterpret_cast<const uint8_t *>("WAVE"), 4);
    put_bytes(out, reinterpret_cast<const uint8_t *>("fmt "), 4);
    put_32_le(16, out);
    put_16_le(1, out);
    put_16_le(static_cast<uint16_t>(channels), out);
    put_32_le(sample_rate, out);
    put_32_le(channels * sample_rate * 2, out);
    put_16_le(static_cast<uint16_t>(channels * 2), out);
    put_16_le(16, out);
    put_bytes(out, reinterpret_cast<const uint8_t *>("data"), 4);
    put_32_le(pcm_size, out);
}

// ---------------------------------------------------------------------------
// The container walk

static constexpr uint32_t id_data = 0x64617461; // "data"
static constexpr uint32_t id_fmt = 0x666d7420;  // "fmt "

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("decode Wwise RIFF/RIFX 0x2 uninterleaved MS IMA ADPCM\n",
              stderr);
        fputs("usage: quillmere file.wem file.wav\n", stderr);
        return 1;
    }

    // The output is created (or truncated) before the input's open is
    // looked at; the input's own error is the one reported.
    FILE *in = fopen(argv[1], "rb");
    const int in_errno = errno;
    FILE *out = fopen(argv[2], "wb");
    if (!in) {
        errno = in_errno;
        fatal_errno("fopen");
    }
    if (!out) fatal_errno("fopen");

    uint8_t header[12];
    get_bytes_seek(0, in, header, 12);
    bool big_endian = false;
    if (memcmp(header, "RIFX", 4) == 0)
        big_endian = true;
    else if (memcmp(header, "RIFF", 4) != 0)
        fatal_message("doesn't start with RIFF or RIFX");
    const uint32_t riff_size =
        big_endian ? read_32_be(header + 4) : read_32_le(header + 4);
    if (memcmp(header + 8, "WAVE", 4) != 0) fatal_message("not WAVE type RIFF");
    // Offsets are signed 32-bit: a container that claims 2 GiB or more
    // cannot be walked.
    if (riff_size > 0x7fffffffu - 8) fatal_message("RIFF size out of range");

    const int32_t walk_end = static_cast<int32_t>(riff_size + 8);
    int32_t chunk_offset = 12;
    int32_t channels = -1;
    int32_t block_size = -1;
    uint32_t sample_rate = 0;

    while (chunk_offset < walk_end) {
        const uint32_t chunk_id = get_32_be_seek(chunk_offset, in);
        const uint32_t chunk_size = big_endian ? get_32_be(in) : get_32_le(in);
        const uint32_t start = static_cast<uint32_t>(chunk_offset) + 8;
        const uint32_t end = start + chunk_size;
        if (end < start || end > static_cast<uint32_t>(walk_end))
            fatal_message("chunk size out of range");

        if (chunk_id == id_data) {
            if (channels == -1 || block_size == -1)
                fatal_message("data before fmt?");
            if (channels == 0 || block_size == 0)
                fatal_message("zero channels or block size");
            write_wave_header(out, static_cast<uint32_t>(channels), sample_rate,
                              static_cast<uint32_t>(block_size), chunk_size);
            decode_ms_ima(in, big_endian, static_cast<int32_t>(start),
                          chunk_size, static_cast<uint32_t>(channels),
                          static_cast<uint32_t>(block_size), out);
        } else if (chunk_id == id_fmt) {
            if (chunk_size != 24) fatal_message("fmt chunk wrong size");
            const int32_t at = chunk_offset;
            const uint16_t codec = big_endian ? get_16_be_seek(at + 8, in)
                                              : get_16_le_seek(at + 8, in);
            if (codec != 2) fatal_message("not codec id 0x2");
            sample_rate = big_endian ? get_32_be_seek(at + 12, in)
                                     : get_32_le_seek(at + 12, in);
            channels = big_endian ? get_16_be_seek(at + 10, in)
                                  : get_16_le_seek(at + 10, in);
            block_size = big_endian ? get_16_be_seek(at + 20, in)
                                    : get_16_le_seek(at + 20, in);
        }
        chunk_offset = static_cast<int32_t>(end);
    }

    if (fclose(out) != 0) fatal_stream(nullptr, "fclose");
    if (fclose(in) != 0) fatal_stream(nullptr, "fclose");
    return 0;
}

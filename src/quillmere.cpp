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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util.hpp"

using std::ptrdiff_t;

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

// One decoding step, for code n at step index i:
//   diff = step/8 + (bit 2: step) + (bit 1: step/2) + (bit 0: step/4),
//   each term rounded down by itself, negated when bit 3 is set;
//   sample = predictor + diff, clamped to 16 bits;
//   next index = i + index_table[n], clamped to 0..88.
// The difference and the next index depend on i and n alone, so the decoder
// looks them up instead, two codes (one code byte) at a time, in tables
// derived from step_table and index_table at compile time.

static constexpr int32_t code_diff(int32_t step, uint32_t code) {
    int32_t diff = step >> 3;
    if (code & 4) diff += step;
    if (code & 2) diff += step >> 1;
    if (code & 1) diff += step >> 2;
    return (code & 8) ? -diff : diff;
}

static constexpr uint32_t next_index(uint32_t index, uint32_t code) {
    const int32_t next = static_cast<int32_t>(index) + index_table[code];
    return next < 0 ? 0u : next > 88 ? 88u : static_cast<uint32_t>(next);
}

// Entry e = (i << 8 | byte) describes one code byte decoded from step index
// i: its low nibble at i, its high nibble at the index the low one leaves.
//
//   byte_halves[4e .. 4e + 3]: the low nibble's difference split in two
//     halves of the same sign, then the high nibble's likewise. Each half
//     fits in 16 bits, and clamping after each half gives the same sample
//     as clamping once after the whole difference, so the two halves can go
//     through 16-bit saturating additions.
//   byte_next[e]: the step index after both nibbles, as the row (index << 8)
//     of its entries.
static constexpr uint32_t byte_entries = 89 * 256;

static constexpr auto byte_halves = [] {
    std::array<int16_t, 4 * byte_entries> t{};
    for (uint32_t e = 0; e < byte_entries; ++e) {
        const uint32_t i = e >> 8, lo = e & 15, hi = e >> 4 & 15;
        const int32_t d_lo = code_diff(step_table[i], lo);
        const int32_t d_hi = code_diff(step_table[next_index(i, lo)], hi);
        t[4 * e + 0] = static_cast<int16_t>(d_lo / 2);
        t[4 * e + 1] = static_cast<int16_t>(d_lo - d_lo / 2);
        t[4 * e + 2] = static_cast<int16_t>(d_hi / 2);
        t[4 * e + 3] = static_cast<int16_t>(d_hi - d_hi / 2);
    }
    return t;
}();

static constexpr auto byte_next = [] {
    std::array<uint16_t, byte_entries> t{};
    for (uint32_t e = 0; e < byte_entries; ++e)
        t[e] = static_cast<uint16_t>(
            next_index(next_index(e >> 8, e & 15), e >> 4 & 15) << 8);
    return t;
}();

// ---------------------------------------------------------------------------
// The nibble decoder

// Samples that one channel's part of a block yields: two per code byte, the
// header sample taking the place of the last (padding) nibble.
int32_t samples_per_block(uint32_t bytes_per_channel) {
    return static_cast<int32_t>(2u * (bytes_per_channel - 4u));
}

// A channel's part of a block: the 2-byte header sample, the step index, a
// reserved byte, then the codes, low nibble first. The high nibble of the
// last byte is padding, so the part's last code is a low nibble.
//
// The decoders take a part's code bytes and its starting state (predictor,
// and the step index as its table row, index << 8) and store samples 1
// onwards at out + stride, out + 2 * stride, ... (the block's frame buffer,
// strided by the frame size). Each returns the number of samples that the
// part now has in the frame buffer, its header sample included.

static inline int32_t clamp_add(int32_t predictor, const int16_t *halves) {
    const int32_t p = predictor + halves[0] + halves[1];
    return p < -32768 ? -32768 : p > 32767 ? 32767 : p;
}

static uint32_t decode_one_part(const uint8_t *codes, uint32_t code_bytes,
                                int32_t predictor, uint32_t row, uint8_t *out,
                                ptrdiff_t stride) {
    uint8_t *o = out + stride;
    const uint8_t *last = codes + code_bytes - 1;
    for (; codes != last; ++codes, o += 2 * stride) {
        const int16_t *h = &byte_halves[4 * (row + *codes)];
        predictor = clamp_add(predictor, h);
        write_16_le(static_cast<uint16_t>(predictor), o);
        predictor = clamp_add(predictor, h + 2);
        write_16_le(static_cast<uint16_t>(predictor), o + stride);
        row = byte_next[row + *codes];
    }
    predictor = clamp_add(predictor, &byte_halves[4 * (row + *last)]);
    write_16_le(static_cast<uint16_t>(predictor), o);
    return 2 * code_bytes;
}

#if defined(__SSE2__) && !defined(QUILLMERE_SCALAR)
// Two neighbouring channels at once, channel a in lane 0 and b in lane 1 of
// 16-bit saturating additions; their samples sit side by side in a frame,
// so each pair is one 4-byte store. The two step-index chains are
// independent and overlap in the CPU.
static inline __m128i both_halves(uint32_t entry_a, uint32_t entry_b) {
    const __m128i a = _mm_loadl_epi64(
        reinterpret_cast<const __m128i *>(&byte_halves[4 * size_t{entry_a}]));
    const __m128i b = _mm_loadl_epi64(
        reinterpret_cast<const __m128i *>(&byte_halves[4 * size_t{entry_b}]));
    return _mm_unpacklo_epi16(a, b); // a0 b0 a1 b1 a2 b2 a3 b3
}

static inline void store_pair(uint8_t *o, __m128i predictors) {
    const int32_t pair = _mm_cvtsi128_si32(predictors);
    memcpy(o, &pair, 4);
}

static uint32_t decode_two_parts(const uint8_t *codes_a, const uint8_t *codes_b,
                                 uint32_t code_bytes, int32_t predictor_a,
                                 uint32_t row_a, int32_t predictor_b,
                                 uint32_t row_b, uint8_t *out,
                                 ptrdiff_t stride) {
    __m128i p = _mm_cvtsi32_si128(static_cast<int32_t>(
        static_cast<uint32_t>(predictor_a & 0xffff) |
        static_cast<uint32_t>(predictor_b & 0xffff) << 16));
    uint8_t *o = out + stride;
    const uint32_t last = code_bytes - 1;
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (uint32_t i = 0; i != last; ++i, o += 2 * stride) {
        const uint32_t ea = row_a + codes_a[i], eb = row_b + codes_b[i];
        __m128i d = both_halves(ea, eb);
        row_a = byte_next[ea];
        row_b = byte_next[eb];
        // Shifting d by 4 bytes brings the next halves into lanes 0 and 1.
        p = _mm_adds_epi16(p, d);
        d = _mm_srli_si128(d, 4);
        p = _mm_adds_epi16(p, d);
        store_pair(o, p);
        d = _mm_srli_si128(d, 4);
        p = _mm_adds_epi16(p, d);
        d = _mm_srli_si128(d, 4);
        p = _mm_adds_epi16(p, d);
        store_pair(o + stride, p);
    }
    const __m128i d = both_halves(row_a + codes_a[last], row_b + codes_b[last]);
    p = _mm_adds_epi16(p, d);
    p = _mm_adds_epi16(p, _mm_srli_si128(d, 4));
    store_pair(o, p);
    return 4 * code_bytes;
}
#else
static uint32_t decode_two_parts(const uint8_t *codes_a, const uint8_t *codes_b,
                                 uint32_t code_bytes, int32_t predictor_a,
                                 uint32_t row_a, int32_t predictor_b,
                                 uint32_t row_b, uint8_t *out,
                                 ptrdiff_t stride) {
    return decode_one_part(codes_a, code_bytes, predictor_a, row_a, out,
                           stride) +
           decode_one_part(codes_b, code_bytes, predictor_b, row_b, out + 2,
                           stride);
}
#endif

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
    const ptrdiff_t stride = ptrdiff_t{channels} * 2;
    std::vector<uint8_t> block(block_size);
    std::vector<uint8_t> pcm(pcm_bytes);

    seek_or_die(in, payload_offset, HERE);

    for (uint32_t left = data_size; left != 0; left -= block_size) {
        read_or_die(in, block.data(), block_size, HERE);

        uint32_t written = 0;
        for (uint32_t c = 0; c < channels; c += 2) {
            const uint32_t n = channels - c >= 2 ? 2 : 1;
            int32_t predictor[2] = {0, 0};
            uint32_t row[2] = {0, 0};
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
                row[k] = uint32_t{part[2]} << 8;
            }
            const uint8_t *codes = block.data() + c * bytes_per_channel + 4;
            uint8_t *o = pcm.data() + 2 * c;
            written += n == 2
                           ? decode_two_parts(codes, codes + bytes_per_channel,
                                              code_bytes, predictor[0], row[0],
                                              predictor[1], row[1], o, stride)
                           : decode_one_part(codes, code_bytes, predictor[0],
                                             row[0], o, stride);
        }
        if (written * 2 != pcm_bytes) fatal_message("sample count miswrite");

        write_or_die(out, pcm.data(), pcm_bytes, HERE);
    }
}

// ---------------------------------------------------------------------------
// The output header: a canonical 44-byte PCM WAVE header, little-endian,
// every size computed in advance so that it is written once, front to back.
// The sizes are 32-bit: a chunk whose samples would not fit ends the run
// before the first byte of its header. A negative sample count (fewer than 4
// bytes a channel) is written modulo 2^32, and the decoder then rejects the
// geometry.

void write_wave_header(FILE *out, uint32_t channels, uint32_t sample_rate,
                       uint32_t block_size, uint32_t data_size) {
    const uint32_t block_count = data_size / block_size;
    const uint32_t bytes_per_channel = block_size / channels;
    const int32_t per_block = samples_per_block(bytes_per_channel);
    // At most 4 bytes of samples per byte of data: well inside 64 bits.
    const int64_t pcm_bytes =
        int64_t{channels} * block_count * per_block * 2;
    if (pcm_bytes > int64_t{0xFFFFFFFF} - 36)
        fatal_message("PCM size out of range");
    const uint32_t pcm_size =
        channels * block_count * static_cast<uint32_t>(per_block) * 2;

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
    start_command_line(&argc, &argv);
    if (argc != 3) {
        fputs("decode Wwise RIFF/RIFX 0x2 uninterleaved MS IMA ADPCM\n",
              stderr);
        fputs("usage: quillmere file.wem file.wav\n", stderr);
        return 1;
    }

    // The output is created (or truncated) before the input's open is
    // looked at; the input's own error is the one reported. Only an output
    // that is the input's own file, by whatever name, is never opened.
    FILE *in = open_file(argv[1], "rb");
    const int in_errno = errno;
    if (in && same_file(in, argv[2]))
        fatal_message("input and output are the same file");
    FILE *out = open_file(argv[2], "wb");
    if (!in) {
        errno = in_errno;
        fatal_errno("fopen");
    }
    if (!out) fatal_errno("fopen");
    // Larger stdio buffers: fewer system calls for the block reads and
    // writes.
    static char in_buffer[1 << 16], out_buffer[1 << 16];
    setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);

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

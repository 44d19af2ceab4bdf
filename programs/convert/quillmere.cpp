// quillmere: decode a RIFF/RIFX .wem holding uninterleaved IMA ADPCM
// (codec id 0x2) into a 16-bit PCM WAVE file.
//
//   quillmere file.wem file.wav
//
// The input is walked chunk by chunk. "fmt " gives the geometry, and every
// "data" chunk becomes a 44-byte WAVE header followed by its decoded samples,
// interleaved by channel, little-endian. Any failure ends the run with one
// line on stderr and exit status 1 (see util.hpp); what was written stays.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <quillmere/util.hpp>

#include "ima_decode.hpp"
#include "quillmere.hpp"

// The C library's per-call stream locking: where the library lets the
// caller take it over, the decoder does (the process has one thread); and
// the GNU C library's block read and write that skip the lock altogether.
#if defined(__has_include)
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#if defined(FSETLOCKING_BYCALLER)
#define QUILLMERE_STREAM_LOCKING 1
#if defined(__GLIBC__)
#define QUILLMERE_UNLOCKED_BLOCKS 1
#endif
#endif
#endif
#endif

// ---------------------------------------------------------------------------
// Block geometry

// Samples that one channel's part of a block yields: two per code byte, the
// header sample taking the place of the last (padding) nibble.
int32_t samples_per_block(uint32_t bytes_per_channel) {
    return static_cast<int32_t>(2u * (bytes_per_channel - 4u));
}

// ---------------------------------------------------------------------------
// Block input and output, and the checks of a data payload

// One block read and one block write, unlocked where the library has them.
static inline size_t read_block(uint8_t *to, size_t bytes, FILE *in) {
#if defined(QUILLMERE_UNLOCKED_BLOCKS)
    return fread_unlocked(to, 1, bytes, in);
#else
    return fread(to, 1, bytes, in);
#endif
}

static inline size_t write_block(const uint8_t *from, size_t bytes, FILE *out) {
#if defined(QUILLMERE_UNLOCKED_BLOCKS)
    return fwrite_unlocked(from, 1, bytes, out);
#else
    return fwrite(from, 1, bytes, out);
#endif
}

// Whether a block's headers pass the checks that decode_ms_ima makes.
static bool block_is_sound(const uint8_t *block, uint32_t channels,
                           uint32_t bytes_per_channel) {
    bool sound = true;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t *part = block + size_t{c} * bytes_per_channel;
        sound &= part[2] <= 88 && part[bytes_per_channel - 1] >> 4 == 0;
    }
    return sound;
}

// Converts one "data" payload: data_size bytes at payload_offset of in, in
// blocks of block_size bytes holding one part per channel, appended to out
// as interleaved 16-bit little-endian frames.
//
// Each block is read with one fread and its PCM written with one fwrite.
// So that the vector decoders can pair one channel's parts across blocks,
// up to seven blocks after the first of a round are read ahead, each only
// while the one before it was whole and sound. A block that is cut short or
// fails a check is not decoded with them: it is carried over, and reported
// only after the blocks before it have been written, as if it had been read
// after them. The read-ahead leaves errno as it found it until then.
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
    // Blocks decoded together (a round): eight where one channel is left
    // over after the groups of eight, four and two, four where two are, two
    // where four are, else one; fewer where that would hold more than
    // 256 KiB. The portable build reads in the same rounds, so that both
    // take the same path through the loop.
    uint32_t round = channels & 1 ? 8 : channels & 2 ? 4 : channels & 4 ? 2 : 1;
    while (round > 1 && uint64_t{round} * (block_size + pcm_bytes) > 256 << 10)
        round /= 2;
    // (16 bytes more: the vector decoders read their parts' code bytes 16 at
    // a time, up to 15 bytes past the last part.)
    std::vector<uint8_t> blocks(size_t{round} * block_size + 16);
    std::vector<uint8_t> pcm(size_t{round} * pcm_bytes);

    seek_or_die(in, payload_offset, QUILLMERE_HERE);
#if defined(QUILLMERE_STREAM_LOCKING)
    __fsetlocking(in, FSETLOCKING_BYCALLER);
    __fsetlocking(out, FSETLOCKING_BYCALLER);
#endif

    // A block read ahead that the next round starts with (in blocks[0]):
    // how many bytes arrived, and errno after its read.
    bool carried = false;
    size_t carried_bytes = 0;
    int carried_errno = 0;
    for (uint32_t left = data_size; left != 0;) {
        uint8_t *const first = blocks.data();
        size_t got;
        if (carried) {
            got = carried_bytes;
            errno = carried_errno;
            carried = false;
        } else {
            got = read_block(first, block_size, in);
        }
        if (got != block_size) fatal_stream(in, "fread");
        // Channel c is checked in full before channel c + 1.
        if (!block_is_sound(first, channels, bytes_per_channel))
            for (uint32_t c = 0; c < channels; ++c) {
                const uint8_t *part = first + size_t{c} * bytes_per_channel;
                if (part[2] > 88) fatal_message("bad step idx in header");
                if (part[bytes_per_channel - 1] >> 4)
                    fatal_message("nonzero padding nibble found");
            }

        uint32_t count = 1;
        const int saved_errno = errno;
        while (count < round && left / block_size > count) {
            uint8_t *const next = first + size_t{count} * block_size;
            const size_t n = read_block(next, block_size, in);
            if (n != block_size ||
                !block_is_sound(next, channels, bytes_per_channel)) {
                carried = true;
                carried_bytes = n;
                carried_errno = errno;
                break;
            }
            ++count;
        }
        errno = saved_errno;

        const uint32_t written =
            decode_blocks(first, count, big_endian, channels, block_size,
                          pcm.data(), pcm_bytes);
        if (written * 2 != count * pcm_bytes)
            fatal_message("sample count miswrite");

        for (uint32_t b = 0; b < count; ++b)
            if (write_block(pcm.data() + size_t{b} * pcm_bytes, pcm_bytes,
                            out) != pcm_bytes)
                fatal_stream(out, "fwrite");
        left -= count * block_size;
        if (carried)
            memmove(first, first + size_t{count} * block_size, carried_bytes);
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
    // A negative size goes out modulo 2^32.
    const auto pcm_size = static_cast<uint32_t>(pcm_bytes);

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

// The accessors that the walk reads sizes and "fmt " fields with, one set
// for each byte order, chosen once from the container's first four bytes.
// A failed read still names the accessor itself (get_32_le, ...).
struct byte_order_accessors {
    uint32_t (*read_32)(const uint8_t *bytes);
    uint32_t (*get_32)(FILE *stream);
    uint16_t (*get_16_seek)(int32_t offset, FILE *stream);
    uint32_t (*get_32_seek)(int32_t offset, FILE *stream);
};
static constexpr byte_order_accessors riff_accessors = {
    read_32_le, get_32_le, get_16_le_seek, get_32_le_seek};
static constexpr byte_order_accessors rifx_accessors = {
    read_32_be, get_32_be, get_16_be_seek, get_32_be_seek};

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
    static char in_buffer[stream_buffer_size];
    static char out_buffer[stream_buffer_size];
    setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);

    uint8_t header[12];
    get_bytes_seek(0, in, header, 12);
    bool big_endian = false;
    if (memcmp(header, "RIFX", 4) == 0)
        big_endian = true;
    else if (memcmp(header, "RIFF", 4) != 0)
        fatal_message("doesn't start with RIFF or RIFX");
    const byte_order_accessors &order =
        big_endian ? rifx_accessors : riff_accessors;
    const uint32_t riff_size = order.read_32(header + 4);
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
        const uint32_t chunk_size = order.get_32(in);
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
            const uint16_t codec = order.get_16_seek(at + 8, in);
            if (codec != 2) fatal_message("not codec id 0x2");
            sample_rate = order.get_32_seek(at + 12, in);
            channels = order.get_16_seek(at + 10, in);
            block_size = order.get_16_seek(at + 20, in);
        }
        chunk_offset = static_cast<int32_t>(end);
    }

    if (fclose(out) != 0) fatal_stream(nullptr, "fclose");
    if (fclose(in) != 0) fatal_stream(nullptr, "fclose");
    return 0;
}

// quillmere: the conversion of a RIFF/RIFX .wem holding uninterleaved IMA
// ADPCM (codec id 0x2) into a 16-bit PCM WAVE file (convert.hpp).
//
//   quillmere file.wem file.wav       (programs/convert: the command line)
//
// The input is walked chunk by chunk. "fmt " gives the geometry, and every
// "data" chunk becomes a 44-byte WAVE header followed by its decoded samples,
// interleaved by channel, little-endian. Any failure ends the conversion with
// one line (see util.hpp); what was written stays.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <quillmere/convert.hpp>
#include <quillmere/util.hpp>

#include "ima_decode.hpp"
#include "quillmere.hpp"

// Per-call stream locking, taken over where the library lets the caller
// (a conversion's streams are its own thread's), and glibc's unlocked I/O.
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
    put_wave_header(out, channels, sample_rate,
                    static_cast<uint32_t>(pcm_bytes));
}

void put_wave_header(FILE *out, uint32_t channels, uint32_t sample_rate,
                     uint32_t pcm_size) {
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

// A 16-bit PCM "data" payload, copied in pieces of 64 KiB: little-endian as
// it is, a RIFX file's samples swapped. A payload that is no whole number of
// frames is refused before its first byte, as the decoder refuses a
// geometry.
static void copy_pcm(FILE *in, bool big_endian, int32_t payload_offset,
                     uint32_t data_size, uint32_t block_align, FILE *out) {
    if (data_size % block_align != 0)
        fatal_message("block align doesn't go evenly into data size");
    std::vector<uint8_t> piece(size_t{1} << 16);
    seek_or_die(in, payload_offset, QUILLMERE_HERE);
    for (uint32_t left = data_size; left != 0;) {
        const uint32_t n = left < piece.size() ? left : uint32_t(piece.size());
        if (read_block(piece.data(), n, in) != n) fatal_stream(in, "fread");
        if (big_endian)
            for (uint32_t i = 0; i < n; i += 2) std::swap(piece[i], piece[i + 1]);
        if (write_block(piece.data(), n, out) != n) fatal_stream(out, "fwrite");
        left -= n;
    }
}

// ---------------------------------------------------------------------------
// Loop points, markers and labels (--wav)
//
// A "smpl" chunk (the loops), a "cue " chunk (the markers) and a "LIST"
// chunk of type "adtl" (their labels and notes: "labl", "note", "ltxt")
// are found by the walk, and written after the samples in the order the
// .wem has them, each in its little-endian form: a RIFX file's fields are
// swapped one by one, text and sampler data are copied as they are. A cue
// point's chunk becomes "data", its chunk start and block start 0; every
// sample position stays as it is. A chunk of odd size takes a pad byte.
// One that breaks its own layout is left out, with a text that says why.

static constexpr uint32_t id_smpl = 0x736d706c; // "smpl"
static constexpr uint32_t id_cue = 0x63756520;  // "cue "
static constexpr uint32_t id_list = 0x4c495354; // "LIST"

// A chunk the walk found: its id, where its header lies, its size.
struct found_chunk {
    uint32_t id;
    int32_t at;
    uint32_t size;
};

struct kept_chunks {
    std::vector<found_chunk> found;
    std::vector<std::string> *warnings;
};

namespace {

// The fields of a chunk's payload in the file's byte order, written
// little-endian.
struct swapper {
    const uint8_t *from;
    bool big_endian;
    uint32_t get_32(size_t at) const {
        return big_endian ? read_32_be(from + at) : read_32_le(from + at);
    }
    uint16_t get_16(size_t at) const {
        return big_endian ? read_16_be(from + at) : read_16_le(from + at);
    }
};

void append_32(std::vector<uint8_t> &to, uint32_t value) {
    uint8_t b[4];
    write_32_le(value, b);
    to.insert(to.end(), b, b + 4);
}
void append_16(std::vector<uint8_t> &to, uint16_t value) {
    uint8_t b[2];
    write_16_le(value, b);
    to.insert(to.end(), b, b + 2);
}

std::string number(uint64_t n) { return std::to_string(n); }

// "1 loop", "3 loops".
std::string counted(uint64_t n, const char *what) {
    return number(n) + " " + what + (n == 1 ? "" : "s");
}

// "smpl": nine 32-bit fields (manufacturer, product, sample period, MIDI
// unity note and pitch fraction, SMPTE format and offset, the count of
// loops, the bytes of sampler data), the loops of six 32-bit fields each
// (cue point id, type, first and last sample, fraction, play count), then
// the sampler data. Each loop lies inside the samples: its first sample
// not after its last, its last not past the end (frames), which a loop
// that counts its end as the sample after the last reaches.
std::string keep_smpl(const uint8_t *p, uint32_t size, bool big_endian,
                      uint64_t frames, std::vector<uint8_t> *out) {
    if (size < 36)
        return "holds " + number(size) + " bytes, too few for its header (36)";
    const swapper in{p, big_endian};
    const uint32_t loops = in.get_32(28), sampler = in.get_32(32);
    const uint64_t need = 36 + uint64_t{loops} * 24 + sampler;
    if (need > size)
        return "its " + counted(loops, "loop") +
               (sampler ? " and " + number(sampler) + " bytes of sampler data"
                        : std::string()) +
               " need " + number(need) + " bytes, and it holds " + number(size);
    for (uint32_t k = 0; k < loops; ++k) {
        const uint32_t first = in.get_32(36 + size_t{k} * 24 + 8),
                       last = in.get_32(36 + size_t{k} * 24 + 12);
        if (first > last)
            return "loop " + number(k) + " ends (sample " + number(last) +
                   ") before it starts (sample " + number(first) + ")";
        if (last > frames)
            return "loop " + number(k) + " (samples " + number(first) +
                   " to " + number(last) + ") passes the end of the " +
                   number(frames) + " samples";
    }
    for (size_t at = 0; at < 36 + size_t{loops} * 24; at += 4)
        append_32(*out, in.get_32(at));
    out->insert(out->end(), p + 36 + size_t{loops} * 24, p + need);
    return "";
}

// "cue ": the count, then the points of six 32-bit fields each (id,
// position, chunk id, chunk start, block start, sample offset). Each
// point's sample lies inside the samples, the end included.
std::string keep_cue(const uint8_t *p, uint32_t size, bool big_endian,
                     uint64_t frames, std::vector<uint8_t> *out) {
    if (size < 4)
        return "holds " + number(size) + " bytes, too few for its count (4)";
    const swapper in{p, big_endian};
    const uint32_t points = in.get_32(0);
    const uint64_t need = 4 + uint64_t{points} * 24;
    if (need > size)
        return "its " + counted(points, "cue point") + " need " +
               number(need) + " bytes, and it holds " + number(size);
    for (uint32_t k = 0; k < points; ++k) {
        const uint32_t sample = in.get_32(4 + size_t{k} * 24 + 20);
        if (sample > frames)
            return "cue point " + number(k) + " (id " +
                   number(in.get_32(4 + size_t{k} * 24)) + ") at sample " +
                   number(sample) + " passes the end of the " +
                   number(frames) + " samples";
    }
    append_32(*out, points);
    for (uint32_t k = 0; k < points; ++k) {
        const size_t at = 4 + size_t{k} * 24;
        append_32(*out, in.get_32(at));     // id
        append_32(*out, in.get_32(at + 4)); // position
        out->insert(out->end(), {'d', 'a', 't', 'a'});
        append_32(*out, 0); // chunk start
        append_32(*out, 0); // block start
        append_32(*out, in.get_32(at + 20));
    }
    return "";
}

// "LIST" of type "adtl": sub-chunks back to back, each of odd size padded
// to an even one. "labl" and "note" hold a cue point id and a text;
// "ltxt" a cue point id, a sample length, a purpose (four characters),
// country, language, dialect and code page (16-bit each), then a text.
// Other sub-chunks are left out; a "LIST" of another type is not kept at
// all (no text: it is no chunk of these kinds).
std::string keep_list(const uint8_t *p, uint32_t size, bool big_endian,
                      int32_t chunk_at, std::vector<uint8_t> *out) {
    const swapper in{p, big_endian};
    out->insert(out->end(), p, p + 4);
    for (uint32_t at = 4; at < size;) {
        const std::string where = " at byte " + number(uint64_t(chunk_at) + 8 + at);
        if (size - at < 8)
            return "a sub-chunk header" + where + " runs past the end of the list";
        const uint32_t sub = read_32_be(p + at);
        const uint32_t length = in.get_32(at + 4);
        const std::string name(reinterpret_cast<const char *>(p + at), 4);
        if (length > size - at - 8)
            return "its \"" + name + "\"" + where + " holds " + number(length) +
                   " bytes, past the end of the list";
        const uint32_t fields = sub == 0x6c747874 ? 20 : 4; // "ltxt"
        const bool kept = sub == 0x6c61626c || sub == 0x6e6f7465 || // labl, note
                          sub == 0x6c747874;
        if (kept && length < fields)
            return "its \"" + name + "\"" + where + " holds " + number(length) +
                   " bytes, too few for its fields (" + number(fields) + ")";
        if (kept) {
            const uint32_t body = at + 8;
            out->insert(out->end(), p + at, p + at + 4);
            append_32(*out, length);
            append_32(*out, in.get_32(body)); // cue point id
            if (fields == 20) {
                append_32(*out, in.get_32(body + 4)); // sample length
                out->insert(out->end(), p + body + 8, p + body + 12);
                for (uint32_t f = 12; f < 20; f += 2)
                    append_16(*out, in.get_16(body + f));
            }
            out->insert(out->end(), p + body + fields, p + body + length);
            if (length & 1) out->push_back(0);
        }
        at += 8 + length + (length & 1);
    }
    return "";
}

} // namespace

// Writes the chunks kept after the samples of a .wem's one "data" chunk
// (frames samples a channel, pcm_size bytes of them), and the RIFF size
// that holds them.
static void write_kept_chunks(FILE *in, bool big_endian,
                              const kept_chunks &keep, uint32_t data_chunks,
                              uint64_t frames, uint32_t pcm_size, FILE *out) {
    uint64_t riff_size = uint64_t{pcm_size} + 36;
    std::vector<uint8_t> payload, written;
    for (const found_chunk &c : keep.found) {
        char id[5];
        write_32_be(c.id, reinterpret_cast<uint8_t *>(id));
        id[4] = '\0';
        const auto warn = [&](const std::string &why) {
            std::string text = "\"";
            text += id;
            text += "\" chunk at byte " + number(uint64_t(c.at)) + ": " + why +
                    "; left out";
            keep.warnings->push_back(std::move(text));
        };
        // Read a piece at a time, the buffer grown by what the file holds:
        // a chunk whose size passes the end of the file (2 GiB, say) takes
        // no more memory than the file.
        payload.clear();
        size_t got = 0;
        if (c.size) {
            seek_or_die(in, c.at + 8, QUILLMERE_HERE);
            while (got < c.size) {
                const size_t piece = std::min(size_t{c.size} - got, size_t{1} << 16);
                payload.resize(got + piece);
                const size_t n = fread(payload.data() + got, 1, piece, in);
                got += n;
                if (n != piece) break;
            }
            if (got != c.size && ferror(in)) fatal_stream(in, "fread");
        }
        // A "LIST" of another type is no chunk of these kinds.
        if (c.id == id_list &&
            (got < 4 || memcmp(payload.data(), "adtl", 4) != 0))
            continue;
        if (got != c.size) {
            warn("its " + number(c.size) + " bytes run past the end of the file");
            continue;
        }
        if (data_chunks != 1) {
            warn(data_chunks == 0
                     ? "the .wem has no \"data\" chunk for it"
                     : "the .wem has " + number(data_chunks) +
                           " \"data\" chunks, and it cannot tell whose "
                           "samples it counts");
            continue;
        }
        written.clear();
        const std::string why =
            c.id == id_smpl ? keep_smpl(payload.data(), c.size, big_endian, frames, &written)
            : c.id == id_cue ? keep_cue(payload.data(), c.size, big_endian, frames, &written)
                             : keep_list(payload.data(), c.size, big_endian, c.at, &written);
        if (!why.empty()) {
            warn(why);
            continue;
        }
        const uint64_t size = written.size(), pad = size & 1;
        if (riff_size + 8 + size + pad > 0xFFFFFFFFu) {
            warn("it would take the WAVE file past 4 GiB");
            continue;
        }
        put_bytes(out, reinterpret_cast<const uint8_t *>(id), 4);
        put_32_le(static_cast<uint32_t>(size), out);
        put_bytes(out, written.data(), static_cast<uint32_t>(size));
        if (pad) put_byte(0, out);
        riff_size += 8 + size + pad;
    }
    if (riff_size != uint64_t{pcm_size} + 36)
        put_32_le_seek(static_cast<uint32_t>(riff_size), 4, out);
}

// ---------------------------------------------------------------------------
// The walk, for IMA ADPCM (the converter's) or for 16-bit PCM: the same
// chunks, checks and headers; only "fmt " is read as the codec's, and a
// "data" payload decoded or copied. With keep (--wav), the loop points,
// markers and labels are found too, and written after the samples.
static void walk(FILE **in_stream, FILE **out_stream, bool pcm,
                 kept_chunks *keep) {
    FILE *const in = *in_stream;
    FILE *const out = *out_stream;
    uint8_t header[12];
    get_bytes_seek(0, in, header, 12);
    bool big_endian = false;
    if (memcmp(header, "RIFX", 4) == 0)
        big_endian = true;
    else if (memcmp(header, "RIFF", 4) != 0)
        fatal_message_at("doesn't start with RIFF or RIFX", QUILLMERE_MAIN(271));
    const byte_order_accessors &order =
        big_endian ? rifx_accessors : riff_accessors;
    const uint32_t riff_size = order.read_32(header + 4);
    if (memcmp(header + 8, "WAVE", 4) != 0)
        fatal_message_at("not WAVE type RIFF", QUILLMERE_MAIN(275));
    // Offsets are signed 32-bit: a container that claims 2 GiB or more
    // cannot be walked.
    if (riff_size > 0x7fffffffu - 8)
        fatal_message_at("RIFF size out of range", QUILLMERE_MAIN(278));

    const int32_t walk_end = static_cast<int32_t>(riff_size + 8);
    int32_t chunk_offset = 12;
    int32_t channels = -1;
    int32_t block_size = -1;
    uint32_t sample_rate = 0;
    // (keep: the "data" chunks, and the samples of the last.)
    uint32_t data_chunks = 0, pcm_size = 0;
    uint64_t frames = 0;

    while (chunk_offset < walk_end) {
        const uint32_t chunk_id = get_32_be_seek(chunk_offset, in);
        const uint32_t chunk_size = order.get_32(in);
        const uint32_t start = static_cast<uint32_t>(chunk_offset) + 8;
        const uint32_t end = start + chunk_size;
        if (end < start || end > static_cast<uint32_t>(walk_end))
            fatal_message_at("chunk size out of range", QUILLMERE_MAIN(292));

        if (chunk_id == id_data) {
            if (channels == -1 || block_size == -1)
                fatal_message_at("data before fmt?", QUILLMERE_MAIN(296));
            if (channels == 0 || block_size == 0)
                fatal_message_at("zero channels or block size",
                                 QUILLMERE_MAIN(298));
            if (pcm) {
                put_wave_header(out, static_cast<uint32_t>(channels),
                                sample_rate, chunk_size);
                copy_pcm(in, big_endian, static_cast<int32_t>(start),
                         chunk_size, static_cast<uint32_t>(block_size), out);
            } else {
                write_wave_header(out, static_cast<uint32_t>(channels),
                                  sample_rate,
                                  static_cast<uint32_t>(block_size),
                                  chunk_size);
                decode_ms_ima(in, big_endian, static_cast<int32_t>(start),
                              chunk_size, static_cast<uint32_t>(channels),
                              static_cast<uint32_t>(block_size), out);
            }
            if (keep) {
                // Samples a channel: whole frames, or whole blocks.
                ++data_chunks;
                const uint32_t size = static_cast<uint32_t>(block_size);
                frames = pcm ? chunk_size / size
                             : uint64_t{chunk_size / size} *
                                   uint32_t(samples_per_block(
                                       size / static_cast<uint32_t>(channels)));
                pcm_size = static_cast<uint32_t>(
                    frames * static_cast<uint32_t>(channels) * 2);
            }
        } else if (chunk_id == id_fmt && pcm) {
            // A PCM "fmt ": 16 bytes, or more with an extension (24 as the
            // authoring tool writes it, 40 in the extensible form).
            uint8_t fmt[64];
            if (chunk_size < 16 || chunk_size > sizeof fmt)
                fatal_message_at("fmt chunk wrong size for PCM",
                                 QUILLMERE_WALK(322));
            get_bytes_seek(chunk_offset + 8, in, fmt, chunk_size);
            if (!wem_is_pcm(fmt, chunk_size, big_endian))
                fatal_message_at("not 16-bit PCM", QUILLMERE_WALK(325));
            const uint16_t frame = big_endian ? read_16_be(fmt + 12)
                                              : read_16_le(fmt + 12);
            sample_rate = order.read_32(fmt + 4);
            channels = big_endian ? read_16_be(fmt + 2) : read_16_le(fmt + 2);
            block_size = frame;
        } else if (chunk_id == id_fmt) {
            if (chunk_size != 24)
                fatal_message_at("fmt chunk wrong size", QUILLMERE_MAIN(305));
            const int32_t at = chunk_offset;
            const uint16_t codec = order.get_16_seek(at + 8, in);
            if (codec != 2)
                fatal_message_at("not codec id 0x2", QUILLMERE_MAIN(308));
            sample_rate = order.get_32_seek(at + 12, in);
            channels = order.get_16_seek(at + 10, in);
            block_size = order.get_16_seek(at + 20, in);
        } else if (keep && (chunk_id == id_smpl || chunk_id == id_cue ||
                            chunk_id == id_list)) {
            keep->found.push_back({chunk_id, chunk_offset, chunk_size});
        }
        chunk_offset = static_cast<int32_t>(end);
    }
    if (keep && !keep->found.empty())
        write_kept_chunks(in, big_endian, *keep, data_chunks, frames, pcm_size,
                          out);

    // Each stream is forgotten as it is closed, whatever the close says.
    const int out_closed = fclose(out);
    *out_stream = nullptr;
    if (out_closed != 0) fatal_stream_at(nullptr, "fclose", QUILLMERE_MAIN(316));
    const int in_closed = fclose(in);
    *in_stream = nullptr;
    if (in_closed != 0) fatal_stream_at(nullptr, "fclose", QUILLMERE_MAIN(317));
}

void convert_wem(FILE **in, FILE **out) { walk(in, out, false, nullptr); }

void convert_pcm_wem(FILE **in, FILE **out) { walk(in, out, true, nullptr); }

void convert_keeping_loops(FILE **in, FILE **out, bool pcm,
                           std::vector<std::string> *warnings) {
    kept_chunks keep{{}, warnings};
    walk(in, out, pcm, &keep);
}

// The GUID of the PCM sub-format: 00000001-0000-0010-8000-00aa00389b71, as
// stored (its first three fields in the file's byte order).
bool wem_is_pcm(const uint8_t *fmt, uint32_t fmt_size, bool big_endian) {
    if (fmt_size < 16) return false;
    const auto get_16 = [&](uint32_t at) {
        return big_endian ? read_16_be(fmt + at) : read_16_le(fmt + at);
    };
    const auto get_32 = [&](uint32_t at) {
        return big_endian ? read_32_be(fmt + at) : read_32_le(fmt + at);
    };
    const uint16_t tag = get_16(0), channels = get_16(2), align = get_16(12);
    const uint32_t rate = get_32(4), byte_rate = get_32(8);
    if (tag != 0x0001 && tag != 0xFFFE) return false;
    if (get_16(14) != 16 || channels == 0 || align != channels * 2u ||
        uint64_t{byte_rate} != uint64_t{rate} * align)
        return false;
    if (tag == 0xFFFE && fmt_size >= 40) {
        // The extensible form: the sub-format ends its 22-byte extension.
        static constexpr uint8_t guid_tail[8] = {0x80, 0x00, 0x00, 0xaa,
                                                 0x00, 0x38, 0x9b, 0x71};
        if (get_32(24) != 1 || get_16(28) != 0 || get_16(30) != 0x0010 ||
            memcmp(fmt + 32, guid_tail, 8) != 0)
            return false;
    }
    return true;
}

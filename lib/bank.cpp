// bank: a SoundBank's index. A bank is a run of sections from its first
// byte to its last, each an 8-byte header (a four-letter tag, the payload's
// size) and its payload, with nothing between them:
//
//   BKHD  first: the bank version (32-bit) and the bank id, then more that
//         depends on the version
//   DIDX  the media index: 12 bytes a medium (id, offset from the start of
//         the DATA payload, size)
//   DATA  after DIDX: the media themselves, each a whole .wem
//
// Every other section is skipped by its size. The bank's byte order is the
// one in which its version is a small number.
#include <cstring>

#include "index.hpp"

// Every known bank version is below this, read in the bank's own order;
// read the other way round it is huge.
static constexpr uint32_t most_version = 0x1000;

void read_bank(FILE *in, uint64_t offset, uint64_t size, int32_t bank,
               const char *what, unpack_index *index) {
    uint8_t head[16];
    if (size < sizeof head)
        fault("%sBKHD: the bank is %llu bytes, too short for its header "
              "(16)",
              what, static_cast<unsigned long long>(size));
    read_at(in, offset, head, sizeof head);
    if (memcmp(head, "BKHD", 4) != 0)
        fault("%sdoesn't start with BKHD", what);
    const uint32_t version_le = read_32_le(head + 8);
    const uint32_t version_be = read_32_be(head + 8);
    bool big_endian;
    if (version_le != 0 && version_le < most_version)
        big_endian = false;
    else if (version_be != 0 && version_be < most_version)
        big_endian = true;
    else
        fault("%sBKHD: bank version 0x%08x is not a known version in "
              "either byte order",
              what, version_le);
    const uint32_t version = big_endian ? version_be : version_le;

    // The walk: DIDX and DATA found, each at most once, DIDX first.
    uint64_t didx_at = 0, data_at = 0;
    uint32_t didx_size = 0, data_size = 0;
    bool has_didx = false, has_data = false;
    for (uint64_t at = 0; at < size;) {
        uint8_t header[8];
        if (size - at < 8)
            fault("%ssection header at byte %llu runs past the end of the "
                  "bank (%llu bytes)",
                  what, static_cast<unsigned long long>(at),
                  static_cast<unsigned long long>(size));
        if (at == 0)
            memcpy(header, head, 8);
        else
            read_at(in, offset + at, header, 8);
        const uint32_t payload = read_32(header + 4, big_endian);
        char tag[5];
        for (int i = 0; i < 4; ++i)
            tag[i] = header[i] >= 0x20 && header[i] < 0x7f
                         ? static_cast<char>(header[i])
                         : '?';
        tag[4] = '\0';
        if (payload > size - at - 8)
            fault("%s%s section at byte %llu: its %u bytes run past the "
                  "end of the bank (%llu bytes)",
                  what, tag, static_cast<unsigned long long>(at), payload,
                  static_cast<unsigned long long>(size));
        if (at == 0 && payload < 8)
            fault("%sBKHD section: %u bytes, too short for the bank version "
                  "and id (8)",
                  what, payload);
        if (memcmp(header, "DIDX", 4) == 0) {
            if (has_didx)
                fault("%stwo DIDX sections, at bytes %llu and %llu", what,
                      static_cast<unsigned long long>(didx_at - 8),
                      static_cast<unsigned long long>(at));
            if (has_data)
                fault("%sDATA section at byte %llu comes before DIDX at "
                      "byte %llu",
                      what, static_cast<unsigned long long>(data_at - 8),
                      static_cast<unsigned long long>(at));
            if (payload % 12 != 0)
                fault("%sDIDX section: %u bytes, not a multiple of 12 (the "
                      "size of an entry)",
                      what, payload);
            has_didx = true;
            didx_at = at + 8;
            didx_size = payload;
        } else if (memcmp(header, "DATA", 4) == 0) {
            if (has_data)
                fault("%stwo DATA sections, at bytes %llu and %llu", what,
                      static_cast<unsigned long long>(data_at - 8),
                      static_cast<unsigned long long>(at));
            has_data = true;
            data_at = at + 8;
            data_size = payload;
        }
        at += 8 + uint64_t{payload};
    }
    if (has_didx && !has_data) fault("%sDIDX without a DATA section", what);
    if (has_data && !has_didx)
        fault("%sDATA section without DIDX: its media cannot be located",
              what);
    if (!has_didx) return; // no embedded media: nothing to unpack

    // The media index, read whole: 12 bytes an entry.
    std::vector<uint8_t> didx(didx_size);
    if (didx_size) read_at(in, offset + didx_at, didx.data(), didx_size);
    const int32_t language =
        bank < 0 ? -1 : index->members[size_t(bank)].language;
    std::vector<uint32_t> media;
    for (uint32_t e = 0; e < didx_size / 12; ++e) {
        const uint8_t *entry = didx.data() + 12 * size_t{e};
        const uint32_t id = read_32(entry, big_endian);
        const uint32_t from = read_32(entry + 4, big_endian);
        const uint32_t bytes = read_32(entry + 8, big_endian);
        if (uint64_t{from} + bytes > data_size)
            fault("%sDIDX entry %u (media %u): bytes %u to %llu lie past the "
                  "end of the DATA payload (%u bytes; bank version %u)",
                  what, e, id, from,
                  static_cast<unsigned long long>(uint64_t{from} + bytes),
                  data_size, version);
        member m = {id,   offset + data_at + from, bytes, member_media, e,
                    language, bank, -1, false, false};
        if (bytes < 8)
            fault("%sDIDX entry %u (media %u): %u bytes, too short for a "
                  ".wem (bank version %u)",
                  what, e, id, bytes, version);
        uint8_t head[head_bytes];
        const uint32_t got = read_head(in, m, head);
        const bool rifx = memcmp(head, "RIFX", 4) == 0;
        if (!rifx && memcmp(head, "RIFF", 4) != 0)
            fault("%sDIDX entry %u (media %u): doesn't start with RIFF or "
                  "RIFX (bank version %u)",
                  what, e, id, version);
        // A RIFF size past the entry's end is a prefetch copy: the first
        // bytes of a streamed sound, header and all, kept in the bank under
        // the sound's own id so that it starts at once.
        m.prefetch = uint64_t{read_32(head + 4, rifx)} + 8 > bytes;
        m.codec = codec_of(in, m, head, got);
        media.push_back(static_cast<uint32_t>(index->members.size()));
        index->members.push_back(m);
    }
    check_overlaps(*index, media);
}

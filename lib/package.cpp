// package: a file package's index. After the 8-byte tag and header size
// come the version (1), the sizes of three or four tables, then the tables
// themselves, back to back:
//
//   language map      a count, then (name offset, language id) pairs, then
//                     the names, each ending with a NUL: UTF-16LE or 8-bit
//   bank table        a count, then entries of 20 bytes (24 with 64-bit
//   stream table      ids): id, block size, file size, start block,
//   externals table   language id; the externals' ids are always 64-bit,
//                     and the externals table is in later packages only
//
// A file's bytes start at start block times block size. The byte order is
// the one in which the version reads 1.
#include <cstring>

#include "index.hpp"

namespace {

struct table {
    const char *name; // as the diagnostics name it
    member_kind kind;
    const uint8_t *bytes;
    uint32_t size;
};

// The language map: each entry's name, then its safe folder.
void read_languages(const uint8_t *map, uint32_t size, bool big_endian,
                    unpack_index *index) {
    if (size < 4)
        fault("language map: %u bytes, too short for its count", size);
    const uint32_t count = read_32(map, big_endian);
    if (uint64_t{count} * 8 + 4 > size)
        fault("language map: %u entries of 8 bytes need %llu bytes, the map "
              "has %u",
              count, static_cast<unsigned long long>(uint64_t{count} * 8 + 4),
              size);
    for (uint32_t e = 0; e < count; ++e) {
        const uint8_t *entry = map + 4 + 8 * size_t{e};
        const uint32_t at = read_32(entry, big_endian);
        const uint32_t id = read_32(entry + 4, big_endian);
        if (at >= size)
            fault("language map entry %u (language id %u): its name at byte "
                  "%u lies outside the map (%u bytes)",
                  e, id, at, size);
        // UTF-16LE when the second byte is 0 after a first that is not (as
        // for every ASCII name in UTF-16); else 8-bit text.
        std::vector<uint32_t> name;
        const bool utf16 = size - at >= 2 && map[at] != 0 && map[at + 1] == 0;
        uint32_t p = at;
        for (;; p += utf16 ? 2 : 1) {
            if (p >= size || (utf16 && size - p < 2))
                fault("language map entry %u (language id %u): its name at "
                      "byte %u has no NUL inside the map (%u bytes)",
                      e, id, at, size);
            const uint32_t c = utf16 ? read_16_le(map + p) : map[p];
            if (c == 0) break;
            name.push_back(c);
        }
        std::string folder = safe_folder(name, id);
        for (const language &l : index->languages)
            if (l.id == id && l.folder != folder)
                fault("language map entry %u: language id %u has two names, "
                      "'%s' and '%s'",
                      e, id, l.folder.c_str(), folder.c_str());
        index->languages.push_back({id, std::move(folder)});
    }
}

int32_t language_of(const unpack_index &index, uint32_t id) {
    for (size_t i = 0; i < index.languages.size(); ++i)
        if (index.languages[i].id == id) return static_cast<int32_t>(i);
    return -1;
}

// A table's entries, each checked to lie between the end of the tables and
// the end of the package, and to name a language of the map.
void read_table(const table &t, bool big_endian, uint64_t tables_end,
                uint64_t package_size, unpack_index *index) {
    if (t.size < 4)
        fault("%s: %u bytes, too short for its count", t.name, t.size);
    const uint32_t count = read_32(t.bytes, big_endian);
    const uint32_t entries = t.size - 4;
    if (count == 0 && entries != 0)
        fault("%s: %u bytes for 0 entries (4 expected)", t.name, t.size);
    if (count == 0) return;
    const uint32_t entry_size = entries / count;
    if (entries % count != 0 || (entry_size != 20 && entry_size != 24))
        fault("%s: %u bytes are not 4 + %u entries of 20 or 24 bytes", t.name,
              t.size, count);
    if (t.kind == member_external && entry_size != 24)
        fault("%s: entries of %u bytes, 24 expected (externals have 64-bit "
              "ids)",
              t.name, entry_size);
    for (uint32_t e = 0; e < count; ++e) {
        const uint8_t *entry = t.bytes + 4 + size_t{entry_size} * e;
        const uint64_t id = entry_size == 24 ? read_64(entry, big_endian)
                                             : read_32(entry, big_endian);
        const uint8_t *fields = entry + entry_size - 16;
        const uint32_t block_size = read_32(fields, big_endian);
        const uint32_t size = read_32(fields + 4, big_endian);
        const uint32_t start_block = read_32(fields + 8, big_endian);
        const uint32_t language_id = read_32(fields + 12, big_endian);
        const unsigned long long shown_id = id;
        const int32_t language = language_of(*index, language_id);
        if (language < 0)
            fault("%s entry %u (id %llu): language id %u is not in the "
                  "language map",
                  t.name, e, shown_id, language_id);
        // Both factors are 32-bit: the product and the end fit in 64 bits.
        const uint64_t start = uint64_t{start_block} * block_size;
        const uint64_t end = start + size;
        if (start < tables_end)
            fault("%s entry %u (id %llu): starts at byte %llu, inside the "
                  "header and tables (which end at byte %llu)",
                  t.name, e, shown_id, static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(tables_end));
        if (end > package_size)
            fault("%s entry %u (id %llu): bytes %llu to %llu lie past the end "
                  "of the package (%llu bytes)",
                  t.name, e, shown_id, static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(end),
                  static_cast<unsigned long long>(package_size));
        index->members.push_back(
            {id, start, size, t.kind, e, language, -1, -1, false, false});
    }
}

// The first bytes of each file: a bank starts with BKHD, a streamed file
// with RIFF or RIFX; externals may hold anything. The codec of each .wem.
void check_head(FILE *in, const unpack_index &index, member *m) {
    uint8_t head[head_bytes];
    const uint32_t got = read_head(in, *m, head);
    if (m->kind == member_bank || m->kind == member_stream) {
        const char *what = m->kind == member_bank ? "BKHD" : "RIFF or RIFX";
        if (got < 4)
            fault("%s: %u bytes, too short to start with %s",
                  member_name(index, *m).c_str(), m->size, what);
        const bool fits = m->kind == member_bank
                              ? memcmp(head, "BKHD", 4) == 0
                              : memcmp(head, "RIFF", 4) == 0 ||
                                    memcmp(head, "RIFX", 4) == 0;
        if (!fits)
            fault("%s: doesn't start with %s", member_name(index, *m).c_str(),
                  what);
    }
    if (m->kind != member_bank) m->codec = codec_of(in, *m, head, got);
}

} // namespace

void read_package(FILE *in, uint64_t input_size, unpack_index *index) {
    // The fixed header: tag, header size, version and the table sizes (the
    // fourth only in packages with an externals table).
    uint8_t head[28] = {};
    if (input_size < 24)
        fault("header: the package is %llu bytes, too short for its header "
              "(24)",
              static_cast<unsigned long long>(input_size));
    read_at(in, 0, head, input_size < 28 ? 24 : 28);
    if (read_32_le(head + 8) == 1)
        index->big_endian = false;
    else if (read_32_be(head + 8) == 1)
        index->big_endian = true;
    else
        fault("header: version 0x%08x is not 1 in either byte order",
              read_32_le(head + 8));
    const bool be = index->big_endian;
    const uint32_t header_size = read_32(head + 4, be);
    const uint64_t tables_end = uint64_t{header_size} + 8;
    if (tables_end > input_size)
        fault("header: header size %u ends the tables at byte %llu, past the "
              "end of the package (%llu bytes)",
              header_size, static_cast<unsigned long long>(tables_end),
              static_cast<unsigned long long>(input_size));
    uint32_t sizes[4];
    for (int i = 0; i < 4; ++i)
        sizes[i] = read_32(head + 12 + 4 * i, be);
    const uint64_t three = uint64_t{sizes[0]} + sizes[1] + sizes[2];
    const uint64_t four = three + sizes[3];
    int tables;
    if (input_size >= 28 && 28 + four == tables_end)
        tables = 4;
    else if (24 + three == tables_end)
        tables = 3;
    else
        fault("header: header size %u fits neither three tables (16 + %llu "
              "bytes) nor four (20 + %llu bytes)",
              header_size, static_cast<unsigned long long>(three),
              static_cast<unsigned long long>(four));

    // The tables, read whole.
    const uint64_t tables_start = tables == 4 ? 28 : 24;
    std::vector<uint8_t> bytes(size_t(tables_end - tables_start));
    if (!bytes.empty())
        read_at(in, tables_start, bytes.data(),
                static_cast<uint32_t>(bytes.size()));
    const uint8_t *at = bytes.data();
    read_languages(at, sizes[0], be, index);
    at += sizes[0];
    const table list[3] = {
        {"bank table", member_bank, at, sizes[1]},
        {"stream table", member_stream, at + sizes[1], sizes[2]},
        {"externals table", member_external, at + sizes[1] + sizes[2],
         sizes[3]},
    };
    for (int t = 0; t < tables - 1; ++t)
        read_table(list[t], be, tables_end, input_size, index);

    // No two files share bytes; then each file's first bytes, and each
    // bank's own index (its media appended after the package's files).
    std::vector<uint32_t> files(index->members.size());
    for (uint32_t i = 0; i < files.size(); ++i)
        files[i] = i;
    check_overlaps(*index, files);
    for (uint32_t i : files)
        check_head(in, *index, &index->members[i]);
    for (uint32_t i : files) {
        const member m = index->members[i]; // (a copy: read_bank appends)
        if (m.kind != member_bank) continue;
        const std::string what = member_name(*index, m) + ": ";
        read_bank(in, m.offset, m.size, static_cast<int32_t>(i), what.c_str(),
                  index);
    }
}

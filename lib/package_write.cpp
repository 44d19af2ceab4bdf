// package_write: a package rebuilt around its new files. The header,
// language map and tables keep their sizes and order; only an entry's file
// size and start block change. Files keep the order of their old start
// offsets: those before the first one that changes keep their places and
// the bytes between them; from there on each starts at the next multiple of
// its entry's block size after the one before, with zero bytes between.
// Entries that shared their bytes share them still. The bytes after the
// last old file, if any, follow the last new one. A bank inside the package
// is rebuilt first (bank_write.cpp), then placed like any other file.
#include <algorithm>
#include <cstring>

#include "repack.hpp"


// Whether the bytes of in from from to to are all zero (a few, between
// two files).
static bool old_zeros(FILE *in, uint64_t from, uint64_t to) {
    uint8_t bytes[4096];
    for (uint64_t at = from; at < to;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(to - at, sizeof bytes));
        read_at(in, at, bytes, n);
        for (uint32_t k = 0; k < n; ++k)
            if (bytes[k]) return false;
        at += n;
    }
    return true;
}

void lay_out_package(FILE *in, const unpack_index &index,
                     const member_bytes &with,
                     const std::vector<const bank_layout *> &banks,
                     uint64_t package_size, package_layout *layout) {
    package_layout &l = *layout;
    l = package_layout{};
    l.package_size = package_size;
    const bool be = index.big_endian;
    // The header as the reader checked it: tag, header size, version, the
    // table sizes (three or four), then the tables.
    uint8_t head[28] = {};
    read_at(in, 0, head, package_size < 28 ? 24 : 28);
    l.tables_end = uint64_t{read_32(head + 4, be)} + 8;
    uint32_t sizes[4];
    for (int i = 0; i < 4; ++i) sizes[i] = read_32(head + 12 + 4 * i, be);
    const uint64_t four = uint64_t{sizes[0]} + sizes[1] + sizes[2] + sizes[3];
    const uint64_t tables_start =
        package_size >= 28 && 28 + four == l.tables_end ? 28 : 24;
    l.header.resize(size_t(l.tables_end));
    read_at(in, 0, l.header.data(), uint32_t(l.tables_end));
    // Where each table's entries begin, and how long they are.
    uint64_t table_at[3];
    table_at[0] = tables_start + sizes[0];
    table_at[1] = table_at[0] + sizes[1];
    table_at[2] = table_at[1] + sizes[2];
    const auto entry_fields = [&](const member &m) {
        const int t = m.kind == member_bank ? 0 : m.kind == member_stream ? 1 : 2;
        const uint8_t *table = l.header.data() + table_at[t];
        const uint32_t count = read_32(table, be);
        const uint64_t entry_size = (sizes[t + 1] - 4) / count;
        // block size, file size, start block, language: its last 16 bytes
        return size_t(table_at[t] + 4 + entry_size * m.entry + entry_size - 16);
    };

    // The package's own files (not its banks' media), by old offset.
    std::vector<uint32_t> files;
    for (uint32_t i = 0; i < index.members.size(); ++i)
        if (index.members[i].kind != member_media) files.push_back(i);
    std::stable_sort(files.begin(), files.end(), [&](uint32_t a, uint32_t b) {
        return index.members[a].offset < index.members[b].offset;
    });
    const auto changes = [&](uint32_t i) {
        return with[i] || (banks[i] && banks[i]->changed);
    };
    uint64_t first = UINT64_MAX;
    l.old_end = l.tables_end;
    for (uint32_t i : files) {
        const member &m = index.members[i];
        if (changes(i) && m.offset < first) first = m.offset;
        if (m.offset + m.size > l.old_end) l.old_end = m.offset + m.size;
    }
    l.changed = first != UINT64_MAX;
    l.new_size = package_size;
    if (!l.changed) return;
    l.keep_to = first;

    uint64_t at = first;
    // Entries over the same old bytes, with the same replacement, share
    // their new place: the last placed.
    const member *last = nullptr;
    const new_member *last_bytes = nullptr;
    const bank_layout *last_bank = nullptr;
    uint64_t last_at = 0, last_size = 0;
    for (uint32_t i : files) {
        const member &m = index.members[i];
        if (m.offset < first) continue;
        const size_t fields = entry_fields(m);
        const uint32_t block_size = read_32(l.header.data() + fields, be);
        const new_member *bytes = with[i];
        const bank_layout *bank = banks[i] && banks[i]->changed ? banks[i] : nullptr;
        uint64_t new_at, new_size;
        if (last && m.offset == last->offset && m.size == last->size &&
            bytes == last_bytes && bank == last_bank) {
            new_at = last_at;
            new_size = last_size;
        } else {
            new_size = bytes ? bytes->size : bank ? bank->new_size : m.size;
            new_at = (at + block_size - 1) / block_size * block_size;
            // A file kept as it was, as far from the one kept before it as it
            // was, with zero bytes between them: the two go in one copy, the
            // bytes between included.
            package_layout::file *before = l.files.empty() ? nullptr : &l.files.back();
            if (before && !bytes && !bank && !before->now && !before->bank &&
                new_at - before->at == m.offset - before->old_at &&
                old_zeros(in, before->old_at + before->size, m.offset))
                before->size = new_at + new_size - before->at;
            else
                l.files.push_back({new_at, m.offset, new_size, bytes, bank});
            at = new_at + new_size;
        }
        if (new_size > 0xFFFFFFFFu)
            fault("%s: its new file is %llu bytes, more than the package's "
                  "32-bit size can say",
                  member_name(index, m).c_str(),
                  static_cast<unsigned long long>(new_size));
        if (new_at / block_size > 0xFFFFFFFFu)
            fault("%s: its new place, byte %llu, is past the last start block "
                  "that the package can say with blocks of %u bytes",
                  member_name(index, m).c_str(),
                  static_cast<unsigned long long>(new_at), block_size);
        write_32(uint32_t(new_size), l.header.data() + fields + 4, be);
        write_32(uint32_t(new_at / block_size), l.header.data() + fields + 8,
                     be);
        last = &m;
        last_bytes = bytes;
        last_bank = bank;
        last_at = new_at;
        last_size = new_size;
    }
    l.new_size = at + (package_size - l.old_end);
}

void package_pieces(const package_layout &l, std::vector<file_piece> *pieces) {
    const auto old = [&](uint64_t from, uint64_t size, uint64_t to) {
        if (size) pieces->push_back({to, size, from, nullptr});
    };
    if (!l.changed) {
        old(0, l.package_size, 0);
        return;
    }
    pieces->push_back({0, l.header.size(), 0, l.header.data()});
    old(l.tables_end, l.keep_to - l.tables_end, l.tables_end);
    uint64_t at = l.keep_to;
    for (const package_layout::file &f : l.files) {
        if (f.at > at) pieces->push_back({at, f.at - at, 0, zeros});
        if (f.now)
            member_pieces(*f.now, f.at, pieces);
        else if (f.bank)
            bank_pieces(*f.bank, f.at, pieces);
        else
            old(f.old_at, f.size, f.at);
        at = f.at + f.size;
    }
    old(l.old_end, l.package_size - l.old_end, at);
}

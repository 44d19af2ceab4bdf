// bank_write: a bank rebuilt around its new media. Only DIDX and DATA
// change; every other section is written back byte for byte, in its place
// and order. DIDX keeps its entries in their order, each with its medium's
// new offset and size. In DATA the media keep their order: those before the
// first one replaced keep their places and the bytes between them; from
// there on each starts at the alignment the old media keep (the largest
// power of two, at most 16, that divides every old offset), with zero bytes
// between, and the payload ends with the last medium, so that no stale tail
// of a longer medium is left. Entries that shared their bytes share them
// still.
#include <algorithm>
#include <cstring>

#include "repack.hpp"

void lay_out_bank(FILE *in, const unpack_index &index, int32_t bank,
                  uint64_t offset, uint64_t size, const member_bytes &with,
                  bank_layout *layout) {
    bank_layout &l = *layout;
    l = bank_layout{};
    l.offset = offset;
    l.size = size;
    l.new_size = size;
    // The byte order and the two sections, found as the reader found them
    // (the bank has passed its checks).
    uint8_t head[16];
    read_at(in, offset, head, sizeof head);
    const uint32_t version_le = read_32_le(head + 8);
    l.big_endian = !(version_le != 0 && version_le < 0x1000);
    bool has_didx = false;
    for (uint64_t at = 0; at < size;) {
        uint8_t header[8];
        read_at(in, offset + at, header, 8);
        const uint32_t payload = read_32(header + 4, l.big_endian);
        if (memcmp(header, "DIDX", 4) == 0) {
            l.didx_at = at + 8;
            l.didx_size = payload;
            has_didx = true;
        } else if (memcmp(header, "DATA", 4) == 0) {
            l.data_at = at + 8;
            l.old_data_size = payload;
        }
        at += 8 + uint64_t{payload};
    }
    if (!has_didx) return;

    // The bank's media, by DIDX entry.
    const uint32_t entries = l.didx_size / 12;
    std::vector<uint8_t> didx(l.didx_size);
    if (l.didx_size) read_at(in, offset + l.didx_at, didx.data(), l.didx_size);
    std::vector<const new_member *> new_bytes(entries, nullptr);
    for (size_t i = 0; i < index.members.size(); ++i) {
        const member &m = index.members[i];
        if (m.kind == member_media && m.bank == bank && with[i]) {
            new_bytes[m.entry] = with[i];
            l.changed = true;
        }
    }
    l.entry_from.resize(entries);
    l.entry_size.resize(entries);
    uint32_t alignment = 16;
    for (uint32_t e = 0; e < entries; ++e) {
        l.entry_from[e] = read_32(didx.data() + 12 * size_t{e} + 4, l.big_endian);
        l.entry_size[e] = read_32(didx.data() + 12 * size_t{e} + 8, l.big_endian);
        while (l.entry_from[e] % alignment != 0) alignment /= 2;
    }
    if (!l.changed) return;

    // The media in the order of their old offsets; the first replaced one
    // is where the new layout begins.
    std::vector<uint32_t> order(entries);
    for (uint32_t e = 0; e < entries; ++e) order[e] = e;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return l.entry_from[a] < l.entry_from[b];
    });
    uint32_t first = UINT32_MAX;
    for (uint32_t e = 0; e < entries; ++e)
        if (new_bytes[e] && l.entry_from[e] < first) first = l.entry_from[e];
    l.keep = first;
    uint64_t at = first;
    // Entries over the same old bytes, with the same replacement, share
    // their new place: the last placed, by its old offset and size.
    uint32_t last_from = UINT32_MAX, last_size = 0, last_new_from = 0,
             last_new_size = 0;
    const new_member *last_bytes = nullptr;
    for (uint32_t e : order) {
        const uint32_t from = l.entry_from[e], old_size = l.entry_size[e];
        if (from < first) continue; // kept where it is
        if (from == last_from && old_size == last_size &&
            new_bytes[e] == last_bytes) {
            l.entry_from[e] = last_new_from;
            l.entry_size[e] = last_new_size;
            continue;
        }
        at = (at + alignment - 1) / alignment * alignment;
        const uint64_t new_size =
            new_bytes[e] ? new_bytes[e]->size : uint64_t{old_size};
        if (at + new_size > 0xFFFFFFFFu)
            fault("the bank's new DATA section would hold %llu bytes or more, "
                  "past what its 32-bit size can say",
                  static_cast<unsigned long long>(at + new_size));
        l.media.push_back({uint32_t(at), from, uint32_t(new_size), new_bytes[e]});
        last_from = from;
        last_size = old_size;
        last_bytes = new_bytes[e];
        last_new_from = l.entry_from[e] = uint32_t(at);
        last_new_size = l.entry_size[e] = uint32_t(new_size);
        at += new_size;
    }
    l.data_size = uint32_t(at);
    l.new_size = size - l.old_data_size + l.data_size;
    // The new DIDX payload and DATA size field, written from memory.
    l.didx = std::move(didx);
    for (size_t e = 0; e < entries; ++e) {
        write_32(l.entry_from[e], l.didx.data() + 12 * e + 4, l.big_endian);
        write_32(l.entry_size[e], l.didx.data() + 12 * e + 8, l.big_endian);
    }
    write_32(l.data_size, l.data_size_field, l.big_endian);
}

void member_pieces(const new_member &now, uint64_t at,
                   std::vector<file_piece> *pieces) {
    if (now.bytes)
        pieces->push_back({at, now.size, 0, now.bytes});
    else if (now.size)
        pieces->push_back({at, now.size, 0, nullptr, now.file});
}

void bank_pieces(const bank_layout &l, uint64_t at,
                 std::vector<file_piece> *pieces) {
    const auto old = [&](uint64_t from, uint64_t size, uint64_t to) {
        if (size) pieces->push_back({to, size, l.offset + from, nullptr});
    };
    if (!l.changed) {
        old(0, l.size, at);
        return;
    }
    // Up to DIDX's payload, as it was; DIDX with the new offsets and sizes;
    // the sections between it and DATA as they were; DATA's new size, the
    // bytes it keeps, the media; and the sections after DATA as they were.
    old(0, l.didx_at, at);
    if (l.didx_size) pieces->push_back({at + l.didx_at, l.didx_size, 0, l.didx.data()});
    const uint64_t between = l.didx_at + l.didx_size;
    old(between, l.data_at - 4 - between, at + between);
    pieces->push_back({at + l.data_at - 4, 4, 0, l.data_size_field});
    old(l.data_at, l.keep, at + l.data_at);
    uint64_t to = l.keep;
    for (const bank_layout::medium &m : l.media) {
        if (m.from > to) pieces->push_back({at + l.data_at + to, m.from - to, 0, zeros});
        if (m.now)
            member_pieces(*m.now, at + l.data_at + m.from, pieces);
        else
            old(l.data_at + m.old_from, m.size, at + l.data_at + m.from);
        to = uint64_t{m.from} + m.size;
    }
    const uint64_t after = l.data_at + l.old_data_size;
    old(after, l.size - after, at + l.data_at + l.data_size);
}

// members: the checks over an input's whole list of members (no two share
// bytes; the same path twice only for the same bytes), the codec of each
// .wem, and the reading and naming that the index readers share.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <set>

#include "names.hpp"

// The place that fault gave, for the fault_format that follows it.
static thread_local const char *fault_file, *fault_func;
static thread_local int fault_line;

void fault_place(const char *file, int line, const char *func) {
    fault_file = file;
    fault_line = line;
    fault_func = func;
}

void fault_format(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fatal_message_at(message, fault_file, fault_line, fault_func);
}

void read_at(FILE *in, uint64_t offset, uint8_t *buffer, uint32_t len) {
    get_bytes_at(static_cast<int64_t>(offset), in, buffer, len);
}

uint32_t read_head(FILE *in, const member &m, uint8_t head[head_bytes]) {
    const uint32_t got = m.size < head_bytes ? m.size : head_bytes;
    if (got) read_at(in, m.offset, head, got);
    return got;
}

uint32_t read_32(const uint8_t *bytes, bool big_endian) {
    return big_endian ? read_32_be(bytes) : read_32_le(bytes);
}

uint64_t read_64(const uint8_t *bytes, bool big_endian) {
    return big_endian ? read_64_be(bytes)
                      : uint64_t{read_32_le(bytes + 4)} << 32 |
                            read_32_le(bytes);
}

std::string member_name(const unpack_index &index, const member &m) {
    static const char *const tables[] = {"bank table", "stream table",
                                         "externals table"};
    char text[160];
    if (m.kind == member_media) {
        snprintf(text, sizeof text, "DIDX entry %u (media %llu)", m.entry,
                 static_cast<unsigned long long>(m.id));
        if (m.bank < 0) return text;
        return member_name(index, index.members[size_t(m.bank)]) + ": " + text;
    }
    snprintf(text, sizeof text, "%s entry %u (id %llu)", tables[m.kind],
             m.entry, static_cast<unsigned long long>(m.id));
    return text;
}

void check_overlaps(const unpack_index &index,
                    std::vector<uint32_t> members) {
    const auto &all = index.members;
    std::stable_sort(members.begin(), members.end(),
                     [&](uint32_t a, uint32_t b) {
                         return all[a].offset < all[b].offset;
                     });
    // The member that reaches furthest among those that start before.
    const member *reach = nullptr;
    for (uint32_t i : members) {
        const member &m = all[i];
        if (m.size == 0) continue; // holds no byte
        if (reach && m.offset < reach->offset + reach->size) {
            const bool same_entry = m.offset == reach->offset &&
                                    m.size == reach->size && m.id == reach->id;
            if (!same_entry)
                fault("%s: bytes %llu to %llu overlap %s (bytes %llu to %llu)",
                      member_name(index, m).c_str(),
                      static_cast<unsigned long long>(m.offset),
                      static_cast<unsigned long long>(m.offset + m.size),
                      member_name(index, *reach).c_str(),
                      static_cast<unsigned long long>(reach->offset),
                      static_cast<unsigned long long>(reach->offset +
                                                      reach->size));
        }
        if (!reach || m.offset + m.size > reach->offset + reach->size)
            reach = &m;
    }
}

int32_t codec_of(FILE *in, const member &m, const uint8_t *head,
                 uint32_t got, fmt_place *place) {
    if (got < 12) return -1;
    const bool rifx = memcmp(head, "RIFX", 4) == 0;
    if ((!rifx && memcmp(head, "RIFF", 4) != 0) ||
        memcmp(head + 8, "WAVE", 4) != 0)
        return -1;
    const uint64_t riff_end = uint64_t{read_32(head + 4, rifx)} + 8;
    const uint64_t end = riff_end < m.size ? riff_end : m.size;
    for (uint64_t at = 12; at + 8 <= end;) {
        uint8_t chunk[10];
        const uint32_t want = at + 10 <= end ? 10 : 8;
        if (at + want <= got)
            memcpy(chunk, head + at, want);
        else
            read_at(in, m.offset + at, chunk, want);
        const uint32_t size = read_32(chunk + 4, rifx);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (place) {
                // The payload as far as the member holds it.
                const uint64_t left = m.size - (at + 8);
                *place = {at + 8, size < left ? size : uint32_t(left), rifx};
            }
            return size >= 2 && want == 10
                       ? (rifx ? read_16_be(chunk + 8) : read_16_le(chunk + 8))
                       : -1;
        }
        at += 8 + uint64_t{size};
    }
    return -1;
}

namespace {

// Whether two members hold the same bytes.
bool same_bytes(FILE *in, const member &a, const member &b) {
    if (a.size != b.size) return false;
    if (a.offset == b.offset) return true;
    std::vector<uint8_t> x(64 << 10), y(64 << 10);
    for (uint32_t done = 0; done < a.size;) {
        const uint32_t left = a.size - done;
        const uint32_t piece = left < x.size() ? left : uint32_t(x.size());
        read_at(in, a.offset + done, x.data(), piece);
        read_at(in, b.offset + done, y.data(), piece);
        if (memcmp(x.data(), y.data(), piece) != 0) return false;
        done += piece;
    }
    return true;
}

// A name as systems whose names ignore letter case see it (Windows,
// macOS): a folder's letters are all ASCII.
std::string folded(std::string name) {
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// The " (<id>)" that a named member takes after its name.
void add_suffix(unpack_index *index, uint32_t i) {
    member_label &label = index->labels[i];
    label.suffixed = true;
    cut_for_suffix(&label.stem,
                   std::to_string(index->members[i].id).size() + 3);
}

} // namespace

void finish_index(FILE *in, unpack_index *index) {
    auto &all = index->members;
    const bool named = index->labels.size() == all.size();
    const auto is_named = [&](uint32_t i) {
        return named && !index->labels[i].stem.empty();
    };
    // Members whose paths are the same, letter case aside, each group in
    // file order. A group of other bytes is a fault, unless its named
    // members can tell it apart: each takes " (<id>)", and the paths are
    // looked at again. A named member's path that another's needs as a
    // folder takes it too.
    std::vector<std::string> keys(all.size());
    std::vector<uint32_t> by_path(all.size());
    for (bool again = true; again;) {
        again = false;
        for (uint32_t i = 0; i < all.size(); ++i) {
            keys[i] = folded(member_path(*index, all[i], '/'));
            by_path[i] = i;
        }
        std::stable_sort(by_path.begin(), by_path.end(),
                         [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        for (size_t k = 1; k < by_path.size(); ++k) {
            const uint32_t first = by_path[k - 1], next = by_path[k];
            if (keys[first] != keys[next] ||
                same_bytes(in, all[first], all[next]))
                continue;
            size_t begin = k - 1, end = k + 1;
            while (begin > 0 && keys[by_path[begin - 1]] == keys[first])
                --begin;
            while (end < by_path.size() && keys[by_path[end]] == keys[first])
                ++end;
            bool suffixed = false;
            for (size_t g = begin; g < end; ++g)
                if (is_named(by_path[g]) && !index->labels[by_path[g]].suffixed) {
                    add_suffix(index, by_path[g]);
                    suffixed = true;
                }
            if (!suffixed)
                fault("%s and %s both give %s, with different bytes",
                      member_name(*index, all[first]).c_str(),
                      member_name(*index, all[next]).c_str(),
                      member_path(*index, all[first], '/').c_str());
            again = true;
            k = end - 1;
        }
        if (again || !named) continue;
        std::set<std::string> folders;
        for (const std::string &key : keys)
            for (size_t at = key.find('/'); at != std::string::npos;
                 at = key.find('/', at + 1))
                folders.insert(key.substr(0, at));
        for (uint32_t i = 0; i < all.size(); ++i) {
            if (!folders.count(keys[i])) continue;
            if (!is_named(i) || index->labels[i].suffixed)
                fault("%s gives %s, which another member's path has as a "
                      "folder",
                      member_name(*index, all[i]).c_str(),
                      member_path(*index, all[i], '/').c_str());
            add_suffix(index, i);
            again = true;
        }
    }
    // The same path with the same bytes: written once, as the first.
    for (size_t k = 1; k < by_path.size(); ++k)
        if (keys[by_path[k - 1]] == keys[by_path[k]])
            all[by_path[k]].duplicate = true;
    // Folders that differ in letter case alone: one, spelt as the first of
    // them in byte order, as a system whose names ignore letter case makes
    // them.
    std::vector<std::string> paths;
    for (const member &m : all) paths.push_back(member_path(*index, m, '/'));
    index->folders = spellings_of(paths);
}

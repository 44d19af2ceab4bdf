// tree: where each member goes under OUT_DIR, the listing, and the writing
// of the tree. A member is written as <path>.partial and renamed to <path>
// once it is whole and closed, so that a run that stops half-way (a full
// disk) leaves no file that looks whole.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>

#include "index.hpp"

static void append_number(std::string &text, uint64_t n) {
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

std::string safe_folder(const std::vector<uint32_t> &name, uint32_t id) {
    std::string folder;
    for (uint32_t c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') ||
                          (c < 0x80 && strchr(" -_().", static_cast<int>(c)));
        folder += kept ? static_cast<char>(c) : '_';
    }
    // Windows drops dots and spaces at the end of a name: ". ." or ".. "
    // would be "." or ".." there.
    if (folder.find_last_not_of(". ") == std::string::npos)
        folder = "language-" + std::to_string(id);
    return folder;
}

// The label of a member of index (null: none), m being one of its members.
static const member_label *label_of(const unpack_index &index,
                                    const member &m) {
    const member *first = index.members.data();
    const std::less<const member *> before;
    if (index.labels.size() != index.members.size() || before(&m, first) ||
        !before(&m, first + index.members.size()))
        return nullptr;
    const member_label &label = index.labels[size_t(&m - first)];
    return label.stem.empty() ? nullptr : &label;
}

// A member's name in its folder, without extension: its label's stem (with
// its folders, each separator given) and " (<id>)" when it takes one, else
// its id.
static void append_name(std::string &path, const unpack_index &index,
                        const member &m, char separator) {
    const member_label *label = label_of(index, m);
    if (!label) {
        append_number(path, m.id);
        return;
    }
    const size_t from = path.size();
    path += label->stem;
    if (separator != '/')
        std::replace(path.begin() + std::ptrdiff_t(from), path.end(), '/',
                     separator);
    if (label->suffixed) {
        path += " (";
        append_number(path, m.id);
        path += ')';
    }
}

// A member's path under OUT_DIR, folders separated by separator, appended
// to path: [language/][bank/]name.wem, or name.bnk for a package's bank,
// each name an id or the name that takes its place.
static void append_path(std::string &path, const unpack_index &index,
                        const member &m, char separator) {
    if (m.language >= 0) {
        path += index.languages[size_t(m.language)].folder;
        path += separator;
        if (m.kind == member_media) {
            append_name(path, index, index.members[size_t(m.bank)], separator);
            path += separator;
        }
    }
    append_name(path, index, m, separator);
    path += m.kind == member_bank ? ".bnk" : ".wem";
}

std::string member_path(const unpack_index &index, const member &m,
                        char separator) {
    std::string path;
    append_path(path, index, m, separator);
    if (!index.folders.empty()) respell(index.folders, &path, 0, separator);
    return path;
}

// ASCII letters in lower case, as Windows and macOS compare names.
static std::string folded_key(std::string_view name) {
    std::string key(name);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

folder_spellings spellings_of(const std::vector<std::string> &paths) {
    // Each folder by its path folded: the least spelling of its name, and
    // whether it has another.
    std::map<std::string, std::pair<std::string, bool>, std::less<>> seen;
    for (const std::string &path : paths)
        for (size_t from = 0, at; (at = path.find('/', from)) != std::string::npos;
             from = at + 1) {
            const std::string name = path.substr(from, at - from);
            const auto [it, added] =
                seen.try_emplace(folded_key(std::string_view(path).substr(0, at)),
                                 name, false);
            if (added || it->second.first == name) continue;
            it->second.second = true;
            if (name < it->second.first) it->second.first = name;
        }
    folder_spellings spellings;
    for (auto &[key, spelling] : seen)
        if (spelling.second) spellings.emplace(key, std::move(spelling.first));
    return spellings;
}

void respell(const folder_spellings &spellings, std::string *path,
             size_t from, char separator) {
    std::string key;
    for (size_t at; (at = path->find(separator, from)) != std::string::npos;
         from = at + 1) {
        const std::string name = path->substr(from, at - from);
        key += folded_key(name);
        const auto found = spellings.find(key);
        if (found != spellings.end() && found->second.size() == name.size())
            path->replace(from, name.size(), found->second);
        key += '/';
    }
}

std::vector<uint32_t> written_order(const unpack_index &index) {
    const auto &all = index.members;
    std::vector<std::vector<uint32_t>> media_of(all.size());
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < all.size(); ++i)
        if (all[i].kind == member_media && all[i].bank >= 0)
            media_of[size_t(all[i].bank)].push_back(i);
    for (uint32_t i = 0; i < all.size(); ++i) {
        if (all[i].kind == member_media && all[i].bank >= 0) continue;
        order.push_back(i);
        order.insert(order.end(), media_of[i].begin(), media_of[i].end());
    }
    std::erase_if(order, [&](uint32_t i) { return all[i].duplicate; });
    return order;
}

void list_members(const unpack_index &index, FILE *out) {
    static const char *const kinds[] = {"bank\t", "stream\t", "external\t",
                                        "media\t"};
    // Lines gathered and written a few hundred at a time.
    std::string lines;
    for (uint32_t i : written_order(index)) {
        const member &m = index.members[i];
        lines += m.prefetch ? "prefetch\t" : kinds[m.kind];
        append_number(lines, m.id);
        lines += '\t';
        lines += m.language < 0 ? "-"
                                : index.languages[size_t(m.language)].folder;
        lines += '\t';
        append_number(lines, m.offset);
        lines += '\t';
        append_number(lines, m.size);
        lines += '\t';
        if (m.codec < 0) {
            lines += '-';
        } else {
            char codec[8];
            snprintf(codec, sizeof codec, "0x%04x", unsigned(m.codec) & 0xffff);
            lines += codec;
        }
        lines += '\t';
        const size_t path_at = lines.size();
        append_path(lines, index, m, '/');
        if (!index.folders.empty())
            respell(index.folders, &lines, path_at, '/');
        lines += '\t';
        const member_label *label = label_of(index, m);
        lines += label ? label->shown : "-";
        lines += '\n';
        if (lines.size() >= 60000) {
            put_bytes(out, reinterpret_cast<const uint8_t *>(lines.data()),
                      static_cast<uint32_t>(lines.size()));
            lines.clear();
        }
    }
    put_bytes(out, reinterpret_cast<const uint8_t *>(lines.data()),
              static_cast<uint32_t>(lines.size()));
}

// OUT_DIR's path with the system's separator, then the member's.
static std::string full_path(const char *out_dir, const unpack_index &index,
                             const member &m) {
    return std::string(out_dir) + path_separator +
           member_path(index, m, path_separator);
}

void check_outputs(FILE *in, const unpack_index &index, const char *out_dir) {
    for (uint32_t i : written_order(index)) {
        const std::string path = full_path(out_dir, index, index.members[i]);
        if (same_file(in, path.c_str()) ||
            same_file(in, (path + ".partial").c_str()))
            fault("input and output are the same file: %s", path.c_str());
    }
}

void write_tree(FILE *in, const unpack_index &index, const char *out_dir) {
    const std::vector<uint32_t> order = written_order(index);
    if (order.empty()) return;
    static char buffer[256 << 10];
    std::set<std::string> made;
    for (uint32_t i : order) {
        const member &m = index.members[i];
        const std::string relative = member_path(index, m, '/');
        make_folders(out_dir, relative, &made);
        const std::string path = full_path(out_dir, index, m);
        const std::string partial = path + ".partial";
        FILE *out = open_file(partial.c_str(), "wb");
        if (!out) fatal_errno(("fopen: " + partial).c_str());
        setvbuf(out, buffer, _IOFBF, sizeof buffer);
        dump(in, out, static_cast<int64_t>(m.offset), m.size);
        if (fclose(out) != 0) fatal_errno(("fclose: " + partial).c_str());
        if (rename_file(partial.c_str(), path.c_str()) != 0)
            fatal_errno(("rename: " + partial).c_str());
    }
}

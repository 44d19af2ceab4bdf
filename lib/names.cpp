// names: the table of readable names (records from info files, lines of
// word lists), the reading of a names file, told by its content, and the
// naming of an index's members from the table.
//
// A word list is UTF-8 text, one candidate bank name a line (LF or CR LF),
// spaces and tabs around it dropped; blank lines and lines that start with
// '#' are skipped. A line names the bank whose id is its hash.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "names.hpp"

bool next_chunk(chunk_reader *r) {
    r->lines += static_cast<uint64_t>(
        std::count(r->buffer.data(), r->buffer.data() + r->size, '\n'));
    r->offset += r->size;
    r->at = r->size = 0;
    if (r->ended) return false;
    r->size = fread(r->buffer.data(), 1, r->buffer.size(), r->in);
    if (r->size == 0) {
        r->ended = true;
        if (ferror(r->in)) r->error = errno ? errno : EIO;
        return false;
    }
    return true;
}

uint64_t line_at(const chunk_reader &r, size_t at) {
    const char *begin = r.buffer.data();
    return r.lines + 1 +
           static_cast<uint64_t>(std::count(begin, begin + at, '\n'));
}

namespace {

// The index of a language in the table, added when new.
uint32_t language_index(name_table *names, std::string_view language) {
    if (names->languages.empty()) {
        names->languages.emplace_back();
        names->language_ids.emplace("", 0);
    }
    const auto found = names->language_ids.find(language);
    if (found != names->language_ids.end()) return found->second;
    const auto id = static_cast<uint32_t>(names->languages.size());
    names->languages.emplace_back(language);
    names->language_ids.emplace(std::string(language), id);
    return id;
}

void add_name(name_table *names, name_kind kind, uint64_t id,
              std::string_view name, std::string_view language) {
    name_record r;
    r.id = id;
    r.text_at = names->text.size();
    r.text_size = static_cast<uint32_t>(name.size());
    r.language = language_index(names, language);
    r.kind = kind;
    names->text.append(name);
    names->records.push_back(r);
}

std::string_view name_of(const name_table &names, const name_record &r) {
    return std::string_view(names.text).substr(r.text_at, r.text_size);
}

// The table in its reading order (kind, id, name, language), each record
// once, and each language's key.
void settle(name_table *names) {
    auto &records = names->records;
    const auto order = [&](const name_record &a, const name_record &b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.id != b.id) return a.id < b.id;
        const int by_name = name_of(*names, a).compare(name_of(*names, b));
        if (by_name != 0) return by_name < 0;
        return a.language < b.language;
    };
    std::sort(records.begin(), records.end(), order);
    records.erase(std::unique(records.begin(), records.end(),
                              [&](const name_record &a, const name_record &b) {
                                  return !order(a, b) && !order(b, a);
                              }),
                  records.end());
    names->language_keys.clear();
    for (size_t i = 0; i < names->languages.size(); ++i) {
        const std::string &l = names->languages[i];
        std::vector<uint32_t> chars;
        // (Non-ASCII characters are '_' in a folder whatever they are.)
        for (char ch : l) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x80 || c >= 0xC0) chars.push_back(c < 0x80 ? c : 0x80);
        }
        names->language_keys.push_back(
            i == 0 ? "" : folded_name(safe_folder(chars, 0)));
    }
}

// A word list: each name a line, hashed.
bool read_words(chunk_reader *r, name_table *names, names_fault *why) {
    std::string line;
    uint64_t number = line_at(*r, r->at);
    bool more = true;
    while (more) {
        const char *begin = r->buffer.data() + r->at;
        const char *end = r->buffer.data() + r->size;
        const char *newline =
            static_cast<const char *>(memchr(begin, '\n', size_t(end - begin)));
        const char *stop = newline ? newline : end;
        line.append(begin, stop);
        r->at = size_t(stop - r->buffer.data()) + (newline ? 1 : 0);
        if (line.size() > most_field) {
            *why = {number, "a line of more than " +
                                std::to_string(most_field) +
                                " bytes: not a word list"};
            return false;
        }
        if (!newline) {
            more = next_chunk(r);
            if (more) continue;
            if (r->error) return false;
        }
        // A whole line.
        if (memchr(line.data(), '\0', line.size()) || !is_utf8(line)) {
            *why = {number, "not UTF-8 text (a word list is one name a line "
                            "in UTF-8)"};
            return false;
        }
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] != '#') {
            const size_t last = line.find_last_not_of(" \t\r");
            const std::string_view name =
                std::string_view(line).substr(first, last + 1 - first);
            add_name(names, name_word, bank_hash(name), name, "");
        }
        line.clear();
        ++number;
    }
    return true;
}

} // namespace

std::string add_record(name_table *names, name_kind kind, std::string_view id,
                       std::string_view name, std::string_view language) {
    const uint64_t most = kind == name_bank ? UINT32_MAX : UINT64_MAX;
    uint64_t value = 0;
    bool fits = !id.empty();
    for (char c : id) {
        const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit > 9 || value > (most - digit) / 10) {
            fits = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!fits)
        return "the Id '" + one_line(id.substr(0, 40)) +
               (id.size() > 40 ? "..." : "") + "' of a " +
               (kind == name_bank ? "bank" : "medium") +
               " is not a decimal number of " +
               (kind == name_bank ? "32" : "64") + " bits";
    if (!name.empty()) add_name(names, kind, value, name, language);
    return "";
}

void read_names(const char *path, name_table *names) {
    FILE *in = open_file(path, "rb");
    if (!in) fatal_errno((std::string("fopen: ") + path).c_str());
    chunk_reader r{in, std::vector<char>(chunk_bytes), 0, 0, 0, 0, 0, false};
    // The first byte that is not a space tells the kind, a BOM skipped.
    next_chunk(&r);
    if (r.size >= 3 && memcmp(r.buffer.data(), "\xEF\xBB\xBF", 3) == 0)
        r.at = 3;
    int first = -1;
    for (;;) {
        while (r.at < r.size && strchr(" \t\r\n", r.buffer[r.at]) &&
               r.buffer[r.at] != '\0')
            ++r.at;
        if (r.at < r.size) {
            first = static_cast<unsigned char>(r.buffer[r.at]);
            break;
        }
        if (!next_chunk(&r)) break;
    }
    // A file that fails leaves the table as it was (a caller whose faults
    // are contained reads on with the others).
    const size_t records_before = names->records.size();
    const size_t text_before = names->text.size();
    names_fault why;
    bool read = true;
    if (first == '<')
        read = read_xml(&r, names, &why);
    else if (first == '{' || first == '[')
        read = read_json(&r, names, &why);
    else if (first >= 0)
        read = read_words(&r, names, &why);
    const int error = r.error;
    fclose(in);
    if (error || !read) {
        names->records.resize(records_before);
        names->text.resize(text_before);
    }
    if (error) {
        errno = error;
        fatal_errno((std::string("fread: ") + path).c_str());
    }
    if (!read) {
        if (why.line)
            fault("%s:%llu: %s", path, static_cast<unsigned long long>(why.line),
                  why.text.c_str());
        fault("%s: %s", path, why.text.c_str());
    }
    settle(names);
}

namespace {

// The records of one kind and id.
std::pair<const name_record *, const name_record *>
records_of(const name_table &names, name_kind kind, uint64_t id) {
    const name_record *begin = names.records.data();
    const name_record *end = begin + names.records.size();
    const auto range = std::equal_range(
        begin, end, name_record{id, 0, 0, 0, kind},
        [](const name_record &a, const name_record &b) {
            return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
        });
    return {range.first, range.second};
}

// The distinct names among records (sorted by name): each name's first
// record.
std::vector<const name_record *> distinct(const name_table &names,
                                          const name_record *begin,
                                          const name_record *end,
                                          const std::string *language_key) {
    std::vector<const name_record *> found;
    for (const name_record *r = begin; r != end; ++r) {
        if (language_key && names.language_keys[r->language] != *language_key)
            continue;
        if (found.empty() || name_of(names, *found.back()) != name_of(names, *r))
            found.push_back(r);
    }
    return found;
}

// "'a', 'b' and 2 more": names for a warning.
std::string listed(const name_table &names,
                   const std::vector<const name_record *> &found) {
    std::string text;
    for (size_t i = 0; i < found.size() && i < 3; ++i) {
        if (i) text += i + 1 == found.size() ? " and " : ", ";
        std::string shown = one_line(name_of(names, *found[i]));
        if (shown.size() > 80) {
            size_t cut = 80;
            while (cut && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
                --cut;
            shown = shown.substr(0, cut) + "...";
        }
        text += "'" + shown + "'";
    }
    if (found.size() > 3)
        text += " and " + std::to_string(found.size() - 3) + " more";
    return text;
}

// The record that names a member of the given language key (null: none),
// among the records of its id; the warning when several would.
const name_record *choose(const name_table &names, const name_record *begin,
                          const name_record *end, const std::string *language,
                          const char *source, std::string *warning) {
    if (begin == end) return nullptr;
    const std::vector<const name_record *> all =
        distinct(names, begin, end, nullptr);
    if (all.size() == 1) return all[0];
    if (language) {
        const std::vector<const name_record *> own =
            distinct(names, begin, end, language);
        if (own.size() == 1) return own[0];
    }
    *warning = std::to_string(all.size()) + " names in " + source + " (" +
               listed(names, all) + ")" +
               (language ? ", and not one alone in its language"
                         : ", and no language to choose by") +
               "; it keeps its id";
    return nullptr;
}

// A word list's names for a bank: names that differ in letter case alone
// are one (the hash is of the name in lower case), spelt as the least of
// them (the records come sorted by name).
const name_record *choose_word(const name_table &names,
                               const name_record *begin,
                               const name_record *end, std::string *warning) {
    std::vector<std::pair<std::string, const name_record *>> by_folded;
    for (const name_record *r = begin; r != end; ++r)
        by_folded.emplace_back(folded_name(name_of(names, *r)), r);
    std::stable_sort(by_folded.begin(), by_folded.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<const name_record *> found;
    for (size_t i = 0; i < by_folded.size(); ++i)
        if (i == 0 || by_folded[i].first != by_folded[i - 1].first)
            found.push_back(by_folded[i].second);
    if (found.size() == 1) return found[0];
    if (found.size() > 1)
        *warning = "the word lists give it " + std::to_string(found.size()) +
                   " names (" + listed(names, found) +
                   "), neither taken; it keeps its id";
    return nullptr;
}

} // namespace

void name_members(const name_table &names, unpack_index *index,
                  std::vector<std::string> *warnings) {
    const auto &all = index->members;
    index->labels.assign(all.size(), member_label{});
    std::vector<std::string> keys;
    for (const language &l : index->languages)
        keys.push_back(folded_name(l.folder));
    for (size_t i = 0; i < all.size(); ++i) {
        const member &m = all[i];
        const std::string *key =
            m.language < 0 ? nullptr : &keys[size_t(m.language)];
        std::string warning;
        member_label &label = index->labels[i];
        if (m.kind == member_bank) {
            const auto [begin, end] = records_of(names, name_bank, m.id);
            const name_record *r =
                choose(names, begin, end, key, "the info files", &warning);
            if (!r && begin == end) {
                const auto [w_begin, w_end] =
                    records_of(names, name_word, m.id);
                r = choose_word(names, w_begin, w_end, &warning);
            }
            if (r) {
                label.stem = safe_bank_stem(name_of(names, *r));
                label.shown = one_line(name_of(names, *r));
            }
        } else {
            const auto [begin, end] = records_of(names, name_file, m.id);
            const name_record *r =
                choose(names, begin, end, key, "the info files", &warning);
            if (r) {
                label.stem = safe_stem(name_of(names, *r));
                label.shown = one_line(name_of(names, *r));
            }
        }
        if (!warning.empty())
            warnings->push_back("warning: " + member_name(*index, m) + ": " +
                                warning);
    }
}

// safe_name: a name from an info file or word list made into folder and
// file names that every system takes as they are, and that cannot take a
// written file outside OUT_DIR (see names.hpp for the rules).
#include <cstring>

#include "names.hpp"

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (its code
// point in *c), or 0 when the byte there starts none.
size_t utf8_sequence(std::string_view text, size_t at, uint32_t *c) {
    const auto byte = [&](size_t i) {
        return static_cast<unsigned char>(text[at + i]);
    };
    const unsigned char b = byte(0);
    if (b < 0x80) {
        *c = b;
        return 1;
    }
    size_t n;
    uint32_t low = 0x80, high = 0xBF; // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        *c = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        *c = b & 0x0Fu;
        if (b == 0xE0) low = 0xA0;  // no overlong form
        if (b == 0xED) high = 0x9F; // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        *c = b & 0x07u;
        if (b == 0xF0) low = 0x90;  // no overlong form
        if (b == 0xF4) high = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return 0;
        *c = *c << 6 | (next & 0x3Fu);
    }
    return n;
}

bool is_device_word(std::string_view word) {
    static const char *const devices[] = {"con", "prn", "aux", "nul"};
    const std::string w = folded_name(word);
    for (const char *d : devices)
        if (w == d) return true;
    if (w.size() < 4 || (w.compare(0, 3, "com") != 0 && w.compare(0, 3, "lpt") != 0))
        return false;
    const std::string_view digit = std::string_view(w).substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
           digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The length of the longest start of text, at most most bytes, that ends
// at a character boundary (text is well-formed UTF-8).
size_t boundary_before(std::string_view text, size_t most) {
    if (text.size() <= most) return text.size();
    size_t cut = most;
    while (cut && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

} // namespace

bool is_utf8(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        uint32_t c;
        const size_t n = utf8_sequence(bytes, at, &c);
        if (!n) return false;
        at += n;
    }
    return true;
}

std::string safe_component(std::string_view raw, size_t most_bytes) {
    std::string name;
    for (size_t at = 0; at < raw.size();) {
        uint32_t c = 0;
        const size_t n = utf8_sequence(raw, at, &c);
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (!n || control || (c < 0x80 && strchr("<>:\"/\\|?*", int(c)))) {
            name += '_';
            at += n ? n : 1;
        } else {
            name.append(raw.substr(at, n));
            at += n;
        }
    }
    // Windows drops dots and spaces at the end of a name.
    const auto trim = [&] {
        const size_t kept = name.find_last_not_of(". ");
        name.resize(kept == std::string::npos ? 0 : kept + 1);
    };
    name.resize(boundary_before(name, most_bytes));
    trim();
    if (name.empty()) return "_";
    // A device word, alone or before a dot (spaces before the dot count as
    // nothing on Windows), names the device there.
    std::string_view word = std::string_view(name).substr(0, name.find('.'));
    const size_t word_end = word.find_last_not_of(' ');
    word = word.substr(0, word_end == std::string_view::npos ? 0 : word_end + 1);
    if (is_device_word(word)) name.insert(word.size(), 1, '_');
    if (name.size() > most_bytes) { // (the device word stays whole)
        name.resize(boundary_before(name, most_bytes));
        trim();
    }
    return name;
}

std::string safe_stem(std::string_view short_name) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t slash = short_name.find('\\', at);
        const std::string_view part = short_name.substr(
            at, slash == std::string_view::npos ? std::string_view::npos
                                                : slash - at);
        if (slash == std::string_view::npos) {
            parts.push_back(part); // the file, even when empty
            break;
        }
        if (!part.empty()) parts.push_back(part);
        at = slash + 1;
    }
    std::string_view &file = parts.back();
    const size_t dot = file.rfind('.');
    if (dot != std::string_view::npos) file = file.substr(0, dot);
    std::string stem;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (i) stem += '/';
        stem += safe_component(parts[i], last ? most_component - 4
                                              : most_component);
    }
    return stem;
}

std::string safe_bank_stem(std::string_view name) {
    return safe_component(name, most_component - 4);
}

void cut_for_suffix(std::string *stem, size_t suffix_bytes) {
    const size_t slash = stem->rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view file = std::string_view(*stem).substr(start);
    const size_t room = most_component - 4 - suffix_bytes;
    stem->resize(start + boundary_before(file, room));
}

std::string one_line(std::string_view name) {
    std::string line(name);
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

std::string folded_name(std::string_view name) {
    std::string folded(name);
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

uint32_t bank_hash(std::string_view name) {
    uint32_t hash = 2166136261u;
    for (char c : name) {
        const unsigned char b = static_cast<unsigned char>(
            c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        hash = hash * 16777619u ^ b;
    }
    return hash;
}

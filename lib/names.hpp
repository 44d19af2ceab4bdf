// names: what the readers of names share (names.cpp, names_xml.cpp,
// names_json.cpp, safe_name.cpp). The call sequence and the table are in
// index.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "index.hpp"

// Limits that keep a reader's memory bounded whatever the file: containers
// or elements open at once, and the bytes of one field kept (a ShortName,
// an Id, a Language) or of one token that a parser holds whole (a value, a
// tag with its attributes, a comment, a run of space between two of them).
inline constexpr int most_depth = 1000;
inline constexpr size_t most_field = size_t{1} << 20;
inline constexpr size_t most_token = size_t{1} << 20;

// A names file read in chunks: the bytes buffer[at, size) are the unread
// ones of the chunk that starts at byte offset of the file. It reports no
// fault itself: a failed read ends it early, with error set, and the reader
// that owns it faults once its parser is gone.
struct chunk_reader {
    FILE *in;
    std::vector<char> buffer;
    size_t at, size;
    uint64_t offset; // of buffer[0] in the file
    uint64_t lines;  // newlines in the file before buffer[0]
    int error;       // errno of a failed read, else 0
    bool ended;      // no byte is left to read
};
inline constexpr size_t chunk_bytes = 64 << 10;

// Reads the next chunk into buffer (at = 0): false when the file has no
// more (or a read failed).
bool next_chunk(chunk_reader *r);
// The line (from 1) of buffer[at].
uint64_t line_at(const chunk_reader &r, size_t at);

// A reader's fault: where in the file, and what; line 0 when there is none.
struct names_fault {
    uint64_t line = 0;
    std::string text;
};

// The readers, each of the rest of r (the file's first non-space byte at
// r->at) into names; false with *why set on a fault.
bool read_xml(chunk_reader *r, name_table *names, names_fault *why);
bool read_json(chunk_reader *r, name_table *names, names_fault *why);

// A record found in an info file: the id as the file writes it (decimal
// digits, 32-bit for a bank, 64-bit for a medium, streamed file or
// external); "" when it is not such a number.
std::string add_record(name_table *names, name_kind kind,
                       std::string_view id, std::string_view name,
                       std::string_view language);

// safe_name.cpp: the rules that make a name from a record safe as a folder
// or file name on every system.
//
// One component: every character of any script kept; control characters,
// <>:"/\|?* and bytes that are no well-formed UTF-8 each become '_';
// trailing dots and spaces dropped; an empty name (so "." and ".." too)
// becomes "_"; a Windows device name (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9, and COM or LPT with a superscript digit, in any letter case,
// alone or before a dot) gets '_' after the device word; cut to at most
// most_bytes bytes at a character boundary.
std::string safe_component(std::string_view raw, size_t most_bytes);
// Whether bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// A medium's ShortName as the path that takes the place of its id, '/'
// between folders, without extension: split at its backslashes (empty
// folders dropped), the extension of its last component dropped, each
// component made safe (the folders to 200 bytes, the file to 196, room for
// ".wem").
std::string safe_stem(std::string_view short_name);
// A bank's name as one component (a backslash in it is no separator): to
// 196 bytes, room for ".bnk".
std::string safe_bank_stem(std::string_view name);
// Cuts the last component of stem so that it takes " (<id>)" and a
// four-byte extension within 200 bytes, at a character boundary.
void cut_for_suffix(std::string *stem, size_t suffix_bytes);
inline constexpr size_t most_component = 200;
// The name on one line: each control character a space.
std::string one_line(std::string_view name);
// A name as systems whose names ignore letter case see it: ASCII letters in
// lower case.
std::string folded_name(std::string_view name);
// The id the engine gives a bank named name: the 32-bit FNV-1 hash of the
// name in lower case.
uint32_t bank_hash(std::string_view name);

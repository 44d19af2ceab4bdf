// index: reading banks and packages, what the programs that take them
// apart and put them back share. The index of an input (a SoundBank or a
// file package) is read and checked whole into a list of members before any
// file is written; unpacking then copies each member's byte range into the
// tree under OUT_DIR, and listing prints a line for each.
//
//   bank.cpp      a bank's sections and its media index (DIDX, DATA)
//   package.cpp   a package's header, language map and file tables
//   members.cpp   checks over the whole list: overlaps, duplicates, the
//                 codec of each .wem
//   tree.cpp      safe folder names, paths, the listing, writing the tree
//   output.cpp    the output folders, made one by one
//   names.cpp     readable names from info files and word lists (with
//                 names_xml.cpp, names_json.cpp, safe_name.cpp; names.hpp)
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <quillmere/util.hpp>

// A fault in the input: fault("...", ...) prints one line with the place
// of the check and a text formatted as by printf, then exits with status 1
// (fatal_message's form). fault is an object-like macro, so that __LINE__
// is the line of the word fault on every compiler, however many lines its
// arguments take (in a function-like macro that spans lines it is the line
// of the macro's name with g++, of its closing parenthesis with clang).
#if defined(__GNUC__)
#define QUILLMERE_PRINTF(text, first) __attribute__((format(printf, text, first)))
#else
#define QUILLMERE_PRINTF(text, first)
#endif
void fault_place(const char *file, int line, const char *func);
[[noreturn]] void fault_format(const char *format, ...) QUILLMERE_PRINTF(1, 2);
#define fault fault_place(QUILLMERE_HERE), fault_format

// Reads len bytes at a 64-bit offset of the input (checked to lie inside
// it beforehand), with the accessors' diagnostics.
void read_at(FILE *in, uint64_t offset, uint8_t *buffer, uint32_t len);

// Integers of the input, in its byte order.
uint32_t read_32(const uint8_t *bytes, bool big_endian);
uint64_t read_64(const uint8_t *bytes, bool big_endian);

enum member_kind : uint8_t {
    member_bank,     // a bank in a package's bank table: <language>/<id>.bnk
    member_stream,   // a streamed file: <language>/<id>.wem
    member_external, // an external: <language>/<id>.wem
    member_media,    // a bank's embedded medium: <id>.wem, or
                     // <language>/<bank id>/<id>.wem in a package
};

struct member {
    uint64_t id;
    uint64_t offset; // of its first byte, from the start of the input
    uint32_t size;
    member_kind kind;
    uint32_t entry;   // its number in its table (DIDX for media), from 0
    int32_t language; // index in languages; -1: none (a bank on its own)
    int32_t bank;     // media: index of the bank member that holds them,
                      // -1 for a bank on its own
    int32_t codec;    // format tag of a .wem's "fmt " chunk; -1: none found
    bool duplicate;   // the same path and bytes as an earlier member
    bool prefetch;    // media: a prefetch copy, only the first bytes of a
                      // streamed sound (its RIFF size is the whole sound's)
};

// A member's first bytes, as many as it has up to head_bytes (enough for a
// .wem's "fmt " codec when that is its first chunk): the count read.
inline constexpr uint32_t head_bytes = 24;
uint32_t read_head(FILE *in, const member &m, uint8_t head[head_bytes]);

struct language {
    uint32_t id;
    std::string folder; // the name from the file, made safe
};

// A member's readable name (name_members), in place of its id.
struct member_label {
    std::string stem;  // the path that replaces the id: '/' between folders,
                       // each component made safe, no extension; "" keeps
                       // the id
    std::string shown; // the listing's NAME: the name as given, on one
                       // line; "" for none
    bool suffixed;     // " (<id>)" after stem: a member of other bytes
                       // would have the same path (finish_index)
};

// Folders whose names differ in letter case alone (ASCII letters, as
// Windows and macOS see names) are one folder, spelt as the first of them
// in byte order: by its path with its letters folded (see below), each
// folder's spelling where another one differs.
using folder_spellings = std::map<std::string, std::string, std::less<>>;

struct unpack_index {
    std::vector<member> members; // in file order: each bank before its media
    std::vector<language> languages;
    bool big_endian; // of a package (a bank's own order is its own)
    std::vector<member_label> labels; // one a member once named, else
                                      // empty: every member keeps its id
    folder_spellings folders;         // finish_index's, for member_path
};

// Readable names. Members are numbers in their containers. The info files
// that the authoring tool writes beside the banks (SoundbanksInfo.xml or
// .json, or a bank's own .xml or .json) name banks, media, streamed files
// and externals by id; word lists name banks, whose id is the hash of the
// name. The sequence, for one container or many:
//
//   name_table names{};
//   read_names(path, &names);            each file: faults on a bad one
//   read_bank(...) or read_package(...)  into an index
//   name_members(names, &index, &warnings);
//   finish_index(in, &index);            the duplicates, and " (<id>)" for
//                                        named paths that would collide
//   member_path(index, m, separator)     the named path
//
// Once the last file is read the table is only read: name_members may run
// on several threads at once, each on an index of its own.
enum name_kind : uint8_t {
    name_bank, // a SoundBank record: a bank's id and name
    name_file, // any other record: a medium's, streamed file's or
               // external's id and its source file's ShortName
    name_word, // a word list's line: a bank name, its id the name's hash
};

struct name_record {
    uint64_t id;
    size_t text_at;     // the name: text[text_at, text_at + text_size)
    uint32_t text_size;
    uint32_t language;  // index in languages
    name_kind kind;
};

struct name_table {
    // Sorted by kind, id, name and language, none twice.
    std::vector<name_record> records;
    std::string text; // the names, back to back
    // The records' languages as they give them ([0]: none given), and each
    // as a package's language folder is compared (safe_folder, letter case
    // aside): "SFX" is a package's "sfx".
    std::vector<std::string> languages, language_keys;
    std::map<std::string, uint32_t, std::less<>> language_ids;
};

// names.cpp
// Reads the names of an info file or word list, told apart by its first
// byte that is not a space (a UTF-8 BOM skipped): '<' an XML info file,
// '{' or '[' a JSON one, anything else a word list (one name a line; blank
// lines and lines that start with '#' skipped). A file that is no
// well-formed XML, JSON or UTF-8 text, or holds an id that is not a
// decimal number in its range, is a fault that names the file and line.
void read_names(const char *path, name_table *names);
// Names the members of index from names (index->labels): a bank, medium,
// streamed file or external whose id has one name, or one in the member's
// language, takes it. A member whose id has several is left as it is, with
// a line "warning: ..." (without newline) appended to warnings.
void name_members(const name_table &names, unpack_index *index,
                  std::vector<std::string> *warnings);

// bank.cpp: the bank of size bytes at offset of the input. Its media are
// appended to index->members, held by bank (the index of the package's bank
// member, or -1 for a bank on its own) and named in diagnostics after what
// (the package entry, or "" for a bank on its own).
void read_bank(FILE *in, uint64_t offset, uint64_t size, int32_t bank,
               const char *what, unpack_index *index);

// package.cpp: the package of input_size bytes, whole.
void read_package(FILE *in, uint64_t input_size, unpack_index *index);

// members.cpp
// "bank table entry 3 (id 12)", "DIDX entry 0 (media 7)", ...: a member as
// the diagnostics name it.
std::string member_name(const unpack_index &index, const member &m);
// The format tag of a .wem's "fmt " chunk, found as the converter walks its
// chunks (from byte 12, back to back) within its RIFF size and its own
// bytes, starting from its head (got bytes) and reading on where the chunk
// lies further; -1 when it is no RIFF/RIFX "WAVE" container or has no such
// chunk. Where the chunk's payload lies goes to *place unless it is null.
struct fmt_place {
    uint64_t at;   // from the member's first byte
    uint32_t size; // as far as the member holds it
    bool big_endian;
};
int32_t codec_of(FILE *in, const member &m, const uint8_t *head,
                 uint32_t got, fmt_place *place = nullptr);
// Fault unless no two of the members listed overlap (an entry listed twice
// over the same bytes, same id, is no overlap).
void check_overlaps(const unpack_index &index,
                    std::vector<uint32_t> members);
// The duplicates: members with the same path (letter case aside) and the same bytes are marked so, and are
// written once; the same path with other bytes is a fault. Then the
// folders that differ in letter case alone are made one (index->folders).
void finish_index(FILE *in, unpack_index *index);

// tree.cpp
// The folder name for a language name from the file (raw bytes, or UTF-16
// code units, each a value): letters, digits, space and -_(). kept, every
// other character '_'; a name left empty, or of nothing but dots (and
// spaces at its end, which Windows drops), becomes language-<id>.
std::string safe_folder(const std::vector<uint32_t> &name, uint32_t id);
// The member's path under OUT_DIR, folders separated by separator, each
// folder spelt as index.folders has it.
std::string member_path(const unpack_index &index, const member &m,
                        char separator);
// The spellings of the folders of paths ('/' between folders, the last
// component a file's), for those that are spelt in more than one letter
// case: each, by its path folded, the least spelling of its name.
folder_spellings spellings_of(const std::vector<std::string> &paths);
// The path that starts at byte from of *path (folders separated by
// separator) with its folders spelt as spellings has them.
void respell(const folder_spellings &spellings, std::string *path,
             size_t from, char separator);
// The members to list or write, in file order, each bank followed by its
// own media; duplicates left out.
std::vector<uint32_t> written_order(const unpack_index &index);
// One line a member, on out (see README: kind, id, language, offset, size,
// codec, path, separated by tabs).
void list_members(const unpack_index &index, FILE *out);
// Fault when a member's output file, or its .partial, is the input's own.
void check_outputs(FILE *in, const unpack_index &index, const char *out_dir);
// Writes every member under out_dir, each as <path>.partial, renamed to
// <path> once whole and closed.
void write_tree(FILE *in, const unpack_index &index, const char *out_dir);

// output.cpp
// OUT_DIR/relative in the system's form (relative has '/' separators).
std::string full_path(const std::string &out_dir, const std::string &relative);
// Makes the folders that OUT_DIR/relative needs: out_dir with its parents
// and each folder of relative but its last component, each once (made holds
// those made so far). Fault, naming the folder and the system's error, when
// one cannot be made.
void make_folders(const std::string &out_dir, const std::string &relative,
                  std::set<std::string> *made);


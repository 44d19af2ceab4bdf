// repack: edited sounds put back into the banks, packages and loose .wem
// files they came from (quillmere-repack GAME EDITS OUT).
//
// EDITS is laid out as quillmere-unpack --wav (or plain unpacking) lays out
// its OUT_DIR for the same GAME: a .wav or .wem at a member's path, whatever
// its extension there, replaces that member. The plan reads GAME as --wav
// does (plan_wav), matches every file of EDITS to its member, reads and
// encodes every edit and lays out every container that changes, all before
// a byte of OUT is written; then write_repack writes each container that
// changes, as <path>.partial renamed once whole.
//
//   repack.cpp        the plan: edits matched, read, encoded; prefetch
//                     copies refreshed; the outputs and their checks
//   wave_read.cpp     a WAVE file of an editor as 16-bit samples
//   bank_write.cpp    a bank rebuilt around its new media
//   package_write.cpp a package rebuilt around its new files
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wav.hpp"

// What is done to a member.
enum repack_action : uint8_t {
    repack_encoded,  // a .wav encoded on the member's own header
    repack_put_in,   // a .wem put in as it is
    repack_refreshed // a prefetch copy: the first bytes of its new sound
};

// The plan's words for them (-n).
extern const char *const repack_action_words[];

// A member's new bytes: in memory, or the whole of a file of EDITS (a .wem
// put in as it is, copied from there as its container is written).
struct new_member {
    uint64_t size;
    const uint8_t *bytes;    // in memory, or null
    const std::string *file; // else the file that holds them
};

struct repack_change {
    uint32_t input;  // in game.inputs
    uint32_t member; // in its index (loose .wem: 0)
    repack_action what;
    std::string edit;     // the file of EDITS (for a refreshed copy, the
                          // edit of its whole sound)
    std::string relative; // the member's path in the --wav tree
    uint64_t old_size, new_size;
    // The new member, whole; for a .wem put in, only its first bytes (up
    // to 4 KiB), the rest being in the file edit.
    std::vector<uint8_t> bytes;
    new_member now; // where the new bytes are, once the plan is whole
};

// --- Rebuilding a container ---------------------------------------------

// A 32-bit value into bytes, in the given byte order (read_32's inverse).
inline void write_32(uint32_t value, uint8_t *bytes, bool big_endian) {
    if (big_endian)
        write_32_be(value, bytes);
    else
        write_32_le(value, bytes);
}
// A piece of a new file: size bytes at its offset at, taken from the old
// input's bytes at from, or from memory (bytes; zeros for zero bytes, of
// any length). A new file is the run of its pieces, back to back.
struct file_piece {
    uint64_t at, size;
    uint64_t from;        // in the input (or file), when bytes is null
    const uint8_t *bytes; // the new bytes, or null
    const std::string *file = nullptr; // a file of its own to copy from,
                                       // in place of the input
};
// The pieces of a new member placed at at.
void member_pieces(const new_member &now, uint64_t at,
                   std::vector<file_piece> *pieces);
extern const uint8_t zeros[]; // the bytes of every zero piece: never read
                              // past the piece's own size (write_pieces)

// Writes the pieces into out at their places: the input's bytes copied
// within the system where it can (copy_file_range on Linux), else read and
// written; pieces of different threads may go into one file at once. A
// failed read or write is a fault that names path.
void write_pieces(FILE *in, const file_piece *pieces, size_t count, FILE *out,
                  const std::string &path);

// A member's replacement: its new bytes, or null to keep it as it is.
using member_bytes = std::vector<const new_member *>;

// The new layout of the bank of size bytes at offset of in, whose media
// are the members of index held by bank (a package's bank member, or -1 for
// a bank on its own), given the replacement of each member (by index in
// index.members): DIDX and DATA rewritten, every other section as it was.
struct bank_layout {
    uint64_t offset = 0, size = 0; // of the old bank in its input
    bool big_endian = false;
    uint64_t didx_at = 0, data_at = 0; // the payloads, from the bank's first byte
    uint32_t didx_size = 0, old_data_size = 0;
    uint32_t keep = 0;      // bytes of the old DATA payload kept as they are
    uint32_t data_size = 0; // of the new DATA payload
    uint64_t new_size = 0;  // of the new bank
    // A medium of the new DATA payload after the bytes kept, in order: its
    // offset there and where its bytes come from (the old payload, or new).
    struct medium {
        uint32_t from;     // in the new payload
        uint32_t old_from; // in the old one
        uint32_t size;
        const new_member *now; // null: the old bytes
    };
    std::vector<medium> media;
    std::vector<uint32_t> entry_from, entry_size; // each DIDX entry, new
    std::vector<uint8_t> didx;                    // the new DIDX payload
    uint8_t data_size_field[4] = {};              // DATA's new size
    bool changed = false; // any medium replaced
};
void lay_out_bank(FILE *in, const unpack_index &index, int32_t bank,
                  uint64_t offset, uint64_t size, const member_bytes &with,
                  bank_layout *layout);
// The pieces of the new bank, placed from at.
void bank_pieces(const bank_layout &layout, uint64_t at,
                 std::vector<file_piece> *pieces);

// The new layout of a package, its banks' layouts given (by member, for
// the bank members that change; others unchanged).
struct package_layout {
    uint64_t tables_end = 0;   // header and tables: rewritten in place
    uint64_t keep_to = 0;      // the old bytes from tables_end kept as they are
    uint64_t old_end = 0;      // the end of the old files; the bytes after it
    uint64_t package_size = 0; // (old) are written after the new files
    uint64_t new_size = 0;
    std::vector<uint8_t> header; // the new header and tables
    struct file {
        uint64_t at, old_at, size;
        const new_member *now;   // null: the old bytes, or
        const bank_layout *bank; // a bank rebuilt
    };
    std::vector<file> files; // placed after keep_to, in order
    bool changed = false;
};
void lay_out_package(FILE *in, const unpack_index &index,
                     const member_bytes &with,
                     const std::vector<const bank_layout *> &banks,
                     uint64_t package_size, package_layout *layout);
void package_pieces(const package_layout &layout,
                    std::vector<file_piece> *pieces);

// One file written to OUT: a container or loose .wem of GAME that changes
// (or GAME itself when it is a file, which OUT is the new form of).
struct repack_output {
    uint32_t input = 0;   // in game.inputs
    std::string relative; // under OUT ("" when GAME is a file: OUT itself)
    uint64_t size = 0;    // of the new file
    const new_member *loose = nullptr; // a loose .wem's new bytes
    member_bytes with;              // by member: its new bytes, or null
    std::vector<bank_layout> banks; // a bank: [0]; a package: those of its
                                    // banks that change
    std::vector<const bank_layout *> bank_of; // a package: by member
    package_layout package;                   // a package
    bool bank_alone = false;                  // a bank on its own
};

struct repack_plan {
    wav_plan game;
    std::string out;                     // OUT as given
    std::vector<repack_change> changes;  // in plan order
    std::vector<repack_output> outputs;  // in the order of their paths
    std::vector<std::string> warnings;   // lines for stderr, in plan order
    uint64_t edits_unchanged = 0;        // files of EDITS equal to their
                                         // member, left as they are
};

// The whole plan of GAME, EDITS and OUT, checked, on jobs threads; any fault
// ends the run with its line (util.hpp's fatal forms) before anything is
// written. EDITS is a folder, or, when GAME is a .wem, a .wav or .wem file.
void plan_repack(const char *game, const char *edits, const char *out,
                 const std::vector<const char *> &name_files, unsigned jobs,
                 repack_plan *plan);

// The plan as -n prints it: one line a change, tab-separated: what was done
// (encoded, put-in, refreshed), the container (its path under GAME), the
// member's path in the --wav tree, its old and its new size.
std::string repack_plan_text(const repack_plan &plan);

// Writes every output of the plan under OUT, on jobs threads; a fault ends
// the run, and the output it stopped in stays as its .partial.
void write_repack(const repack_plan &plan, unsigned jobs);

// --- Reading an edit ----------------------------------------------------

// A WAVE file as audio editors save it: 16-, 24- or 32-bit integer PCM or
// 32-bit float, plain or extensible, each sample rounded to 16 bits and
// clipped. A file of any other kind is a fault whose line says what to
// save it as.
struct wave_samples {
    uint32_t channels, sample_rate;
    uint64_t frames;
    std::vector<int16_t> samples; // interleaved
};
void read_wave_samples(const uint8_t *bytes, size_t size,
                       wave_samples *wave);

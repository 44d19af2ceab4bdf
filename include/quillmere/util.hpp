// util: fatal diagnostics, byte-order codecs and checked stream accessors.
//
// Nothing here returns an error. Every check that fails ends the process
// with one line on stderr and exit status 1:
//
//   file:line:function:operation: system error text     (fatal_errno)
//   file:line:function:operation: unexpected EOF        (fatal_stream, EOF)
//   file:line:function:operation: operation: error text (fatal_stream, error)
//   file:line:function: message                         (fatal_message)
//
// file, line and function are those of the place where the check is
// written, so the fatal forms are macros that capture that place.
#pragma once

// The header needs C++20 (consteval, std::endian): below it, say so rather
// than fail on the first keyword an older standard lacks. MSVC reports its
// standard in _MSVC_LANG.
#if defined(_MSVC_LANG)
#define QUILLMERE_CPLUSPLUS _MSVC_LANG
#else
#define QUILLMERE_CPLUSPLUS __cplusplus
#endif
#if QUILLMERE_CPLUSPLUS < 202002L
#error "<quillmere/util.hpp> needs C++20 or later: compile with -std=c++20 (MSVC: /std:c++20)"
#endif

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// The bare name of the source file, whatever directory the build runs in:
// __FILE_NAME__ where the compiler has it (no build path in the binary),
// else the part of __FILE__ after its last separator, found at compile
// time (MSVC and older g++ give a full path, with / or \ separators).
consteval const char *util_base_name(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}
static_assert(std::string_view(util_base_name("C:\\b\\src\\util.cpp")) ==
              "util.cpp");
static_assert(std::string_view(util_base_name("/b/src/util.cpp")) ==
              "util.cpp");
static_assert(std::string_view(util_base_name("C:/b\\src/util.cpp")) ==
              "util.cpp");
static_assert(std::string_view(util_base_name("util.cpp")) == "util.cpp");
#if defined(__FILE_NAME__)
#define QUILLMERE_FILE_NAME __FILE_NAME__
#else
#define QUILLMERE_FILE_NAME util_base_name(__FILE__)
#endif

// Platform: the path separator that the file routines write and look for.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// The place of a check: pass it as the trailing arguments of a *_at routine.
// (The header's helper macros carry the project's prefix; the fatal forms
// below keep their own names, which are the library's interface.)
#define QUILLMERE_HERE QUILLMERE_FILE_NAME, __LINE__, __func__

// ---------------------------------------------------------------------------
// Fatal forms. They never return.
//
// fatal_errno:   for a failed call whose cause is errno (open, seek, ...).
// fatal_stream:  for a short or failed read, write or close on a stream:
//                "unexpected EOF" when the stream is at its end, else the
//                operation and the error text. After a failed fclose the
//                stream is gone: pass null.
// fatal_message: for an inconsistency found in the data; a fixed text.

[[noreturn]] void fatal_errno_at(const char *op, const char *file, int line,
                                 const char *func);
[[noreturn]] void fatal_stream_at(FILE *stream, const char *op,
                                  const char *file, int line, const char *func);
[[noreturn]] void fatal_message_at(const char *message, const char *file,
                                   int line, const char *func);

// Contained faults. A thread that runs many conversions in one process (a
// whole game, one member after another) turns contain_faults on: its fatal
// forms then end only the conversion, not the process. Each throws a
// contained_fault that holds the line it would have printed, without the
// newline, and prints nothing. What the conversion allocated is freed as the
// throw unwinds; the streams it was given are the caller's to close.
//
//   contain_faults(true);
//   try { convert_wem(&in, &out); }
//   catch (const contained_fault &caught) { ... caught.line ... }
struct contained_fault {
    char line[1200];
};
void contain_faults(bool on);

// A fault's line that a contained fault brought back, passed on as it is:
// printed and the run ended, or, where faults are contained, thrown again.
[[noreturn]] void fatal_line(const char *line);

#define fatal_errno(op) fatal_errno_at((op), QUILLMERE_HERE)
#define fatal_stream(stream, op) fatal_stream_at((stream), (op), QUILLMERE_HERE)
#define fatal_message(message) fatal_message_at((message), QUILLMERE_HERE)

// ---------------------------------------------------------------------------
// Byte-order codecs over caller-owned memory. Pure; no bounds are tested.
// They are defined here so that they inline into per-sample loops.

inline uint16_t read_16_be(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}
inline uint16_t read_16_le(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}
inline uint32_t read_32_be(const uint8_t *bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
           uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}
inline uint32_t read_32_le(const uint8_t *bytes) {
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[1]} << 8 | uint32_t{bytes[0]};
}
inline uint64_t read_64_be(const uint8_t *bytes) {
    return uint64_t{read_32_be(bytes)} << 32 | read_32_be(bytes + 4);
}
inline void write_16_be(uint16_t value, uint8_t *bytes) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}
inline void write_16_le(uint16_t value, uint8_t *bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(bytes, &value, 2); // one store
    } else {
        bytes[0] = static_cast<uint8_t>(value);
        bytes[1] = static_cast<uint8_t>(value >> 8);
    }
}
inline void write_32_be(uint32_t value, uint8_t *bytes) {
    write_16_be(static_cast<uint16_t>(value >> 16), bytes);
    write_16_be(static_cast<uint16_t>(value), bytes + 2);
}
inline void write_32_le(uint32_t value, uint8_t *bytes) {
    write_16_le(static_cast<uint16_t>(value), bytes);
    write_16_le(static_cast<uint16_t>(value >> 16), bytes + 2);
}

// ---------------------------------------------------------------------------
// Checked transfers that the accessors, the file routines and the
// converter's block reads and writes share. Each names the given place in
// its diagnostic: one fread/fwrite of len one-byte items, one fseek from the
// start of the stream. Inline, as the converter calls them once a block.

inline void read_or_die(FILE *stream, void *buffer, uint32_t len,
                        const char *file, int line, const char *func) {
    if (fread(buffer, 1, len, stream) != len)
        fatal_stream_at(stream, "fread", file, line, func);
}

inline void write_or_die(FILE *stream, const void *buffer, uint32_t len,
                         const char *file, int line, const char *func) {
    if (fwrite(buffer, 1, len, stream) != len)
        fatal_stream_at(stream, "fwrite", file, line, func);
}

inline void seek_or_die(FILE *stream, int32_t offset, const char *file,
                        int line, const char *func) {
    if (fseek(stream, offset, SEEK_SET) != 0)
        fatal_errno_at("fseek", file, line, func);
}

// A seek from the start of a stream to a 64-bit offset, past 2 GiB too
// (where long has 32 bits), with seek_or_die's diagnostic.
void seek_64_or_die(FILE *stream, int64_t offset, const char *file, int line,
                    const char *func);

// A seek from the start of a stream that is about to be read, with
// seek_or_die's diagnostic. Where the C library shows the stream's state
// without a system call (glibc), a seek to where the stream already stands,
// or a short step forward or back inside its buffer, makes none: the stream
// then reads on from its buffer. Every other seek is an fseek. The readers'
// _seek twins seek with it.
void seek_for_read_or_die(FILE *stream, int32_t offset, const char *file,
                          int line, const char *func);

// ---------------------------------------------------------------------------
// Checked stream accessors, at the current position. Values are unsigned.

uint8_t get_byte(FILE *stream);
uint16_t get_16_be(FILE *stream);
uint16_t get_16_le(FILE *stream);
uint32_t get_32_be(FILE *stream);
uint32_t get_32_le(FILE *stream);
uint64_t get_64_be(FILE *stream);
void get_bytes(FILE *stream, uint8_t *buffer, uint32_t len);

void put_byte(uint8_t value, FILE *stream);
void put_16_be(uint16_t value, FILE *stream);
void put_16_le(uint16_t value, FILE *stream);
void put_32_be(uint32_t value, FILE *stream);
void put_32_le(uint32_t value, FILE *stream);
void put_bytes(FILE *stream, const uint8_t *buffer, uint32_t len);

// The _seek twins first seek to an absolute offset from the start of the
// stream; the offset goes just before the stream.

uint8_t get_byte_seek(int32_t offset, FILE *stream);
uint16_t get_16_be_seek(int32_t offset, FILE *stream);
uint16_t get_16_le_seek(int32_t offset, FILE *stream);
uint32_t get_32_be_seek(int32_t offset, FILE *stream);
uint32_t get_32_le_seek(int32_t offset, FILE *stream);
uint64_t get_64_be_seek(int32_t offset, FILE *stream);
void get_bytes_seek(int32_t offset, FILE *stream, uint8_t *buffer,
                    uint32_t len);

void put_byte_seek(uint8_t value, int32_t offset, FILE *stream);
void put_16_be_seek(uint16_t value, int32_t offset, FILE *stream);
void put_16_le_seek(uint16_t value, int32_t offset, FILE *stream);
void put_32_be_seek(uint32_t value, int32_t offset, FILE *stream);
void put_32_le_seek(uint32_t value, int32_t offset, FILE *stream);
void put_bytes_seek(int32_t offset, FILE *stream, const uint8_t *buffer,
                    uint32_t len);

// ---------------------------------------------------------------------------
// A command-line tool's start and its files, alike on every platform. None
// of these reports anything.

// Called first thing in main. On POSIX, SIGPIPE and SIGXFSZ are ignored, so
// that a write to a pipe nobody reads, or beyond the file-size limit, fails
// with EPIPE or EFBIG like any other failed write instead of killing the
// process without a word. On Windows, *argc and *argv are replaced by the
// arguments of the wide command line in UTF-8 (an unpaired surrogate kept
// as its three-byte form), so that every name the system allows reaches
// open_file intact.
void start_command_line(int *argc, char ***argv);

// Text for a person on stderr or stdout, formatted as by printf, in one
// write: on a Windows console as UTF-16 (WriteConsoleW), so that names in
// any script show as they are whatever the console's code page; anywhere
// else (a file, a pipe, and every other system) the bytes as they are.
// The fatal forms write their line with it. Reports nothing.
void print_text(FILE *stream, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// fopen, with the path in UTF-8 on Windows too (where fopen takes the ANSI
// code page); errno as fopen leaves it.
FILE *open_file(const char *path, const char *mode);

// Whether path names an existing file that is the very file open as stream:
// the same device and inode on POSIX, the same volume serial number and file
// index on Windows, whatever the spelling of the path (links included).
// False when either cannot be looked up.
bool same_file(FILE *stream, const char *path);

// Renames the file from to to, replacing a file of that name, on Windows too
// (where the C library's rename refuses): 0, or -1 with errno.
int rename_file(const char *from, const char *to);

// A stream that reads size bytes of stream's file from offset as a file of
// its own: reads, seeks and end of file as those of a file that held just
// those bytes. It reads the file with platform_read_at-style calls of its
// own, so that several windows over one file, on several threads, do not
// disturb one another or stream itself, which must stay open while they are.
// Where the C library cannot make such a stream (glibc's can), the bytes
// are copied into a temporary file that goes when it is closed. Null, with errno, when it cannot be made. Closed with fclose.
FILE *open_window(FILE *stream, int64_t offset, int64_t size);

// ---------------------------------------------------------------------------
// File and naming routines. Offsets and sizes are signed 32-bit, lengths and
// ids unsigned 32-bit, except dump's offset and stream_size, which are
// 64-bit. Returned buffers come from malloc and are the caller's to free; a
// returned stream is the caller's to close.

// Copies length bytes from offset of in to the current position of out,
// through a 2048-byte buffer.
void dump(FILE *in, FILE *out, int64_t offset, uint32_t length);

// Reads len bytes at a 64-bit offset of an unbuffered stream (setvbuf
// _IONBF), in one system call where the platform has one (no seek first).
// The stream's own position is not to be relied on afterwards: seek before
// reading through it. A short or failed read is read again through the
// stream, whose seek and read then report it (get_bytes_at:fread:
// unexpected EOF, ...).
void get_bytes_at(int64_t offset, FILE *stream, uint8_t *buffer,
                  uint32_t len);

// The size of a stream in bytes, found by seeking to its end (where the
// stream is left). Fatal, with "fseek" or "ftell", when it cannot be known.
int64_t stream_size(FILE *stream);

// The whole text as a number in base 0 (0x.. hex, 0.. octal, else decimal),
// within the signed 32-bit range. Anything after the number is fatal.
int32_t read_long(const char *text);

// Writes a zero byte at every position from offset up to the next multiple
// of multiple (offset >= 0, multiple >= 1); returns that end offset.
int32_t pad_to_multiple(int32_t offset, int32_t multiple, FILE *stream);

// Opens base/sub/name with mode, creating base and every directory of sub
// on the way; each separator character of sub becomes a path separator.
// sub may be null. Returns null when the file cannot be opened; reports
// nothing.
FILE *open_nested_file(const char *base, const char *sub, char separator,
                       const char *name, const char *mode);

// Creates one directory: 0 when created, -1 when not. Reports nothing.
int make_directory(const char *path);

// The last component of path (after its last separator), inside path.
const char *base_name(const char *path);

// The whole stream in a new buffer (no terminator added); its size goes to
// *size unless size is null. The stream is left at its end.
uint8_t *get_whole_file(FILE *stream, int32_t *size);

// A new string: prefix, id zero-padded to the digit count of max, suffix.
char *number_name(const char *prefix, const char *suffix, uint32_t id,
                  uint32_t max);

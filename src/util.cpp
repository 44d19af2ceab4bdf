// util: fatal diagnostics and checked stream accessors.
#include "util.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Platform layer: the calls that differ between Windows and POSIX (the
// separator is path_separator in util.hpp).
//   platform_mkdir:    create a directory, 0 or -1;
//   platform_tell:     the stream's position in 64 bits, -1 on failure, so
//                      that a stream of 2 GiB or more is seen as such where
//                      long has 32 bits (the Windows ftell truncates it);
//   platform_buffered: for a stream being read, its position and the bytes
//                      its buffer holds before and after it, when the C
//                      library can tell without a system call; else false;
//   platform_step_back: moves such a stream back inside its buffer without
//                      a system call; false when it cannot;
//   and start_command_line, open_file and same_file (util.hpp).

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>

#include <cwchar>

static int platform_mkdir(const char *path) { return _mkdir(path); }
static int64_t platform_tell(FILE *stream) { return _ftelli64(stream); }
static bool platform_buffered(FILE *, int64_t *, int64_t *, int64_t *) {
    return false;
}
static bool platform_step_back(FILE *, int64_t) { return false; }

// UTF-16 to UTF-8 and back. Windows names are sequences of 16-bit units
// that need not pair their surrogates; an unpaired one travels as its own
// three-byte form, so that every name comes back as it was.
static char *utf8_of(const wchar_t *wide) {
    const size_t n = wcslen(wide);
    char *out = static_cast<char *>(malloc(3 * n + 1));
    if (!out) return nullptr;
    char *o = out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint16_t>(wide[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n &&
            static_cast<uint16_t>(wide[i + 1]) >= 0xDC00 &&
            static_cast<uint16_t>(wide[i + 1]) < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) +
                (static_cast<uint16_t>(wide[++i]) - 0xDC00u);
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | c >> 6);
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = static_cast<char>(0xE0 | c >> 12);
            *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | c >> 18);
            *o++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *o = '\0';
    return out;
}

// Null, with errno EINVAL, for bytes that are no such encoding.
static wchar_t *wide_of(const char *utf8) {
    const size_t n = strlen(utf8);
    wchar_t *out = static_cast<wchar_t *>(malloc((n + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    wchar_t *o = out;
    const auto *s = reinterpret_cast<const uint8_t *>(utf8);
    for (size_t i = 0; i < n;) {
        const uint8_t b = s[i];
        const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        uint32_t c = len == 1 ? b : b & (0x7Fu >> len);
        bool bad = (b >= 0x80 && b < 0xC2) || b > 0xF4 || i + len > n;
        for (size_t k = 1; !bad && k < len; ++k) {
            bad = (s[i + k] & 0xC0) != 0x80;
            c = c << 6 | (s[i + k] & 0x3Fu);
        }
        const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (bad || c < least[len] || c > 0x10FFFF) {
            free(out);
            errno = EINVAL;
            return nullptr;
        }
        if (c >= 0x10000) {
            *o++ = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            *o++ = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            *o++ = static_cast<wchar_t>(c);
        }
        i += len;
    }
    *o = L'\0';
    return out;
}

void start_command_line(int *argc, char ***argv) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return; // keep the C runtime's own arguments
    char **args =
        static_cast<char **>(malloc((size_t(count) + 1) * sizeof *args));
    if (!args) return;
    for (int i = 0; i < count; ++i)
        if (!(args[i] = utf8_of(wide[i]))) return;
    args[count] = nullptr;
    LocalFree(wide);
    *argc = count;
    *argv = args; // for the whole run
}

FILE *open_file(const char *path, const char *mode) {
    wchar_t *wide_path = wide_of(path), *wide_mode = wide_of(mode);
    FILE *stream = nullptr;
    if (wide_path && wide_mode) stream = _wfopen(wide_path, wide_mode);
    const int err = errno;
    free(wide_path);
    free(wide_mode);
    errno = err;
    return stream;
}

bool same_file(FILE *stream, const char *path) {
    const auto open = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    BY_HANDLE_FILE_INFORMATION a, b;
    if (open == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(open, &a))
        return false;
    wchar_t *wide_path = wide_of(path);
    if (!wide_path) return false;
    // No access asked for: only the file's identity is read. A directory
    // needs the backup flag to be opened at all.
    const HANDLE other = CreateFileW(
        wide_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    free(wide_path);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(other, &b);
    CloseHandle(other);
    return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}
#else
#include <csignal>
#include <sys/stat.h>
// The umask decides the permissions, as for any program's new directory.
static int platform_mkdir(const char *path) { return mkdir(path, 0777); }
static int64_t platform_tell(FILE *stream) { return ftello(stream); }

#if defined(__GLIBC__)
#include <stdio_ext.h>
// glibc keeps the file offset of a stream that has been seeked once
// (_offset, -1 until then); from then on ftello counts back from it
// without a system call. __freading: read-only, or last used for reading.
// The read pointer's place in the buffer is in the FILE's public fields.
static bool platform_buffered(FILE *stream, int64_t *position, int64_t *behind,
                              int64_t *ahead) {
    if (!__freading(stream) || stream->_offset < 0) return false;
    *position = ftello(stream);
    *behind = stream->_IO_read_ptr - stream->_IO_read_base;
    *ahead = stream->_IO_read_end - stream->_IO_read_ptr;
    return *position >= 0;
}
// Putting back the byte just before glibc's read pointer only moves the
// pointer back one byte: a seek back inside the buffer.
static bool platform_step_back(FILE *stream, int64_t bytes) {
    for (; bytes > 0; --bytes) {
        char *const before = stream->_IO_read_ptr;
        if (before <= stream->_IO_read_base ||
            ungetc(static_cast<unsigned char>(before[-1]), stream) == EOF ||
            stream->_IO_read_ptr != before - 1)
            return false;
    }
    return true;
}
#else
static bool platform_buffered(FILE *, int64_t *, int64_t *, int64_t *) {
    return false;
}
static bool platform_step_back(FILE *, int64_t) { return false; }
#endif

void start_command_line(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

FILE *open_file(const char *path, const char *mode) {
    return fopen(path, mode);
}

bool same_file(FILE *stream, const char *path) {
    struct stat a, b;
    return fstat(fileno(stream), &a) == 0 && stat(path, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
#endif

// ---------------------------------------------------------------------------
// Seeking for a read

void seek_for_read_or_die(FILE *stream, int32_t offset, const char *file,
                          int line, const char *func) {
    // Short steps only: a byte costs a call, so that for a longer one the
    // system call is cheaper (glibc then keeps its buffer all the same).
    const int64_t most_back = 64, most_ahead = 1024;
    int64_t position = 0, behind = 0, ahead = 0;
    // A stream at its end goes through fseek, which clears the indicator.
    if (!feof(stream) &&
        platform_buffered(stream, &position, &behind, &ahead)) {
        int64_t skip = offset - position;
        if (skip < 0 && -skip <= behind && -skip <= most_back &&
            platform_step_back(stream, -skip))
            return;
        // The bytes in between are in the buffer: reading them costs no
        // system call and cannot fail.
        while (skip > 0 && skip <= ahead && skip <= most_ahead) {
            uint8_t scratch[256];
            const size_t piece = skip < 256 ? size_t(skip) : sizeof scratch;
            if (fread(scratch, 1, piece, stream) != piece) break;
            skip -= int64_t(piece);
            ahead -= int64_t(piece);
        }
        if (skip == 0) return;
    }
    seek_or_die(stream, offset, file, line, func);
}

// ---------------------------------------------------------------------------
// Fatal forms
//
// Each saves errno before anything else can change it, flushes stdout so
// that nothing written earlier comes out behind the diagnostic, writes one
// line to stderr and exits with status 1. exit() flushes and closes the
// open streams, so an output file keeps everything written before.

static void print_prefix(const char *op, const char *file, int line,
                         const char *func) {
    fflush(stdout);
    fprintf(stderr, "%s:%d:%s:%s: ", file, line, func, op);
    fflush(stderr);
}

void fatal_errno_at(const char *op, const char *file, int line,
                    const char *func) {
    const int err = errno;
    print_prefix(op, file, line, func);
    fprintf(stderr, "%s\n", strerror(err));
    exit(1);
}

void fatal_stream_at(FILE *stream, const char *op, const char *file, int line,
                     const char *func) {
    const int err = errno;
    print_prefix(op, file, line, func);
    // A stream that has been closed is gone (the caller passes null) and is
    // never tested: a failed close always reports the error text.
    if (stream && strcmp(op, "fclose") != 0 && feof(stream))
        fwrite("unexpected EOF\n", 1, 15, stderr);
    else
        fprintf(stderr, "%s: %s\n", op, strerror(err));
    exit(1);
}

void fatal_message_at(const char *message, const char *file, int line,
                      const char *func) {
    fflush(stdout);
    fprintf(stderr, "%s:%d:%s: %s\n", file, line, func, message);
    exit(1);
}

// ---------------------------------------------------------------------------
// Accessors at the current position: one transfer through a scratch area of
// the value's width.

uint8_t get_byte(FILE *stream) {
    uint8_t b[1];
    read_or_die(stream, b, 1, QUILLMERE_HERE);
    return b[0];
}
uint16_t get_16_be(FILE *stream) {
    uint8_t b[2];
    read_or_die(stream, b, 2, QUILLMERE_HERE);
    return read_16_be(b);
}
uint16_t get_16_le(FILE *stream) {
    uint8_t b[2];
    read_or_die(stream, b, 2, QUILLMERE_HERE);
    return read_16_le(b);
}
uint32_t get_32_be(FILE *stream) {
    uint8_t b[4];
    read_or_die(stream, b, 4, QUILLMERE_HERE);
    return read_32_be(b);
}
uint32_t get_32_le(FILE *stream) {
    uint8_t b[4];
    read_or_die(stream, b, 4, QUILLMERE_HERE);
    return read_32_le(b);
}
uint64_t get_64_be(FILE *stream) {
    uint8_t b[8];
    read_or_die(stream, b, 8, QUILLMERE_HERE);
    return read_64_be(b);
}
void get_bytes(FILE *stream, uint8_t *buffer, uint32_t len) {
    read_or_die(stream, buffer, len, QUILLMERE_HERE);
}

void put_byte(uint8_t value, FILE *stream) {
    write_or_die(stream, &value, 1, QUILLMERE_HERE);
}
void put_16_be(uint16_t value, FILE *stream) {
    uint8_t b[2];
    write_16_be(value, b);
    write_or_die(stream, b, 2, QUILLMERE_HERE);
}
void put_16_le(uint16_t value, FILE *stream) {
    uint8_t b[2];
    write_16_le(value, b);
    write_or_die(stream, b, 2, QUILLMERE_HERE);
}
void put_32_be(uint32_t value, FILE *stream) {
    uint8_t b[4];
    write_32_be(value, b);
    write_or_die(stream, b, 4, QUILLMERE_HERE);
}
void put_32_le(uint32_t value, FILE *stream) {
    uint8_t b[4];
    write_32_le(value, b);
    write_or_die(stream, b, 4, QUILLMERE_HERE);
}
void put_bytes(FILE *stream, const uint8_t *buffer, uint32_t len) {
    write_or_die(stream, buffer, len, QUILLMERE_HERE);
}

// ---------------------------------------------------------------------------
// The _seek twins: a failed seek names the twin, anything after it the plain
// accessor. The readers seek with seek_for_read_or_die.

uint8_t get_byte_seek(int32_t offset, FILE *stream) {
    seek_for_read_or_die(stream, offset, QUILLMERE_HERE);
    return get_byte(stream);
}
uint16_t get_16_be_seek(int32_t offset, FILE *stream) {
    seek_for_read_or_die(stream, offset, QUILLMERE_HERE);
    return get_16_be(stream);
}
uint16_t get_16_le_seek(int32_t offset, FILE *stream) {
    seek_for_read_or_die(stream, offset, QUILLMERE_HERE);
    return get_16_le(stream);
}
uint32_t get_32_be_seek(int32_t offset, FILE *stream) {
    seek_for_read_or_die(stream, offset, QUILLMERE_HERE);
    return get_32_be(stream);
}
uint32_t get_32_le_seek(int32_t offset, FILE *stream) {
    seek_for_read_or_die(stream, offset, QUILLMERE_HERE);
    return get_32_le(stream);
}
uint64_t get_64_be_seek(int32_t offset, FILE *stream) {
    seek_for_read_or_die(stream, offset, QUILLMERE_HERE);
    return get_64_be(stream);
}
void get_bytes_seek(int32_t offset, FILE *stream, uint8_t *buffer,
                    uint32_t len) {
    seek_for_read_or_die(stream, offset, QUILLMERE_HERE);
    get_bytes(stream, buffer, len);
}

void put_byte_seek(uint8_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, QUILLMERE_HERE);
    put_byte(value, stream);
}
void put_16_be_seek(uint16_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, QUILLMERE_HERE);
    put_16_be(value, stream);
}
void put_16_le_seek(uint16_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, QUILLMERE_HERE);
    put_16_le(value, stream);
}
void put_32_be_seek(uint32_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, QUILLMERE_HERE);
    put_32_be(value, stream);
}
void put_32_le_seek(uint32_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, QUILLMERE_HERE);
    put_32_le(value, stream);
}
void put_bytes_seek(int32_t offset, FILE *stream, const uint8_t *buffer,
                    uint32_t len) {
    seek_or_die(stream, offset, QUILLMERE_HERE);
    put_bytes(stream, buffer, len);
}

// ---------------------------------------------------------------------------
// File and naming routines

void dump(FILE *in, FILE *out, int32_t offset, uint32_t length) {
    uint8_t buffer[2048];
    seek_or_die(in, offset, QUILLMERE_HERE);
    while (length != 0) {
        const uint32_t piece = length < sizeof buffer ? length : sizeof buffer;
        read_or_die(in, buffer, piece, QUILLMERE_HERE);
        write_or_die(out, buffer, piece, QUILLMERE_HERE);
        length -= piece;
    }
}

int32_t read_long(const char *text) {
    errno = 0;
    char *end = nullptr;
    const long value = strtol(text, &end, 0);
    // Where long is wider than 32 bits the range is still that of int32_t.
    if (errno == 0 && (value < INT32_MIN || value > INT32_MAX)) errno = ERANGE;
    if (errno != 0) fatal_errno("strtol");
    if (*end != '\0') fatal_message("bad number format");
    return static_cast<int32_t>(value);
}

int32_t pad_to_multiple(int32_t offset, int32_t multiple, FILE *stream) {
    const int32_t end = (offset + multiple - 1) / multiple * multiple;
    for (int32_t p = offset; p < end; ++p)
        put_byte_seek(0, p, stream);
    return end;
}

int make_directory(const char *path) { return platform_mkdir(path); }

FILE *open_nested_file(const char *base, const char *sub, char separator,
                       const char *name, const char *mode) {
    const size_t base_len = strlen(base);
    const size_t sub_len = sub ? strlen(sub) : 0;
    // base, separator, sub, separator, name, NUL
    char *path =
        static_cast<char *>(malloc(base_len + sub_len + strlen(name) + 3));
    if (!path) return nullptr;
    memcpy(path, base, base_len + 1);
    size_t pos = base_len;
    make_directory(path);
    if (sub_len != 0) {
        path[pos++] = path_separator;
        for (size_t i = 0; i < sub_len; ++i, ++pos) {
            if (sub[i] == separator) {
                path[pos] = '\0';
                make_directory(path);
                path[pos] = path_separator;
            } else {
                path[pos] = sub[i];
            }
        }
        path[pos] = '\0';
        make_directory(path);
    }
    path[pos++] = path_separator;
    strcpy(path + pos, name);
    FILE *stream = fopen(path, mode);
    free(path);
    return stream;
}

const char *base_name(const char *path) {
    const char *last = strrchr(path, path_separator);
    return last ? last + 1 : path;
}

uint8_t *get_whole_file(FILE *stream, int32_t *size) {
    if (fseek(stream, 0, SEEK_END) != 0) fatal_errno("fseek");
    const int64_t end = platform_tell(stream);
    if (end < 0) fatal_errno("ftell");
    if (end > INT32_MAX) fatal_message("file size out of range");
    const auto length = static_cast<int32_t>(end);
    if (size) *size = length;
    // malloc(0) may give null; an empty file still gets a buffer to free.
    auto *buffer = static_cast<uint8_t *>(malloc(length ? size_t(length) : 1));
    if (!buffer) fatal_errno("malloc");
    get_bytes_seek(0, stream, buffer, static_cast<uint32_t>(length));
    return buffer;
}

// Decimal digits of n, at least one.
static int decimal_digits(uint32_t n) {
    int digits = 1;
    while (n >= 10)
        n /= 10, ++digits;
    return digits;
}

char *number_name(const char *prefix, const char *suffix, uint32_t id,
                  uint32_t max) {
    if (id > max) fatal_message("id > max");
    const int width = decimal_digits(max);
    const size_t length = strlen(prefix) + size_t(width) + strlen(suffix) + 1;
    char *name = static_cast<char *>(malloc(length));
    if (!name) fatal_errno("malloc");
    snprintf(name, length, "%s%0*u%s", prefix, width, id, suffix);
    return name;
}

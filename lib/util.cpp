// util: fatal diagnostics, checked stream accessors, and the file and naming
// routines. What differs between systems is in the platform layer
// (platform.hpp).
#include <quillmere/util.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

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

void seek_64_or_die(FILE *stream, int64_t offset, const char *file, int line,
                    const char *func) {
    if (platform_seek(stream, offset) != 0)
        fatal_errno_at("fseek", file, line, func);
}

void get_bytes_at(int64_t offset, FILE *stream, uint8_t *buffer,
                  uint32_t len) {
    if (platform_read_at(stream, offset, buffer, len) == int64_t{len}) return;
    // Short, or failed: the same read through the stream tells which, with
    // the diagnostics of a seek and a read.
    seek_64_or_die(stream, offset, QUILLMERE_HERE);
    read_or_die(stream, buffer, len, QUILLMERE_HERE);
}

FILE *platform_fill_copy(FILE *stream, int64_t offset, int64_t size,
                         FILE *copy) {
    static thread_local char piece[1 << 16];
    for (int64_t done = 0; done < size;) {
        const size_t want = size - done < int64_t(sizeof piece)
                                ? size_t(size - done)
                                : sizeof piece;
        const int64_t got =
            platform_read_at(stream, offset + done, piece, want);
        if (got <= 0 || fwrite(piece, 1, size_t(got), copy) != size_t(got)) {
            const int err = got == 0 ? EIO : errno;
            fclose(copy);
            errno = err;
            return nullptr;
        }
        done += got;
    }
    if (fseek(copy, 0, SEEK_SET) != 0) {
        const int err = errno;
        fclose(copy);
        errno = err;
        return nullptr;
    }
    return copy;
}

int64_t stream_size(FILE *stream) {
    if (platform_seek_end(stream) != 0) fatal_errno("fseek");
    const int64_t end = platform_tell(stream);
    if (end < 0) fatal_errno("ftell");
    return end;
}

// ---------------------------------------------------------------------------
// Fatal forms
//
// Each saves errno before anything else can change it, flushes stdout so
// that nothing written earlier comes out behind the diagnostic, writes one
// line to stderr (print_text) and exits with status 1. exit() flushes and
// closes the open streams, so an output file keeps everything written before.

static thread_local bool faults_contained = false;

void contain_faults(bool on) { faults_contained = on; }

// The line of a contained fault, thrown.
[[noreturn]] static void throw_fault(const char *file, int line,
                                     const char *func, const char *op,
                                     const char *text) {
    contained_fault fault;
    if (op)
        snprintf(fault.line, sizeof fault.line, "%s:%d:%s:%s: %s", file, line,
                 func, op, text);
    else
        snprintf(fault.line, sizeof fault.line, "%s:%d:%s: %s", file, line,
                 func, text);
    throw fault;
}

// Each line is written whole, in one write (print_text): on a Windows
// console as UTF-16, so that a path in any script shows as it is; to a
// file or a pipe, the same bytes as ever.

void fatal_errno_at(const char *op, const char *file, int line,
                    const char *func) {
    const int err = errno;
    if (faults_contained) throw_fault(file, line, func, op, strerror(err));
    fflush(stdout);
    print_text(stderr, "%s:%d:%s:%s: %s\n", file, line, func, op,
               strerror(err));
    exit(1);
}

void fatal_stream_at(FILE *stream, const char *op, const char *file, int line,
                     const char *func) {
    const int err = errno;
    if (faults_contained) {
        char text[256];
        if (stream && strcmp(op, "fclose") != 0 && feof(stream))
            snprintf(text, sizeof text, "unexpected EOF");
        else
            snprintf(text, sizeof text, "%s: %s", op, strerror(err));
        throw_fault(file, line, func, op, text);
    }
    fflush(stdout);
    // A stream that has been closed is gone (the caller passes null) and is
    // never tested: a failed close always reports the error text.
    if (stream && strcmp(op, "fclose") != 0 && feof(stream))
        print_text(stderr, "%s:%d:%s:%s: unexpected EOF\n", file, line, func,
                   op);
    else
        print_text(stderr, "%s:%d:%s:%s: %s: %s\n", file, line, func, op, op,
                   strerror(err));
    exit(1);
}

void fatal_line(const char *line) {
    if (faults_contained) {
        contained_fault fault;
        snprintf(fault.line, sizeof fault.line, "%s", line);
        throw fault;
    }
    fflush(stdout);
    fprintf(stderr, "%s\n", line);
    exit(1);
}

void fatal_message_at(const char *message, const char *file, int line,
                      const char *func) {
    if (faults_contained) throw_fault(file, line, func, nullptr, message);
    fflush(stdout);
    print_text(stderr, "%s:%d:%s: %s\n", file, line, func, message);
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

void dump(FILE *in, FILE *out, int64_t offset, uint32_t length) {
    uint8_t buffer[2048];
    seek_64_or_die(in, offset, QUILLMERE_HERE);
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
    FILE *stream = open_file(path, mode);
    const int err = errno;
    free(path);
    errno = err;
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

// ---------------------------------------------------------------------------
// Text for a person (after every check above, whose lines the diagnostics
// name)

#include <cstdarg>

void print_text(FILE *stream, const char *format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    char *text = small;
    if (size_t(n) >= sizeof small) {
        text = static_cast<char *>(malloc(size_t(n) + 1));
        if (!text) return;
        va_start(args, format);
        vsnprintf(text, size_t(n) + 1, format, args);
        va_end(args);
    }
    if (!platform_write_console(stream, text, size_t(n)))
        fwrite(text, 1, size_t(n), stream);
    if (text != small) free(text);
}

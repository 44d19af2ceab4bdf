// util: fatal diagnostics and checked stream accessors.
#include "util.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
// Checked transfers shared by the accessors; the place they report is the
// accessor's own.

void read_or_die(FILE *stream, void *buffer, uint32_t len, const char *file,
                 int line, const char *func) {
    if (fread(buffer, 1, len, stream) != len)
        fatal_stream_at(stream, "fread", file, line, func);
}

void write_or_die(FILE *stream, const void *buffer, uint32_t len,
                  const char *file, int line, const char *func) {
    if (fwrite(buffer, 1, len, stream) != len)
        fatal_stream_at(stream, "fwrite", file, line, func);
}

void seek_or_die(FILE *stream, int32_t offset, const char *file, int line,
                 const char *func) {
    if (fseek(stream, offset, SEEK_SET) != 0)
        fatal_errno_at("fseek", file, line, func);
}

// ---------------------------------------------------------------------------
// Accessors at the current position: one transfer through a scratch area of
// the value's width.

uint8_t get_byte(FILE *stream) {
    uint8_t b[1];
    read_or_die(stream, b, 1, HERE);
    return b[0];
}
uint16_t get_16_be(FILE *stream) {
    uint8_t b[2];
    read_or_die(stream, b, 2, HERE);
    return read_16_be(b);
}
uint16_t get_16_le(FILE *stream) {
    uint8_t b[2];
    read_or_die(stream, b, 2, HERE);
    return read_16_le(b);
}
uint32_t get_32_be(FILE *stream) {
    uint8_t b[4];
    read_or_die(stream, b, 4, HERE);
    return read_32_be(b);
}
uint32_t get_32_le(FILE *stream) {
    uint8_t b[4];
    read_or_die(stream, b, 4, HERE);
    return read_32_le(b);
}
uint64_t get_64_be(FILE *stream) {
    uint8_t b[8];
    read_or_die(stream, b, 8, HERE);
    return read_64_be(b);
}
void get_bytes(FILE *stream, uint8_t *buffer, uint32_t len) {
    read_or_die(stream, buffer, len, HERE);
}

void put_byte(uint8_t value, FILE *stream) {
    write_or_die(stream, &value, 1, HERE);
}
void put_16_be(uint16_t value, FILE *stream) {
    uint8_t b[2];
    write_16_be(value, b);
    write_or_die(stream, b, 2, HERE);
}
void put_16_le(uint16_t value, FILE *stream) {
    uint8_t b[2];
    write_16_le(value, b);
    write_or_die(stream, b, 2, HERE);
}
void put_32_be(uint32_t value, FILE *stream) {
    uint8_t b[4];
    write_32_be(value, b);
    write_or_die(stream, b, 4, HERE);
}
void put_32_le(uint32_t value, FILE *stream) {
    uint8_t b[4];
    write_32_le(value, b);
    write_or_die(stream, b, 4, HERE);
}
void put_bytes(FILE *stream, const uint8_t *buffer, uint32_t len) {
    write_or_die(stream, buffer, len, HERE);
}

// ---------------------------------------------------------------------------
// The _seek twins: a failed seek names the twin, anything after it the plain
// accessor.

uint8_t get_byte_seek(int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    return get_byte(stream);
}
uint16_t get_16_be_seek(int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    return get_16_be(stream);
}
uint16_t get_16_le_seek(int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    return get_16_le(stream);
}
uint32_t get_32_be_seek(int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    return get_32_be(stream);
}
uint32_t get_32_le_seek(int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    return get_32_le(stream);
}
uint64_t get_64_be_seek(int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    return get_64_be(stream);
}
void get_bytes_seek(int32_t offset, FILE *stream, uint8_t *buffer,
                    uint32_t len) {
    seek_or_die(stream, offset, HERE);
    get_bytes(stream, buffer, len);
}

void put_byte_seek(uint8_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    put_byte(value, stream);
}
void put_16_be_seek(uint16_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    put_16_be(value, stream);
}
void put_16_le_seek(uint16_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    put_16_le(value, stream);
}
void put_32_be_seek(uint32_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    put_32_be(value, stream);
}
void put_32_le_seek(uint32_t value, int32_t offset, FILE *stream) {
    seek_or_die(stream, offset, HERE);
    put_32_le(value, stream);
}
void put_bytes_seek(int32_t offset, FILE *stream, const uint8_t *buffer,
                    uint32_t len) {
    seek_or_die(stream, offset, HERE);
    put_bytes(stream, buffer, len);
}

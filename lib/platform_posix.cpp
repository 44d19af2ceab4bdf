// platform_posix: the util library's POSIX layer (Linux, macOS, the BSDs).
#ifndef _WIN32
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <quillmere/util.hpp>

// The umask decides the permissions, as for any program's new directory.
int platform_mkdir(const char *path) { return mkdir(path, 0777); }
int64_t platform_tell(FILE *stream) { return ftello(stream); }
int platform_seek(FILE *stream, int64_t offset) {
    // off_t has 64 bits: the build asks for 64-bit file offsets on 32-bit
    // hosts too (_FILE_OFFSET_BITS).
    static_assert(sizeof(off_t) == 8);
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}
int platform_seek_end(FILE *stream) { return fseeko(stream, 0, SEEK_END); }
int64_t platform_read_at(FILE *stream, int64_t offset, void *buffer,
                         size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t got =
            pread(fileno(stream), static_cast<char *>(buffer) + done,
                  len - done, static_cast<off_t>(offset) + off_t(done));
        if (got < 0) return -1;
        if (got == 0) break;
        done += size_t(got);
    }
    return int64_t(done);
}

int platform_write_at(FILE *stream, int64_t offset, const void *buffer,
                      size_t len) {
    for (size_t done = 0; done < len;) {
        const ssize_t put =
            pwrite(fileno(stream), static_cast<const char *>(buffer) + done,
                   len - done, static_cast<off_t>(offset) + off_t(done));
        if (put < 0) return -1;
        done += size_t(put);
    }
    return 0;
}

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
// copy_file_range: the kernel moves the bytes (on some file systems it
// only shares them), with explicit offsets on both sides. A kernel or file
// system that cannot (ENOSYS, EXDEV, EINVAL, EOPNOTSUPP) is told apart by
// the first call, which then copied nothing.
int64_t platform_copy_at(FILE *in, int64_t in_offset, FILE *out,
                         int64_t out_offset, int64_t len) {
    int64_t done = 0;
    while (done < len) {
        loff_t from = in_offset + done, to = out_offset + done;
        const int64_t left = len - done;
        const ssize_t got =
            copy_file_range(fileno(in), &from, fileno(out), &to,
                            size_t(left < (int64_t{1} << 30) ? left : int64_t{1} << 30), 0);
        if (got < 0) {
            if (done == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                              errno == EOPNOTSUPP || errno == EBADF))
                return 0;
            return -1;
        }
        if (got == 0) {
            errno = EIO; // the input ended before its range did
            return -1;
        }
        done += got;
    }
    return done;
}
#else
int64_t platform_copy_at(FILE *, int64_t, FILE *, int64_t, int64_t) { return 0; }
#endif

#if defined(__GLIBC__)
#include <stdio_ext.h>
// glibc keeps the file offset of a stream that has been seeked once
// (_offset, -1 until then); from then on ftello counts back from it
// without a system call. __freading: read-only, or last used for reading.
// The read pointer's place in the buffer is in the FILE's public fields.
bool platform_buffered(FILE *stream, int64_t *position, int64_t *behind,
                       int64_t *ahead) {
    if (!__freading(stream) || stream->_offset < 0) return false;
    *position = ftello(stream);
    *behind = stream->_IO_read_ptr - stream->_IO_read_base;
    *ahead = stream->_IO_read_end - stream->_IO_read_ptr;
    return *position >= 0;
}
// Putting back the byte just before glibc's read pointer only moves the
// pointer back one byte: a seek back inside the buffer.
bool platform_step_back(FILE *stream, int64_t bytes) {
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
bool platform_buffered(FILE *, int64_t *, int64_t *, int64_t *) {
    return false;
}
bool platform_step_back(FILE *, int64_t) { return false; }
#endif

bool platform_write_console(FILE *, const char *, size_t) { return false; }
bool platform_start_erasing(FILE *) { return true; }
void platform_end_erasing(FILE *) {}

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

int rename_file(const char *from, const char *to) { return rename(from, to); }

#if defined(__GLIBC__)
// A window over the file: a stream of the C library's own whose reads are
// preads at the window's offset. Each window keeps its own position, so
// windows on several threads share the file's descriptor safely.
namespace {
struct window {
    int fd;
    off_t offset, size, position;
};
} // namespace

static ssize_t window_read(void *cookie, char *buffer, size_t len) {
    auto *w = static_cast<window *>(cookie);
    const off_t left = w->size - w->position;
    if (left <= 0) return 0;
    if (off_t(len) > left) len = size_t(left);
    const ssize_t got = pread(w->fd, buffer, len, w->offset + w->position);
    if (got > 0) w->position += got;
    return got;
}

static int window_seek(void *cookie, off64_t *offset, int whence) {
    auto *w = static_cast<window *>(cookie);
    const off_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? w->position
                                            : w->size;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    const off_t to = base + off_t(*offset);
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    w->position = to;
    *offset = to;
    return 0;
}

static int window_close(void *cookie) {
    delete static_cast<window *>(cookie);
    return 0;
}

FILE *open_window(FILE *stream, int64_t offset, int64_t size) {
    auto *w = new window{fileno(stream), off_t(offset), off_t(size), 0};
    cookie_io_functions_t io{};
    io.read = window_read;
    io.seek = window_seek;
    io.close = window_close;
    FILE *file = fopencookie(w, "rb", io);
    if (!file) delete w;
    return file;
}
#else
// No such streams here: a temporary file with a copy of the bytes.
FILE *open_window(FILE *stream, int64_t offset, int64_t size) {
    FILE *copy = tmpfile();
    return copy ? platform_fill_copy(stream, offset, size, copy) : nullptr;
}
#endif
#endif

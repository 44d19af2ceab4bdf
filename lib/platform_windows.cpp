// platform_windows: the util library's Windows layer. Names are UTF-8 in
// the library and UTF-16 in the system's calls; the wide calls are used
// throughout, so that any name the system allows can be opened, whatever
// the ANSI code page.
#ifdef _WIN32
#include "platform.hpp"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <quillmere/util.hpp>

int64_t platform_tell(FILE *stream) { return _ftelli64(stream); }
int platform_seek(FILE *stream, int64_t offset) {
    return _fseeki64(stream, offset, SEEK_SET);
}
int platform_seek_end(FILE *stream) { return _fseeki64(stream, 0, SEEK_END); }
// ReadFile at the offset given in an OVERLAPPED (which on a handle opened
// for synchronous reads also moves the file's pointer: callers seek before
// any read of their own).
int64_t platform_read_at(FILE *stream, int64_t offset, void *buffer,
                         size_t len) {
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (file == INVALID_HANDLE_VALUE) return -1;
    size_t done = 0;
    while (done < len) {
        OVERLAPPED at{};
        const uint64_t from = uint64_t(offset) + done;
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        const size_t left = len - done;
        DWORD got = 0;
        if (!ReadFile(file, static_cast<char *>(buffer) + done,
                      static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000),
                      &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            errno = EIO;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return int64_t(done);
}
int platform_write_at(FILE *stream, int64_t offset, const void *buffer,
                      size_t len) {
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (file == INVALID_HANDLE_VALUE) return -1;
    for (size_t done = 0; done < len;) {
        OVERLAPPED at{};
        const uint64_t to = uint64_t(offset) + done;
        at.Offset = static_cast<DWORD>(to);
        at.OffsetHigh = static_cast<DWORD>(to >> 32);
        const size_t left = len - done;
        DWORD put = 0;
        if (!WriteFile(file, static_cast<const char *>(buffer) + done,
                       static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000),
                       &put, &at)) {
            errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
            return -1;
        }
        done += put;
    }
    return 0;
}
// No copy within the system here: the caller reads and writes.
int64_t platform_copy_at(FILE *, int64_t, FILE *, int64_t, int64_t) { return 0; }

bool platform_buffered(FILE *, int64_t *, int64_t *, int64_t *) {
    return false;
}
bool platform_step_back(FILE *, int64_t) { return false; }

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

// The console behind a stream, or null where it is none.
static HANDLE console_of(FILE *stream) {
    const auto handle =
        reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
        return nullptr;
    return handle;
}

bool platform_write_console(FILE *stream, const char *text, size_t size) {
    const HANDLE console = console_of(stream);
    if (!console) return false;
    char *copy = static_cast<char *>(malloc(size + 1));
    if (!copy) return false;
    memcpy(copy, text, size);
    copy[size] = '\0';
    wchar_t *wide = wide_of(copy);
    free(copy);
    if (!wide) return false;
    // Whatever the C library holds for the stream goes first.
    fflush(stream);
    bool written = true;
    for (const wchar_t *at = wide, *end = wide + wcslen(wide); at < end;) {
        DWORD done = 0;
        const DWORD piece = static_cast<DWORD>(end - at < 8192 ? end - at : 8192);
        if (!WriteConsoleW(console, at, piece, &done, nullptr) || done == 0) {
            written = false;
            break;
        }
        at += done;
    }
    free(wide);
    return written;
}

// The console's mode before platform_start_erasing changed it.
static DWORD mode_before = 0;
static bool mode_changed = false;

bool platform_start_erasing(FILE *stream) {
    const HANDLE console = console_of(stream);
    DWORD mode = 0;
    if (!console || !GetConsoleMode(console, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    if (!SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    mode_before = mode;
    mode_changed = true;
    return true;
}

void platform_end_erasing(FILE *stream) {
    const HANDLE console = console_of(stream);
    if (console && mode_changed) SetConsoleMode(console, mode_before);
    mode_changed = false;
}

int platform_mkdir(const char *path) {
    wchar_t *wide_path = wide_of(path);
    if (!wide_path) return -1;
    const int status = _wmkdir(wide_path);
    const int err = errno;
    free(wide_path);
    errno = err;
    return status;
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
// The errno of a failed Win32 file call, for the few errors a rename meets.
static int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

// MoveFileExW with MOVEFILE_REPLACE_EXISTING: a file of the new name is
// replaced, as by a POSIX rename (the C library's rename refuses).
int rename_file(const char *from, const char *to) {
    wchar_t *wide_from = wide_of(from), *wide_to = wide_of(to);
    int status = -1;
    if (wide_from && wide_to) {
        if (MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING))
            status = 0;
        else
            errno = errno_of(GetLastError());
    }
    const int err = errno;
    free(wide_from);
    free(wide_to);
    errno = err;
    return status;
}

// A window: no stream of the C library can read a part of a file, so the
// bytes are copied into a temporary file, marked so that Windows keeps it in
// memory where it can and deletes it when the stream is closed.
FILE *open_window(FILE *stream, int64_t offset, int64_t size) {
    wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
    const DWORD got_folder = GetTempPathW(MAX_PATH + 1, folder);
    if (got_folder == 0 || got_folder > MAX_PATH ||
        GetTempFileNameW(folder, L"qm", 0, name) == 0) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    const HANDLE file = CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        DeleteFileW(name);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file),
                                   _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        errno = EIO;
        return nullptr;
    }
    FILE *copy = _fdopen(fd, "w+b");
    if (!copy) {
        _close(fd);
        errno = EIO;
        return nullptr;
    }
    return platform_fill_copy(stream, offset, size, copy);
}
#endif

// platform: the calls of the util library that differ between Windows and
// POSIX, each in one place (platform_windows.cpp, platform_posix.cpp). None
// of them reports anything. Not installed: the library's interface is
// <quillmere/util.hpp>, whose start_command_line, open_file, same_file and
// rename_file are defined in the platform files too.
#pragma once

#include <cstdint>
#include <cstdio>

// Creates a directory: 0, or -1 with errno.
int platform_mkdir(const char *path);

// The stream's position in 64 bits, -1 on failure, so that a stream of
// 2 GiB or more is seen as such where long has 32 bits (the Windows ftell
// truncates it).
int64_t platform_tell(FILE *stream);

// Seeks from the start of the stream to a 64-bit offset, past 2 GiB where
// long has 32 bits: 0, or non-zero with errno, as fseek.
int platform_seek(FILE *stream, int64_t offset);

// Seeks to the end of the stream: 0, or non-zero with errno.
int platform_seek_end(FILE *stream);

// Reads up to len bytes at a 64-bit offset of the stream's file, in one
// system call where there is one (pread) and without the stream's buffer:
// the count read (short at the end of the file), or -1 with errno.
int64_t platform_read_at(FILE *stream, int64_t offset, void *buffer,
                         size_t len);

// Writes len bytes at a 64-bit offset of the stream's file, without the
// stream's buffer (pwrite): 0, or -1 with errno. Writes of several threads
// into one file at other offsets do not disturb one another.
int platform_write_at(FILE *stream, int64_t offset, const void *buffer,
                      size_t len);

// Copies len bytes from in_offset of in's file to out_offset of out's
// within the system, where it can (copy_file_range on Linux), with no
// stream's buffer or position involved: the count copied; 0 when these
// files cannot be copied so, and nothing was; -1 with errno on a failure.
int64_t platform_copy_at(FILE *in, int64_t in_offset, FILE *out,
                         int64_t out_offset, int64_t len);

// For a stream being read: its position and the bytes its buffer holds
// before and after it, when the C library can tell without a system call;
// else false.
bool platform_buffered(FILE *stream, int64_t *position, int64_t *behind,
                       int64_t *ahead);

// Moves such a stream back inside its buffer without a system call; false
// when it cannot.
bool platform_step_back(FILE *stream, int64_t bytes);

// A window's copy (open_window, where the C library has no streams of its
// own making): size bytes from offset of stream's file written to copy, a
// new temporary file, which is then rewound. copy, or null with errno once
// copy is closed.
FILE *platform_fill_copy(FILE *stream, int64_t offset, int64_t size,
                         FILE *copy);

// A terminal's text (print_text): on a Windows console, text (UTF-8) is
// written as UTF-16 with WriteConsoleW, so that every character shows
// whatever the console's code page: true. False, with nothing written,
// where stream is no console (a file, a pipe, and any stream elsewhere),
// and for bytes that are no UTF-8.
bool platform_write_console(FILE *stream, const char *text, size_t size);

// Whether stream, a terminal, takes the erase sequence ESC [ K: on Windows
// where the console's virtual-terminal processing is on, turned on here
// where it can be (until platform_end_erasing turns it back); elsewhere
// always.
bool platform_start_erasing(FILE *stream);
void platform_end_erasing(FILE *stream);

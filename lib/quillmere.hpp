// quillmere: the converter's own settings that its tests depend on, and the
// place of its command line's checks. Not installed; the library's headers
// are util.hpp and convert.hpp.
#pragma once

#include <cstddef>

// The size of the buffer that the converter gives each of its two streams:
// fewer system calls for the block reads and writes. The output reaches the
// file in writes of this size, the last one at the close.
inline constexpr size_t stream_buffer_size = size_t{1} << 16;

// The checks of the command line and the walk were first written in the
// converter's main(), and the place they print (quillmere.cpp, their line
// there, main) is what users' scripts match on: they keep it, wherever they
// now run. fatal_message_at("...", QUILLMERE_MAIN(292)).
#define QUILLMERE_MAIN(line) "quillmere.cpp", line, "main"

// The walk's checks of a PCM "fmt " (--wav) keep the place they were
// first written at, wherever the walk's lines now lie.
#define QUILLMERE_WALK(line) "quillmere.cpp", line, "walk"

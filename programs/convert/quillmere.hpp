// quillmere: the converter's own settings that its tests depend on. Not
// installed; the library's header is util.hpp.
#pragma once

#include <cstddef>

// The size of the buffer that the converter gives each of its two streams:
// fewer system calls for the block reads and writes. The output reaches the
// file in writes of this size, the last one at the close.
inline constexpr size_t stream_buffer_size = size_t{1} << 16;

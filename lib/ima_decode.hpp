// ima_decode: the converter's block decoder (ima_decode.cpp), for
// decode_ms_ima in quillmere.cpp.
#pragma once

#include <cstdint>

// Decodes count blocks that lie back to back at blocks (each already
// checked: step indexes at most 88, padding nibbles zero), into count PCM
// buffers of pcm_bytes back to back at pcm, as interleaved 16-bit
// little-endian frames. Returns the number of samples written. The vector
// decoders read up to 15 bytes past the last block: blocks must have room
// for them.
uint32_t decode_blocks(const uint8_t *blocks, uint32_t count, bool big_endian,
                       uint32_t channels, uint32_t block_size, uint8_t *pcm,
                       uint32_t pcm_bytes);

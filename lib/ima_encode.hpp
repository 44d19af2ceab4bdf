// ima_encode: the IMA ADPCM block encoder (ima_encode.cpp), the decoder's
// inverse (ima_decode.cpp): 16-bit PCM frames into the uninterleaved block
// layout that decode_ms_ima reads, for the programs that put sounds back.
//
// A block of block_size bytes holds one part per channel, one after the
// other, of block_size / channels bytes each: the header sample (in the
// container's byte order), the step index, a reserved byte (0), then the
// codes, low nibble first, the last byte's high nibble 0. A part holds
// 2 * (block_size / channels - 4) samples: the header sample, then one
// sample per code.
//
// The geometry is checked as the decoder checks it, with the decoder's
// lines and through the fatal forms of util.hpp (so that, on a thread that
// contains its faults, they are thrown as contained_fault): channels and
// block size not zero, a block size that divides evenly by channels, a
// multiple of 4 bytes a channel, and more than 4.
#pragma once

#include <cstdint>

// The frames that one block holds at a geometry.
uint32_t ms_ima_frames_per_block(uint32_t channels, uint32_t block_size);

// The blocks that frames frames take at a geometry, the last one padded:
// the encoder writes this many times block_size bytes.
uint64_t ms_ima_blocks(uint64_t frames, uint32_t channels,
                       uint32_t block_size);

// Encodes frames interleaved 16-bit frames of channels samples at pcm into
// ms_ima_blocks(frames, channels, block_size) whole blocks at out. The last
// block's missing frames repeat each channel's last sample, which the codes
// then hold without a step.
//
// Each channel's part of each block is searched on its own: its step index
// and codes are those that a pruned search over the decoder's states finds
// with the least squared error between the decoded samples and the input,
// as the decoder's exact arithmetic gives them (its header sample is the
// input's own). jobs threads share the blocks (0 counts as 1); the bytes
// are the same whatever jobs is.
//
// Returns the squared error of the decoded samples against the input's,
// summed over every sample of the frames given (the padding left out).
//
// The search works out the codes tried eight states at a time in SIMD
// lanes where the build has them (SSE2 on x86-64, NEON on 64-bit Arm, not
// with QUILLMERE_SCALAR), else, or where search is portable, one state at a
// time; the bytes are the same either way.
enum class ima_search { lanes, portable };
uint64_t encode_ms_ima(const int16_t *pcm, uint64_t frames, uint32_t channels,
                       uint32_t block_size, bool big_endian, uint8_t *out,
                       unsigned jobs, ima_search search = ima_search::lanes);

// Whether this build's search has the vector form.
bool ms_ima_search_has_lanes();

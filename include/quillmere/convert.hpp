// convert: a .wem to a 16-bit PCM WAVE file, as the converter does it, for
// any program that converts (the converter itself, the unpacker's --wav).
//
// Every routine here reports a failure through the fatal forms of util.hpp:
// one line, then the process ends, or, on a thread that contains its faults
// (contain_faults), a contained_fault is thrown with that same line. Either
// way the streams given are closed and the memory taken is freed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The converter's walk: a RIFF/RIFX .wem holding uninterleaved IMA ADPCM
// (codec 0x2) from *in, a WAVE header and the decoded samples for each of
// its "data" chunks to *out. Both streams are closed at the end, out first,
// and each is set to null once it is closed: after a contained fault the
// caller closes what is left.
void convert_wem(FILE **in, FILE **out);

// A PCM .wem (see wem_is_pcm) as a canonical 16-bit PCM WAVE file: for each
// "data" chunk the converter's 44-byte header and the same samples,
// little-endian (a RIFX file's samples swapped). Streams as convert_wem.
void convert_pcm_wem(FILE **in, FILE **out);

// --wav's conversion: convert_wem, or convert_pcm_wem with pcm, that also
// keeps the sound designer's loop points ("smpl"), markers ("cue ") and
// their labels (a "LIST" chunk of type "adtl": "labl", "note", "ltxt"),
// written after the samples in the order the .wem has them, little-endian,
// and counted in the RIFF size; the header and samples before them are
// byte for byte those of convert_wem. A cue point's chunk becomes "data",
// its chunk start and block start 0; every sample position stays as it
// is. Only a .wem of one "data" chunk keeps them (the positions count its
// samples). A chunk of these kinds that breaks its layout (a count its
// size cannot hold, a loop or cue point past the end of the samples), or
// that has no one "data" chunk to go with, is left out: one text for each,
// without newline, appended to warnings ("\"smpl\" chunk at byte 88: ...;
// left out"); the conversion goes on. Streams and faults as convert_wem.
void convert_keeping_loops(FILE **in, FILE **out, bool pcm,
                           std::vector<std::string> *warnings);

// Whether a "fmt " chunk's payload (fmt_size bytes, in the container's byte
// order) describes 16-bit PCM that convert_pcm_wem converts: format tag
// 0x0001 or 0xFFFE, 16 bits a sample, a block align of channels x 2, a byte
// rate of sample rate x block align, and in the 40-byte extensible form a
// PCM sub-format. Anything else (other codecs stored under 0xFFFE too) is
// not PCM.
bool wem_is_pcm(const uint8_t *fmt, uint32_t fmt_size, bool big_endian);

// The converter's 44-byte PCM WAVE header for pcm_size bytes of samples:
// RIFF size, "fmt " of 16 bytes (tag 1, channels, rate, byte rate, block
// align, 16 bits), "data" and its size, little-endian.
void put_wave_header(FILE *out, uint32_t channels, uint32_t sample_rate,
                     uint32_t pcm_size);

// Test support: builders for RIFF/RIFX containers and IMA ADPCM blocks, a
// small IMA ADPCM encoder, and a runner for the built binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// --- Containers -----------------------------------------------------------

bytes u16(bool big_endian, uint16_t v);
bytes u32(bool big_endian, uint32_t v);
bytes cat(std::initializer_list<bytes> parts);
bytes text(const char *s); // the bytes of s, without its NUL

// A chunk: id, size (the payload's length unless given), payload.
bytes chunk(bool big_endian, const char *id, const bytes &payload);
bytes chunk_sized(bool big_endian, const char *id, uint32_t size,
                  const bytes &payload);

// A 24-byte "fmt " chunk with the given fields (byte rate and bits per
// sample filled in plausibly, as a writer would).
bytes fmt_chunk(bool big_endian, uint16_t channels, uint32_t sample_rate,
                uint16_t block_size, uint16_t codec = 2);

// "RIFF"/"RIFX", the size (4 + the chunks' length unless given), "WAVE".
bytes container(bool big_endian, const bytes &chunks);
bytes container_sized(bool big_endian, uint32_t riff_size, const bytes &chunks);

// The usual file: one "fmt " chunk (codec 2), then one "data" chunk.
bytes wem_file(bool big_endian, uint16_t channels, uint16_t block_size,
               const bytes &payload, uint32_t sample_rate = 48000);

// One channel's part of a block: header sample, step index, reserved byte,
// code bytes.
bytes part(bool big_endian, int16_t first, uint8_t step_index,
           const bytes &codes, uint8_t reserved = 0);

// Little-endian values inside a byte string.
uint16_t read_16_le_of(const bytes &b, size_t at);
uint32_t read_32_le_of(const bytes &b, size_t at);

// --- Reference decoding and encoding --------------------------------------

// One IMA ADPCM decoding step, written out plainly: returns the new sample
// and updates the predictor and step index.
int16_t ima_reference_step(int32_t &predictor, int32_t &step_index,
                           unsigned code);

// Reference decode of a whole payload into interleaved samples.
std::vector<int16_t> ima_reference_decode(const bytes &payload, bool big_endian,
                                          unsigned channels,
                                          unsigned block_size);

// Encodes interleaved samples into whole blocks (the tail padded with
// silence). Each code is the one of the 16 that lands closest.
bytes ima_encode(const std::vector<int16_t> &interleaved, unsigned channels,
                 unsigned block_size, bool big_endian);

// A stereo tone: left at freq_left Hz, right at freq_right Hz.
std::vector<int16_t> stereo_tone(unsigned sample_rate, unsigned frames,
                                 double freq_left, double freq_right,
                                 double amplitude);

// The little-endian bytes of interleaved samples.
bytes pcm_bytes(const std::vector<int16_t> &samples);

// The 44-byte header quillmere writes, computed independently.
bytes expected_wave_header(uint32_t channels, uint32_t sample_rate,
                           uint32_t pcm_size);

// --- Streams and diagnostics ---------------------------------------------

// A temporary stream holding data, positioned at its start.
FILE *stream_of(const bytes &data);
// Everything in a stream (which is left at its end).
bytes stream_contents(FILE *f);

// Streams whose next transfer fails with a system error; *text receives
// the system's text for it. A read error: on POSIX a directory opened for
// reading, on Windows a stream opened only for writing. A write error: on
// POSIX /dev/full, unbuffered (a full disk); on Windows a stream opened only
// for reading.
FILE *failing_read_stream(std::string *text);
FILE *failing_write_stream(std::string *text);
// A pipe, on which a seek fails; *text receives the system's text for that.
// Null where the platform reports no error for a seek on a pipe.
FILE *unseekable_stream(std::string *text);

// The regular expression (POSIX or ECMAScript) matching s literally.
std::string regex_literal(const std::string &s);
// The whole diagnostic line "util.cpp:LINE:func:rest\n", any line number,
// as a death-test regular expression.
std::string util_diagnostic(const std::string &func, const std::string &rest);
// Whether text is exactly the line "file:LINE:func:rest\n" for some
// positive line number.
bool is_diagnostic(const std::string &text, const std::string &file,
                   const std::string &func, const std::string &rest);

// --- Files and the binary -------------------------------------------------

// Paths are UTF-8 text everywhere, on Windows too; these convert.
std::filesystem::path native_path(const std::string &utf8);
std::string utf8_path(const std::filesystem::path &path);
std::string temp_dir(); // a fresh directory for one test
void write_file(const std::string &path, const bytes &data);
bytes read_file(const std::string &path); // empty if missing
bool file_exists(const std::string &path);

struct run_result {
    int status; // exit status, or -1 if the process did not exit normally
    std::string out, err;
};

// Runs the quillmere binary under test with the given arguments, with
// SIGPIPE and SIGXFSZ at their default actions whatever the test's own.
// The environment may name another binary (QUILLMERE_BIN) and a command to
// run it under (QUILLMERE_WRAPPER, split at blanks, e.g. valgrind). With
// as_user >= 0 the binary runs under that user and group id (needs root).
run_result run_quillmere(const std::vector<std::string> &args,
                         int as_user = -1);
// POSIX: extra conditions for one run, set up in the child before it starts
// the binary.
struct run_setup {
    long file_size_limit = -1; // RLIMIT_FSIZE in bytes; -1: none
    // The binary's descriptor 3 is the write end of a pipe whose reader
    // takes one byte and then closes it.
    bool pipe_on_3 = false;
};
run_result run_quillmere_with(const std::vector<std::string> &args,
                              const run_setup &setup);
// Converts a .wem held in memory; the output's bytes land in *wav.
run_result convert(const bytes &wem, bytes *wav);

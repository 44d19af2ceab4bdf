// Test support: container and block builders, a reference IMA ADPCM decoder
// and encoder, and a runner for the built binary.
#include "fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fs = std::filesystem;

// --- Containers -----------------------------------------------------------

bytes u16(bool big_endian, uint16_t v) {
    // The narrowing cast keeps just the low byte. 0x1234 becomes 12 34 in big-endian order and 34
    // 12 in little-endian order.
    const auto hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
    return big_endian ? bytes{hi, lo} : bytes{lo, hi};
}

// Both the halves and the bytes within them have to follow the order: 0x11223344 in little-endian
// is 44 33 from the low half, then 22 11 from the high one.
bytes u32(bool big_endian, uint32_t v) {
    bytes hi = u16(big_endian, static_cast<uint16_t>(v >> 16));
    bytes lo = u16(big_endian, static_cast<uint16_t>(v));
    return big_endian ? cat({hi, lo}) : cat({lo, hi});
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The terminating zero is not copied, so a four-letter tag takes exactly four bytes.
bytes text(const char *s) { return bytes(s, s + std::strlen(s)); }

// The size field is written as given and never compared with the payload, so a chunk can claim
// more or less than it holds. No padding byte follows an odd payload, and id has to be four
// characters long, which is not checked.
bytes chunk_sized(bool big_endian, const char *id, uint32_t size,
                  const bytes &payload) {
    return cat({text(id), u32(big_endian, size), payload});
}

bytes chunk(bool big_endian, const char *id, const bytes &payload) {
    return chunk_sized(big_endian, id, static_cast<uint32_t>(payload.size()),
                       payload);
}

bytes fmt_chunk(bool big_endian, uint16_t channels, uint32_t sample_rate,
                uint16_t block_size, uint16_t codec) {
    const bool be = big_endian;
    // The payload is always 24 bytes. The byte rate multiplies before it divides, in 32 bits:
    // 48000 * 72 / 64 = 54000.
    return chunk(be, "fmt ",
                 cat({u16(be, codec), u16(be, channels), u32(be, sample_rate),
                      u32(be, sample_rate * block_size / 64), // byte rate
                      u16(be, block_size), u16(be, 4),        // bits/sample
                      u16(be, 6), u16(be, 0x41), bytes(4, 0)}));
}

// As with chunk_sized, the size is the caller's claim and may disagree with the chunks that
// follow. The flag picks both the tag and the order of the size field.
bytes container_sized(bool big_endian, uint32_t riff_size,
                      const bytes &chunks) {
    return cat({text(big_endian ? "RIFX" : "RIFF"), u32(big_endian, riff_size),
                text("WAVE"), chunks});
}

bytes container(bool big_endian, const bytes &chunks) {
    // The 4 is for the "WAVE" tag, which comes after the size field and is counted by it; the 8
    // bytes of the leading tag and the size itself are not.
    return container_sized(big_endian, static_cast<uint32_t>(4 + chunks.size()),
                           chunks);
}

// The format chunk comes before the data chunk, and its codec is left to the default argument of
// fmt_chunk.
bytes wem_file(bool big_endian, uint16_t channels, uint16_t block_size,
               const bytes &payload, uint32_t sample_rate) {
    return container(big_endian, cat({fmt_chunk(big_endian, channels,
                                                sample_rate, block_size),
                                      chunk(big_endian, "data", payload)}));
}

// One channel's share of a block: a 4-byte header, then the codes. Nothing is range-checked, so a
// step index above 88 or a reserved byte other than zero can be stored. The cast keeps the bits of
// a negative sample: -2 is stored as 0xFFFE.
bytes part(bool big_endian, int16_t first, uint8_t step_index,
           const bytes &codes, uint8_t reserved) {
    return cat({u16(big_endian, static_cast<uint16_t>(first)),
                bytes{step_index, reserved}, codes});
}

// at() throws when the bytes are too few, so a short output fails the test instead of reading past
// the end.
uint16_t read_16_le_of(const bytes &b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// The upper half is widened to an unsigned 32-bit value before the shift; as a promoted int, a
// half of 0x8000 or more would be shifted into the sign bit.
uint32_t read_32_le_of(const bytes &b, size_t at) {
    return read_16_le_of(b, at) | uint32_t{read_16_le_of(b, at + 2)} << 16;
}

// --- Reference decoding and encoding --------------------------------------

// The reference keeps its own copy of the standard step table and decodes
// nibble by nibble, so that it shares nothing with the tool's tables.
static const int step_sizes[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,
    19,    21,    23,    25,    28,    31,    34,    37,    41,    45,
    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,
    337,   371,   408,   449,   494,   544,   598,   658,   724,   796,
    876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,
    5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487, 12635, 13899,
    15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Decodes one 4-bit code and updates both state variables in place. On entry step_index must lie
// in 0 to 88, because the table is read before the index is clamped. From predictor 0 and index 0,
// code 7 has step 7 and diff 0 + 7 + 3 + 1 = 11, which gives predictor 11 and index 8.
int16_t ima_reference_step(int32_t &predictor, int32_t &step_index,
                           unsigned code) {
    const int step = step_sizes[step_index];
    // Each fraction is cut to a whole number on its own, and that has to stay: for step 7 and code
    // 7 the sum is 11, while a single division, 7 * 15 / 8, would give 13.
    int diff = step / 8;
    if (code & 4) diff += step;
    if (code & 2) diff += step / 2;
    if (code & 1) diff += step / 4;
    predictor += (code & 8) ? -diff : diff;
    // The sum saturates instead of wrapping, and the clamped value is what the next code builds
    // on.
    if (predictor > 32767) predictor = 32767;
    if (predictor < -32768) predictor = -32768;
    // Bit 3 is only the sign, so the low three bits alone move the index: codes of small size
    // lower it by one, large ones raise it by up to 8.
    static const int adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    step_index += adjust[code & 7];
    // This clamp keeps the table read of the next call in range.
    if (step_index < 0) step_index = 0;
    if (step_index > 88) step_index = 88;
    return static_cast<int16_t>(predictor);
}

// j counts samples within a block and starts at 1, as sample 0 sits in the header. Samples 1 and 2
// are the low and then the high half of byte 0, and sample 3 is the low half of byte 1. j must not
// be 0, since j - 1 would wrap.
static unsigned nibble(const uint8_t *codes, unsigned j) {
    const uint8_t b = codes[(j - 1) / 2];
    return (j % 2) ? (b & 15u) : (b >> 4u);
}

std::vector<int16_t> ima_reference_decode(const bytes &payload, bool big_endian,
                                          unsigned channels,
                                          unsigned block_size) {
    // A block of 72 bytes for 2 channels gives 36 bytes each and 2 * (36 - 4) = 64 frames: one
    // from the header and 63 from codes, so the last high nibble is not used. The share of a
    // channel must be more than 4 bytes.
    const unsigned per_channel = block_size / channels;
    const unsigned spb = 2 * (per_channel - 4);
    std::vector<int16_t> out;
    // Only whole blocks are decoded; a shorter rest at the end of the payload is ignored.
    for (size_t b = 0; b + block_size <= payload.size(); b += block_size) {
        std::vector<int16_t> frames(size_t{spb} * channels);
        for (unsigned c = 0; c < channels; ++c) {
            // Within a block the channels' parts lie one after the other, each with its own
            // header; only the output is interleaved.
            const uint8_t *p = payload.data() + b + c * per_channel;
            const unsigned hi = big_endian ? p[0] : p[1];
            const unsigned lo = big_endian ? p[1] : p[0];
            const unsigned raw = hi << 8 | lo;
            // The cast to 16 bits restores the sign: raw 0xFFFE is -2, not 65534.
            int32_t predictor = static_cast<int16_t>(raw);
            // The index is taken as it stands, so the payload must carry a value of at most 88, or
            // the first step reads past the table.
            int32_t index = p[2];
            // The header's sample is itself the first output frame, before any code is applied.
            frames[c] = static_cast<int16_t>(predictor);
            for (unsigned j = 1; j < spb; ++j)
                frames[size_t{j} * channels + c] =
                    ima_reference_step(predictor, index, nibble(p + 4, j));
        }
        out.insert(out.end(), frames.begin(), frames.end());
    }
    return out;
}

// The counterpart of ima_reference_decode. For each sample it tries all 16 codes through the
// reference step and keeps the closest, so encoder and decoder share one rule. The search looks no
// further than the current sample.
bytes ima_encode(const std::vector<int16_t> &interleaved, unsigned channels,
                 unsigned block_size, bool big_endian) {
    const unsigned per_channel = block_size / channels;
    const unsigned spb = 2 * (per_channel - 4);
    const size_t frames = interleaved.size() / channels;
    // Rounded up: 65 frames at 64 per block give (65 + 63) / 64 = 2 blocks, and no input gives
    // none.
    const size_t blocks = (frames + spb - 1) / spb;
    // Frames past the end read as 0, which fills the last block with silence.
    auto sample = [&](size_t frame, unsigned c) -> int {
        return frame < frames ? interleaved[frame * channels + c] : 0;
    };
    // Each channel's step index carries over from block to block, while the predictor restarts
    // from an exact sample in every header.
    std::vector<int32_t> index(channels, 0);
    bytes out;
    for (size_t b = 0; b < blocks; ++b) {
        for (unsigned c = 0; c < channels; ++c) {
            const size_t f0 = b * spb;
            const auto first = static_cast<int16_t>(sample(f0, c));
            bytes codes(per_channel - 4, 0);
            int32_t predictor = first;
            // Saved before the loop moves index[c], because the header has to hold the index the
            // decoder starts from.
            const auto start_index = static_cast<uint8_t>(index[c]);
            for (unsigned j = 1; j < spb; ++j) {
                unsigned best = 0;
                // A negative error marks that no code was tried yet. The strict comparison below
                // keeps the lowest code when two are equally close.
                long best_err = -1;
                for (unsigned code = 0; code < 16; ++code) {
                    // The trial runs on copies, so a code that is not chosen leaves no trace in
                    // the state.
                    int32_t p = predictor, i = index[c];
                    const long err = std::labs(ima_reference_step(p, i, code) -
                                               sample(f0 + j, c));
                    if (best_err < 0 || err < best_err)
                        best = code, best_err = err;
                }
                // Now the real state moves on with the chosen code. It follows the decoder's
                // rounded value, not the input, so errors do not add up unseen.
                ima_reference_step(predictor, index[c], best);
                // The same order as in nibble(): odd samples go to the low half. The OR relies on
                // codes starting out as zeros.
                codes[(j - 1) / 2] |=
                    static_cast<uint8_t>((j % 2) ? best : best << 4);
            }
            const bytes p = part(big_endian, first, start_index, codes);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

// Returns two samples for each frame, left first. The amplitude is a fraction of full scale and
// should stay within 1, since the rounded value is cast to 16 bits without a clamp.
std::vector<int16_t> stereo_tone(unsigned sample_rate, unsigned frames,
                                 double freq_left, double freq_right,
                                 double amplitude) {
    std::vector<int16_t> s;
    const double two_pi = 6.283185307179586;
    for (unsigned i = 0; i < frames; ++i) {
        // Computed from i each time rather than summed up, so rounding errors do not grow with the
        // length.
        const double t = static_cast<double>(i) / sample_rate;
        s.push_back(static_cast<int16_t>(
            std::lround(amplitude * 32767 * std::sin(two_pi * freq_left * t))));
        s.push_back(static_cast<int16_t>(std::lround(
            amplitude * 32767 * std::sin(two_pi * freq_right * t))));
    }
    return s;
}

// Little-endian whatever the host's byte order is, because u16 takes the values apart by shifts.
bytes pcm_bytes(const std::vector<int16_t> &samples) {
    bytes out;
    for (int16_t v : samples) {
        const bytes b = u16(false, static_cast<uint16_t>(v));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The 36 is what follows the size field before the samples: 4 for "WAVE", 8 + 16 for the format
// chunk and 8 for the data chunk's header. With 256 bytes of samples the field holds 292. Two
// channels at 48000 give a byte rate of 2 * 48000 * 2 = 192000.
bytes expected_wave_header(uint32_t channels, uint32_t sample_rate,
                           uint32_t pcm_size) {
    return cat({text("RIFF"), u32(false, pcm_size + 36), text("WAVE"),
                text("fmt "), u32(false, 16), u16(false, 1),
                u16(false, static_cast<uint16_t>(channels)),
                u32(false, sample_rate), u32(false, channels * sample_rate * 2),
                u16(false, static_cast<uint16_t>(channels * 2)), u16(false, 16),
                text("data"), u32(false, pcm_size)});
}

// --- Streams and diagnostics ---------------------------------------------

FILE *stream_of(const bytes &data) {
    // A file of the test's own rather than tmpfile(), which the Windows C
    // runtime creates in the root of the drive (not writable for a user, and
    // shared by every process).
    const std::string path = temp_dir() + "/stream";
    // The mode allows both reading and writing. The directory is new on every call, so several
    // streams open in one test do not share a file.
    FILE *f = std::fopen(path.c_str(), "w+b");
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    // Besides going back to the start, this is the positioning call that C requires between
    // writing and reading the same stream.
    std::rewind(f);
    return f;
}

// Changes the stream's position, so check ftell first. The seek to the end also writes out pending
// data, and the length is taken from there. A short read gives an empty result.
bytes stream_contents(FILE *f) {
    std::fseek(f, 0, SEEK_END);
    bytes b(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    if (!b.empty() && std::fread(b.data(), 1, b.size(), f) != b.size())
        b.clear();
    return b;
}

// The system's text for the error that op makes on a fresh stream.
template <typename Open, typename Op, typename Close>
static FILE *failing_stream(Open open, Op op, std::string *text, Close close) {
    // open is called twice: the probe is spent on provoking the error, and the caller gets a
    // stream whose error flag and buffer are untouched. So open has to give an equivalent stream
    // each time.
    FILE *probe = open();
    // Cleared so that an earlier error cannot be taken for the one op makes.
    errno = 0;
    op(probe);
    *text = std::strerror(errno);
    // The message is already copied, so it does not matter if closing changes errno.
    close(probe);
    return open();
}

FILE *failing_read_stream(std::string *text) {
    const std::string dir = temp_dir();
#ifdef _WIN32
    // A file opened only for writing refuses to be read.
    const std::string path = dir + "/write-only";
    auto open = [path] { return std::fopen(path.c_str(), "wb"); };
#else
    // On Linux fopen can open a directory for reading, and the error comes only with the first
    // read.
    auto open = [dir] { return std::fopen(dir.c_str(), "rb"); };
#endif
    return failing_stream(
        open, [](FILE *f) { std::fgetc(f); }, text, std::fclose);
}

FILE *failing_write_stream(std::string *text) {
#ifdef _WIN32
    const std::string path = temp_dir() + "/read-only";
    write_file(path, {});
    auto open = [path] { return std::fopen(path.c_str(), "rb"); };
#else
    auto open = [] {
        // On Linux this device takes no data: each write to it fails as if the disk were full.
        FILE *f = std::fopen("/dev/full", "wb");
        std::setvbuf(f, nullptr, _IONBF, 0); // fail at the write itself
        return f;
    };
#endif
    return failing_stream(
        open, [](FILE *f) { std::fputc(0, f); }, text, std::fclose);
}

FILE *unseekable_stream(std::string *text) {
#ifdef _WIN32
    auto open = [] { return _popen("cmd /c exit", "rb"); };
    auto close = [](FILE *p) { return _pclose(p); };
#else
    // A pipe has no position to move. Streams from popen have to be closed with pclose, which is
    // why the close function is a parameter of failing_stream.
    auto open = [] { return popen("true", "r"); };
    auto close = [](FILE *p) { return pclose(p); };
#endif
    bool failed = false;
    FILE *f = failing_stream(
        open, [&](FILE *p) { failed = std::fseek(p, 0, SEEK_SET) != 0; }, text,
        close);
    // Null tells the caller that this runtime accepted the seek. In that case text holds no useful
    // error and the test has to be skipped.
    return failed ? f : nullptr;
}

// Puts a backslash before each character that is special in an expression, so "a.b(c)" becomes
// "a\.b\(c\)" and matches only itself.
std::string regex_literal(const std::string &s) {
    std::string re;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) re += '\\';
        re += c;
    }
    return re;
}

std::string util_diagnostic(const std::string &func, const std::string &rest) {
#ifdef _WIN32 // GoogleTest's own simple expressions
    std::string re = "^util\\.cpp:\\d+:";
#else // POSIX extended expressions
    std::string re = "^util\\.cpp:[0-9]+:";
#endif
    // Nothing is put between the last colon and rest, so a message that starts with a blank has to
    // bring it along, as " id > max" does. The two anchors leave no room for other output before
    // or after the line.
    re += regex_literal(func) + ":" + regex_literal(rest) + "\n$";
    return re;
}

// The counterpart of util_diagnostic for output already captured, without expressions: head and
// tail must match exactly, and what is left between them must be a line number.
bool is_diagnostic(const std::string &text, const std::string &file,
                   const std::string &func, const std::string &rest) {
    const std::string head = file + ":", tail = ":" + func + ":" + rest + "\n";
    // The extra 1 asks for at least one digit. It also keeps head and tail from overlapping, so
    // the length computed below cannot wrap and line[0] exists.
    if (text.size() < head.size() + tail.size() + 1 ||
        text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string line =
        text.substr(head.size(), text.size() - head.size() - tail.size());
    // Line numbers count from 1, so "42" passes while "0" and "042" do not.
    return line[0] != '0' &&
           line.find_first_not_of("0123456789") == std::string::npos;
}

// --- Files and the binary -------------------------------------------------

#ifdef _WIN32
static int current_pid() { return _getpid(); }
#else
static int current_pid() { return static_cast<int>(getpid()); }
#endif

// All of a test process's directories live under one root, removed when the
// process that made it exits (not by forked death-test children).
static fs::path test_root;
static int test_root_owner;

static void remove_test_root() {
    // A forked child inherits both the root and this exit handler; without the comparison it would
    // delete the directories the parent still uses.
    if (current_pid() != test_root_owner) return;
    // The overload with an error code does not throw, which matters in an exit handler, where an
    // exception would end the process through std::terminate.
    std::error_code ec;
    fs::remove_all(test_root, ec);
}

// Going through u8string marks the bytes as UTF-8. Built from a plain string, a path on Windows
// would be read in the ANSI code page instead.
fs::path native_path(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string utf8_path(const fs::path &path) {
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

// Every call makes the next numbered directory under the root: 0, 1, 2 and so on. The root is set
// up on the first call only, so a process that asks for no directory leaves nothing to remove.
std::string temp_dir() {
    static unsigned counter;
    if (test_root.empty()) {
        test_root = fs::temp_directory_path() /
                    ("quillmere-test-" + std::to_string(current_pid()));
        // A process killed before its exit handler ran may have left this directory, and process
        // ids are used again.
        fs::remove_all(test_root);
        fs::create_directories(test_root);
        test_root_owner = current_pid();
        std::atexit(remove_test_root);
    }
    const fs::path dir = test_root / std::to_string(counter++);
    fs::create_directories(dir);
    return utf8_path(dir);
}

void write_file(const std::string &path, const bytes &data) {
    // Binary mode keeps Windows from turning line feeds into CR LF. An existing file is replaced.
    std::ofstream f(native_path(path), std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()),
            static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, so callers who need to tell the two apart use
// file_exists.
bytes read_file(const std::string &path) {
    std::ifstream f(native_path(path), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

bool file_exists(const std::string &path) { return fs::exists(native_path(path)); }

static std::string slurp(const fs::path &path) {
    const bytes b = read_file(utf8_path(path));
    return std::string(b.begin(), b.end());
}

static std::string binary_path() {
    // The environment variable wins over the path built in at compile time; if it is set but
    // empty, it counts as not set.
    const char *env = std::getenv("QUILLMERE_BIN");
    return env && *env ? env : QUILLMERE_BIN;
}

#ifndef _WIN32
// Sanitizer reports must not pass for the tool's own exit status 1.
static void distinct_sanitizer_exit_codes() {
    // The last argument, 0, leaves a value alone that the environment already has.
    setenv("ASAN_OPTIONS", "exitcode=86", 0);
    setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 0);
}

// Runs the binary in a forked child with stdout and stderr sent to files, and returns both with
// the exit status. A step that fails in the child before the binary starts ends it with its own
// status, 124 to 127. as_user below 0 keeps the current user.
static run_result run_posix(const std::vector<std::string> &args, int as_user,
                            const run_setup &setup) {
    const fs::path dir = temp_dir();
    const fs::path out = dir / "stdout", err = dir / "stderr";
    const std::string bin = binary_path();
    std::vector<std::string> words;
    if (const char *wrapper = std::getenv("QUILLMERE_WRAPPER")) {
        std::string w = wrapper;
        for (size_t at = 0; at < w.size();) {
            // For the last word find gives npos, which min turns into the end of the string. Words
            // are split at blanks only, without any quoting, and repeated blanks give no empty
            // words.
            const size_t end = std::min(w.find(' ', at), w.size());
            if (end > at) words.push_back(w.substr(at, end - at));
            at = end + 1;
        }
    }
    words.push_back(bin);
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings in words, so words must not change from here until the
    // exec.
    std::vector<char *> argv;
    for (std::string &a : words)
        argv.push_back(a.data());
    // execvp finds the end of the arguments by this null.
    argv.push_back(nullptr);

    int pipe_ends[2] = {-1, -1};
    if (setup.pipe_on_3 && pipe(pipe_ends) != 0) return {-1, "", "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before the change of user, so the binary can write its output even if the new
        // user has no access to the directory.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (as_user >= 0 && (setgid(static_cast<gid_t>(as_user)) != 0 ||
                             setuid(static_cast<uid_t>(as_user)) != 0))
            _exit(126);
        // The order matters: the read end can itself be descriptor 3, and closing it after the
        // dup2 would close the copy just made. With it closed here, the parent holds the only
        // reader.
        if (setup.pipe_on_3 &&
            (close(pipe_ends[0]) != 0 || dup2(pipe_ends[1], 3) < 0))
            _exit(125);
        // A negative limit means none, so 0 is a real limit under which no file can grow.
        if (setup.file_size_limit >= 0) {
            const auto limit = static_cast<rlim_t>(setup.file_size_limit);
            const rlimit fsize = {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(124);
        }
        // Ignored signals stay ignored across an exec. With the default action, writing to a
        // closed pipe or beyond the size limit ends the binary by a signal unless it handles that
        // itself.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        // Done in the child so that the test process keeps its own environment.
        distinct_sanitizer_exit_codes();
        execvp(argv[0], argv.data());
        // Reached only if execvp could not start the program.
        _exit(127);
    }
    if (setup.pipe_on_3) {
        // The parent has to drop its own write end first, or the read below would wait forever
        // when the child exits without writing anything.
        close(pipe_ends[1]);
        char first;
        // Waits until the child has written a byte or gone away. The reader is then closed, so
        // what the child writes to descriptor 3 after that meets a broken pipe.
        if (read(pipe_ends[0], &first, 1) < 0) first = 0;
        close(pipe_ends[0]);
    }
    int status = 0;
    // Both files are read only after the child has ended, when its output is complete.
    waitpid(pid, &status, 0);
    // -1 stands for an end by a signal, which no exit status can be mistaken for.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out),
            slurp(err)};
}

run_result run_quillmere(const std::vector<std::string> &args, int as_user) {
    return run_posix(args, as_user, {});
}

run_result run_quillmere_with(const std::vector<std::string> &args,
                              const run_setup &setup) {
    return run_posix(args, -1, setup);
}
#endif

#ifdef _WIN32
// Under wine, the build's Unix paths are reached through drive Z:.
static std::string windows_path(std::string path) {
    // "/tmp/in.wem" becomes "Z:\tmp\in.wem". A path that does not start with a slash keeps its
    // start, and only its slashes are turned.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char &c : path)
        if (c == '/') c = '\\';
    return path;
}

// One argument as the C runtime's command-line parser reads it back.
static std::string quote_argument(const std::string &arg) {
    std::string q = "\"";
    // Backslashes are held back until the next character is known, because they are special only
    // in front of a quote.
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote: one backslash
        // and a quote become three backslashes and a quote. Before other characters they stay as
        // they are.
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    // The closing quote comes next, so backslashes at the end are doubled; otherwise the last one
    // would escape it.
    q.append(2 * backslashes, '\\');
    return q + "\"";
}

// Uses the path class only for its conversion from UTF-8; the whole command line goes through here
// too, not just paths.
static std::wstring wide(const std::string &utf8_text) {
    return native_path(utf8_text).wstring();
}

static HANDLE inheritable_file(const fs::path &path) {
    // The TRUE marks the handle as inheritable. Without it the child could not use the handle,
    // even though CreateProcessW is told to pass handles on.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The user argument is ignored here. The parts of the command line are quoted one by one, as
// Windows passes a single string that the child splits itself.
run_result run_quillmere(const std::vector<std::string> &args, int) {
    const fs::path dir = temp_dir();
    const fs::path out = dir / "stdout", err = dir / "stderr";
    const std::string bin = windows_path(binary_path());
    std::string line = quote_argument(bin);
    for (const std::string &a : args) {
        line += ' ';
        line += quote_argument(a);
    }

    // The wide call: names outside the ANSI code page reach the binary.
    std::wstring wide_line = wide(line);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    // Without this flag the three handles below are ignored.
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = inheritable_file(out);
    start.hStdError = inheritable_file(err);
    PROCESS_INFORMATION process{};
    DWORD code = DWORD(-1);
    // wine, when busy, now and then fails to start a process: try again
    // before calling it a failure, and say why if it stays one.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt) Sleep(100);
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a constant.
        started = CreateProcessW(wide(bin).c_str(), wide_line.data(), nullptr,
                                 nullptr, TRUE, 0, nullptr, nullptr, &start,
                                 &process);
    }
    // Fetched at once, because the calls that follow can overwrite it.
    const DWORD start_error = started ? 0 : GetLastError();
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    // Closed whether or not the process started, and before the files are read.
    CloseHandle(start.hStdOutput);
    CloseHandle(start.hStdError);
    // stdout and stderr are text streams on Windows: each line feed reaches
    // the file as CR LF. Compare lines as on POSIX.
    auto lines = [](std::string text) {
        // Only the CR is removed. The search starts over each time, so two CRs before a line feed
        // both go, while a CR without a line feed after it stays.
        for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.erase(at, 1);
        return text;
    };
    if (!started)
        return {-1, "", "CreateProcess failed: " + std::to_string(start_error)};
    return {static_cast<int>(code), lines(slurp(out)), lines(slurp(err))};
}
#endif

// Writes the input to a fresh directory, so an output from an earlier run cannot be picked up. wav
// may be null; if the binary wrote no output file, it is set to empty.
run_result convert(const bytes &wem, bytes *wav) {
    const std::string dir = temp_dir();
    write_file(dir + "/in.wem", wem);
    run_result r = run_quillmere({dir + "/in.wem", dir + "/out.wav"});
    if (wav) *wav = read_file(dir + "/out.wav");
    return r;
}

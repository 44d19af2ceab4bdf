// util: codecs, checked accessors and the three fatal forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "fixture.hpp"
#include <quillmere/util.hpp>

using ::testing::ExitedWithCode;

// --- Codecs ---------------------------------------------------------------

TEST(Codecs, ReadBothOrders) {
    // Eight different bytes make a swapped or skipped one show: the first two give 0x01 << 8 |
    // 0x02 = 0x0102 in big-endian order and 0x0201 in little-endian.
    const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(read_16_be(b), 0x0102u);
    EXPECT_EQ(read_16_le(b), 0x0201u);
    EXPECT_EQ(read_32_be(b), 0x01020304u);
    EXPECT_EQ(read_32_le(b), 0x04030201u);
    EXPECT_EQ(read_64_be(b), 0x0102030405060708ull);
    // A signed 16-bit result would be -1 here and fail the comparison with 65535u.
    const uint8_t ff[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(read_16_le(ff), 65535u);
    EXPECT_EQ(read_32_le(ff), 4294967295u);
    // The top byte has to be widened to 64 bits before it is shifted by 56; in 32 bits the 0x80
    // could not reach bit 63.
    const uint8_t high[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(read_64_be(high), 0x8000000000000001ull);
}

TEST(Codecs, WriteBothOrders) {
    uint8_t b[4] = {};
    write_16_be(0x1234, b);
    EXPECT_EQ(bytes(b, b + 2), (bytes{0x12, 0x34}));
    // The buffer still holds 12 34 from the call above, so a write that did nothing would fail the
    // next check.
    write_16_le(0x1234, b);
    EXPECT_EQ(bytes(b, b + 2), (bytes{0x34, 0x12}));
    write_32_be(0x11223344, b);
    EXPECT_EQ(bytes(b, b + 4), (bytes{0x11, 0x22, 0x33, 0x44}));
    write_32_le(0x11223344, b);
    EXPECT_EQ(bytes(b, b + 4), (bytes{0x44, 0x33, 0x22, 0x11}));
}

// --- Accessors ------------------------------------------------------------

struct reader_case {
    // Must be spelt exactly as the accessor: the death tests look for it in the diagnostic, and
    // for a failed seek they append "_seek" to it.
    const char *name;
    // The common uint64_t result lets accessors of different return types share one table; a
    // negative result would turn into a huge number and miss the expected value.
    std::function<uint64_t(FILE *)> read;          // the plain accessor
    std::function<uint64_t(int32_t, FILE *)> seek; // its twin
    // Bytes consumed by one read. It gives the position expected afterwards and the size of the
    // too-short input (width - 1), so it must be at least 1.
    unsigned width;
    uint64_t expected; // over the bytes 01 02 03 04 05 06 07 08
};

static const reader_case readers[] = {
    {"get_byte", get_byte, get_byte_seek, 1, 0x01},
    {"get_16_be", get_16_be, get_16_be_seek, 2, 0x0102},
    {"get_16_le", get_16_le, get_16_le_seek, 2, 0x0201},
    {"get_32_be", get_32_be, get_32_be_seek, 4, 0x01020304},
    {"get_32_le", get_32_le, get_32_le_seek, 4, 0x04030201},
    {"get_64_be", get_64_be, get_64_be_seek, 8, 0x0102030405060708},
    {"get_bytes",
     [](FILE *f) {
         // get_bytes fills a buffer instead of returning a value, so the three bytes are folded
         // into one: 0x0102 << 8 | 0x03 = 0x010203.
         uint8_t b[3];
         get_bytes(f, b, 3);
         return uint64_t{read_16_be(b)} << 8 | b[2];
     },
     [](int32_t at, FILE *f) {
         uint8_t b[3];
         get_bytes_seek(at, f, b, 3);
         return uint64_t{read_16_be(b)} << 8 | b[2];
     },
     3, 0x010203},
};

// The same eight bytes twice, so a read at 0 and a seek to 8 must give the same value, up to the
// widest reader: 8 + 8 = 16, the full length.
static const bytes counting = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(Accessors, ReadersDecodeAndAdvance) {
    for (const reader_case &r : readers) {
        SCOPED_TRACE(r.name);
        FILE *f = stream_of(counting);
        EXPECT_EQ(r.read(f), r.expected);
        EXPECT_EQ(std::ftell(f), long(r.width));
        // The twin seeks, reads the same value and leaves the stream just
        // behind it, where the plain accessor carries on.
        EXPECT_EQ(r.seek(8, f), r.expected);
        EXPECT_EQ(std::ftell(f), long(8 + r.width));
        std::fclose(f);
    }
}

TEST(Accessors, ReadersNeverGoNegative) {
    // Eight bytes are enough for the widest reader, and each call goes back to offset 0, so one
    // stream serves them all.
    FILE *f = stream_of(bytes(8, 0xff));
    EXPECT_EQ(get_byte_seek(0, f), 255u);
    EXPECT_EQ(get_16_le_seek(0, f), 65535u);
    EXPECT_EQ(get_32_le_seek(0, f), 4294967295u);
    EXPECT_EQ(get_64_be_seek(0, f), 0xffffffffffffffffull);
    std::fclose(f);
}

// The value to write is fixed inside the two callables, because the accessors take it as an
// argument; expected holds the bytes it must become. As with the readers, name has to match the
// accessor's own name.
struct writer_case {
    const char *name;
    std::function<void(FILE *)> write;
    std::function<void(int32_t, FILE *)> seek;
    bytes expected;
};

static const uint8_t run[3] = {0xaa, 0xbb, 0xcc};

static const writer_case writers[] = {
    {"put_byte",
     [](FILE *f) { put_byte(0x9c, f); },
     [](int32_t at, FILE *f) { put_byte_seek(0x9c, at, f); },
     {0x9c}},
    {"put_16_be",
     [](FILE *f) { put_16_be(0x1234, f); },
     [](int32_t at, FILE *f) { put_16_be_seek(0x1234, at, f); },
     {0x12, 0x34}},
    {"put_16_le",
     [](FILE *f) { put_16_le(0x1234, f); },
     [](int32_t at, FILE *f) { put_16_le_seek(0x1234, at, f); },
     {0x34, 0x12}},
    {"put_32_be",
     [](FILE *f) { put_32_be(0x11223344, f); },
     [](int32_t at, FILE *f) { put_32_be_seek(0x11223344, at, f); },
     {0x11, 0x22, 0x33, 0x44}},
    {"put_32_le",
     [](FILE *f) { put_32_le(0x11223344, f); },
     [](int32_t at, FILE *f) { put_32_le_seek(0x11223344, at, f); },
     {0x44, 0x33, 0x22, 0x11}},
    {"put_bytes",
     [](FILE *f) { put_bytes(f, run, 3); },
     [](int32_t at, FILE *f) { put_bytes_seek(at, f, run, 3); },
     {0xaa, 0xbb, 0xcc}},
};

TEST(Accessors, WritersEncodeAtPositionAndTwinSeeks) {
    for (const writer_case &w : writers) {
        SCOPED_TRACE(w.name);
        // The widest write is 4 bytes, so the two runs cover at most 0 to 3 and 6 to 9. The zeros
        // between and after them reveal a write that is too long or misplaced.
        FILE *f = stream_of(bytes(12, 0));
        w.write(f); // at offset 0
        w.seek(6, f);
        // For put_16_be this becomes 12 34 00 00 00 00 12 34 00 00 00 00, and the stream must
        // stand at 6 + 2 = 8.
        bytes expected(12, 0);
        std::copy(w.expected.begin(), w.expected.end(), expected.begin());
        std::copy(w.expected.begin(), w.expected.end(), expected.begin() + 6);
        EXPECT_EQ(std::ftell(f), long(6 + w.expected.size()));
        EXPECT_EQ(stream_contents(f), expected);
        std::fclose(f);
    }
}

TEST(Accessors, EmptyRunsTransferNothing) {
    FILE *f = stream_of(counting);
    // A marker value, checked at the end: a read of length 0 must leave the buffer alone.
    uint8_t b[1] = {0x5a};
    get_bytes(f, b, 0);
    put_bytes(f, b, 0);
    EXPECT_EQ(std::ftell(f), 0);
    // A length of 0 skips the transfer but not the seek, so the position still moves to 5, and
    // below to 16, the very end of the data.
    get_bytes_seek(5, f, b, 0);
    EXPECT_EQ(std::ftell(f), 5);
    put_bytes_seek(16, f, b, 0);
    EXPECT_EQ(std::ftell(f), 16);
    EXPECT_EQ(b[0], 0x5a);
    EXPECT_EQ(stream_contents(f), counting);
    std::fclose(f);
}

// The readers' twins after reads, writes and the end of the stream: every
// seek lands where it says, whether the stream's buffer already holds the
// place (at the position, ahead of it, behind it) or not, and a read after a
// write sees the written byte.
TEST(Accessors, ReaderTwinsLandWhereverTheStreamStood) {
    // i * 7 alone repeats every 256 bytes in its low 8 bits; adding i / 256 shifts each block, so
    // a read that lands 256 bytes off is noticed. Byte 0 is 0, while byte 256 is 1792 + 1, cut to
    // 1.
    bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    FILE *f = stream_of(data);
    // vector::at throws when a step reaches past the data, so a mistake in the table does not
    // become a stray read.
    auto at = [&](size_t i) { return data.at(i); };
    struct step {
        int32_t offset;
        unsigned width;
    };
    // The order matters, since each step starts where the one before ended. {0, 4} leaves the
    // stream at 4, right where the next begins; {8, 2} ends at 10 and {13, 1} skips ahead; {12, 4}
    // then goes back from 14. {99992, 8} stops exactly at the end, and the last step goes there
    // without reading.
    const step steps[] = {
        {0, 4},     {4, 4},     {8, 2},   {13, 1},     {12, 4}, // the walk
        {16, 8},    {24, 1},    {300, 2}, {70000, 4},  {70004, 4},
        {99992, 8}, {65530, 4}, {2, 2},   {100000, 0},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.offset);
        uint8_t b[8];
        // Folded with the first byte highest, as the big-endian readers do. For {4, 4} the bytes
        // are 28, 35, 42 and 49, giving 0x1c232a31.
        uint64_t want = 0;
        for (unsigned k = 0; k < s.width; ++k)
            want = want << 8 | at(size_t(s.offset) + k);
        uint64_t got = 0;
        // Big-endian readers alone, to agree with the folding above. Width 0 leaves both values at
        // 0, so that step tests just the position.
        switch (s.width) {
        case 8: got = get_64_be_seek(s.offset, f); break;
        case 4: got = get_32_be_seek(s.offset, f); break;
        case 2: got = get_16_be_seek(s.offset, f); break;
        case 1: got = get_byte_seek(s.offset, f); break;
        default: get_bytes_seek(s.offset, f, b, 0);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::ftell(f), long(s.offset) + long(s.width));
    }
    // At the end of the stream, then back: the end-of-file indicator goes.
    EXPECT_EQ(std::fgetc(f), EOF);
    EXPECT_TRUE(std::feof(f));
    // A successful fseek clears the end-of-file indicator, and reading the last byte does not set
    // it again, since the read gets all it asked for.
    EXPECT_EQ(get_byte_seek(99999, f), at(99999));
    EXPECT_FALSE(std::feof(f));
    // A write, then a read at the place where the write left the stream and
    // at the written byte.
    put_byte_seek(0xA5, 40, f);
    // The write left the stream at 41 already, yet C requires a positioning call between output
    // and input on an update stream, so the twin may not skip its seek because the position
    // matches.
    EXPECT_EQ(get_byte_seek(41, f), at(41));
    // The byte here was 40 * 7 = 280, cut to 0x18, so a stale buffer would show.
    EXPECT_EQ(get_byte_seek(40, f), 0xA5);
    put_16_be_seek(0x1234, 50, f);
    EXPECT_EQ(get_16_be_seek(50, f), 0x1234);
    std::fclose(f);
}

// --- Diagnostics ----------------------------------------------------------

using AccessorDeath = ::testing::Test;

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test and the
// loop can go on to the next accessor.
TEST(AccessorDeath, ShortReadIsUnexpectedEofUnderThePlainReader) {
    for (const reader_case &r : readers) {
        SCOPED_TRACE(r.name);
        // One byte short of the width, directly and through the twin, which
        // seeks past the end without complaint.
        const bytes short_data(r.width - 1, 7);
        // For get_byte this input is empty. Both checks expect the plain name: once the twin's
        // seek has succeeded, a failed read is reported under the plain reader.
        EXPECT_EXIT(r.read(stream_of(short_data)), ExitedWithCode(1),
                    util_diagnostic(r.name, "fread: unexpected EOF"));
        EXPECT_EXIT(r.seek(100, stream_of(counting)), ExitedWithCode(1),
                    util_diagnostic(r.name, "fread: unexpected EOF"));
    }
}

TEST(AccessorDeath, ReadErrorRepeatsTheOperation) {
    for (const reader_case &r : readers) {
        SCOPED_TRACE(r.name);
        std::string error;
        // Opened before the check because it also fills in error, which the expected message is
        // built from.
        FILE *f = failing_read_stream(&error);
        EXPECT_EXIT(r.read(f), ExitedWithCode(1),
                    util_diagnostic(r.name, "fread: fread: " + error));
    }
}

TEST(AccessorDeath, WriteErrorRepeatsTheOperation) {
    for (const writer_case &w : writers) {
        SCOPED_TRACE(w.name);
        std::string error;
        FILE *f = failing_write_stream(&error);
        EXPECT_EXIT(w.write(f), ExitedWithCode(1),
                    util_diagnostic(w.name, "fwrite: fwrite: " + error));
        f = failing_write_stream(&error);
        // The seek to 0 has to succeed here; if it failed, the message would speak of fseek and
        // carry the twin's name.
        EXPECT_EXIT(w.seek(0, f), ExitedWithCode(1),
                    util_diagnostic(w.name, "fwrite: fwrite: " + error));
    }
}

TEST(AccessorDeath, FailedSeekNamesTheTwin) {
    // A negative offset from the start of a file is refused with EINVAL. The streams themselves
    // are seekable, so the offset is the sole cause of the failure.
    const std::string einval = std::string("fseek: ") + strerror(EINVAL);
    for (const reader_case &r : readers) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT(r.seek(-1, stream_of(counting)), ExitedWithCode(1),
                    util_diagnostic(std::string(r.name) + "_seek", einval));
    }
    for (const writer_case &w : writers) {
        SCOPED_TRACE(w.name);
        EXPECT_EXIT(w.seek(-1, stream_of(counting)), ExitedWithCode(1),
                    util_diagnostic(std::string(w.name) + "_seek", einval));
    }
}

TEST(AccessorDeath, SeekOnAPipeFails) {
    std::string error;
    FILE *pipe = unseekable_stream(&error);
    // A null stream means the platform cannot show this failure; GTEST_SKIP leaves the test at
    // once, before the stream is used.
    if (!pipe)
        GTEST_SKIP() << "this C runtime reports no error for a seek on a pipe";
    EXPECT_EXIT(get_32_le_seek(0, pipe), ExitedWithCode(1),
                util_diagnostic("get_32_le_seek", "fseek: " + error));
}

// The forms themselves name the caller's file, line and function: each of
// these callers records the line of its call just below it.
static void open_failed() { errno = ENOENT, fatal_errno("fopen"); }
static const int open_failed_line = __LINE__ - 1;
// Keep each caller on a single line with its constant directly below. The constant is __LINE__ -
// 1, so even a comment put between the two would make it name the wrong line.
static void bad_chunk() { fatal_message("chunk size out of range"); }
static const int bad_chunk_line = __LINE__ - 1;
// errno is set in the same statement as the call, so the expected text does not depend on what ran
// earlier. It counts only when the stream is not at its end.
static void read_failed(FILE *f) { errno = EIO, fatal_stream(f, "fread"); }
static const int read_failed_line = __LINE__ - 1;
static void close_failed(FILE *f) { errno = ENOSPC, fatal_stream(f, "fclose"); }
static const int close_failed_line = __LINE__ - 1;

// Builds a pattern for the whole output, anchored at both ends: file name without folders, line,
// function, then rest taken literally. The pattern adds no space after the last colon, so the text
// expected from fatal_message brings its own.
static std::string here_line(const char *func, int line,
                             const std::string &rest) {
    return "^util_test\\.cpp:" + std::to_string(line) + ":" + func + ":" +
           regex_literal(rest) + "\n$";
}

TEST(FatalDeath, ThreeForms) {
    EXPECT_EXIT(open_failed(), ExitedWithCode(1),
                here_line("open_failed", open_failed_line,
                          std::string("fopen: ") + strerror(ENOENT)));
    EXPECT_EXIT(
        bad_chunk(), ExitedWithCode(1),
        here_line("bad_chunk", bad_chunk_line, " chunk size out of range"));
    // An empty stream does not carry the end-of-file indicator until a read has failed, hence the
    // fgetc. With it set, the EIO from read_failed must give way to "unexpected EOF".
    FILE *at_end = stream_of({});
    std::fgetc(at_end);
    EXPECT_EXIT(
        read_failed(at_end), ExitedWithCode(1),
        here_line("read_failed", read_failed_line, "fread: unexpected EOF"));
    // Its one byte is never read, so the indicator stays clear and the errno text is reported,
    // with the operation named twice.
    FILE *fine = stream_of({1});
    EXPECT_EXIT(read_failed(fine), ExitedWithCode(1),
                here_line("read_failed", read_failed_line,
                          std::string("fread: fread: ") + strerror(EIO)));
    // A failed close never looks at the (closed) stream, even at its end.
    EXPECT_EXIT(close_failed(nullptr), ExitedWithCode(1),
                here_line("close_failed", close_failed_line,
                          std::string("fclose: fclose: ") + strerror(ENOSPC)));
    // The same stream gave "unexpected EOF" under "fread", so it is the operation's name that
    // decides whether the indicator counts.
    EXPECT_EXIT(close_failed(at_end), ExitedWithCode(1),
                here_line("close_failed", close_failed_line,
                          std::string("fclose: fclose: ") + strerror(ENOSPC)));
}

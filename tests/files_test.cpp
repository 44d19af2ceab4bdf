// util: file and naming routines.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fixture.hpp"
#include <quillmere/util.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using ::testing::ExitedWithCode;
namespace fs = std::filesystem;

namespace {

// Byte i holds i * 7 modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so a copy
// taken from a wrong offset differs unless it is off by a multiple of 256.
bytes counting(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

std::string sep(const std::string &a, const std::string &b) {
    return a + path_separator + b;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#endif
// (Not under AddressSanitizer, whose shadow memory needs the address space.)
#if !defined(_WIN32) && !defined(UNDER_ASAN)
#define CAN_LIMIT_MEMORY 1
// Makes the next large allocation fail (in a death-test child): the
// address space is capped at what is in use plus a little. Aborts where
// the size in use cannot be read or the cap cannot be set.
void cap_address_space() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!f || std::fscanf(f, "%lu", &pages) != 1) std::abort();
    std::fclose(f);
    // The first field of statm is the size in use, in pages. With 5000 pages of 4096 bytes the cap
    // is 20480000 + 16777216 = 37257216 bytes, which leaves 16 MiB of headroom for small
    // allocations.
    const rlim_t cap =
        rlim_t{pages} * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
        (rlim_t{16} << 20);
    // The soft and the hard limit are both lowered, and the cap then stays for the life of the
    // process. So call this only in a child, as the fork below and the death tests do.
    const rlimit limit = {cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::abort();
}

// Why the cap cannot be relied on here, or null when it can: a child caps
// its address space and tries a 256 MiB allocation, which must fail.
// (qemu-user accepts the cap but does not pass it on to the host.)
void *volatile probe_allocation;
const char *address_space_cap_missing() {
    // A function-local static runs the probe once, on the first call; later calls return the
    // stored answer without another fork.
    static const char *const reason = []() -> const char * {
        const pid_t pid = fork();
        if (pid == 0) {
            cap_address_space();
            // The store to a volatile keeps the compiler from dropping an allocation nobody uses.
            // 256 MiB is far above the 16 MiB of headroom, so an enforced cap makes this null.
            probe_allocation = std::malloc(size_t{256} << 20);
            // _exit skips the exit handlers and stream buffers inherited from the parent. Status 0
            // means the allocation failed as wanted, 1 that it succeeded in spite of the cap.
            _exit(probe_allocation ? 1 : 0);
        }
        int status = 0;
        // A failed fork, a failed wait and a child that ended in abort() all miss this branch and
        // get the last reason below.
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            if (WEXITSTATUS(status) == 0) return nullptr;
            if (WEXITSTATUS(status) == 1)
                return "the address-space limit is accepted but not enforced "
                       "here (as under qemu-user)";
        }
        return "the address space in use cannot be read from "
               "/proc/self/statm or capped";
    }();
    return reason;
}
#endif

#ifdef __GLIBC__
// A write-only stream that records the size of every write it is given.
std::vector<size_t> *recorded_writes;
// The full count is returned because stdio takes a smaller one as a write error. recorded_writes
// has to point to a live vector before the stream is first written.
ssize_t record_write(void *, const char *, size_t n) {
    recorded_writes->push_back(n);
    return static_cast<ssize_t>(n);
}
#endif

} // namespace

// --- dump -----------------------------------------------------------------

TEST(Dump, CopiesARangeToTheOutputsPosition) {
    const bytes in_data = counting(6000);
    FILE *in = stream_of(in_data), *out = stream_of(text("abc"));
    // The output position is left at 3, after "abc", and dump has to write from there: 3 + 5000
    // gives the 5003 expected below. Only the input is addressed by an offset.
    std::fseek(out, 0, SEEK_END);
    dump(in, out, 100, 5000);
    EXPECT_EQ(std::ftell(in), 5100);
    EXPECT_EQ(std::ftell(out), 5003);
    bytes expected = text("abc");
    expected.insert(expected.end(), in_data.begin() + 100,
                    in_data.begin() + 5100);
    // stream_contents moves the stream position, so it comes after both ftell checks.
    EXPECT_EQ(stream_contents(out), expected);
    std::fclose(in);
    std::fclose(out);
}

TEST(Dump, WritesInPiecesOf2048) {
#ifndef __GLIBC__
    GTEST_SKIP() << "watching each write takes a glibc custom stream";
#else
    std::vector<size_t> writes;
    // The pointer refers to a local vector, which outlives the stream: out is closed before the
    // test returns.
    recorded_writes = &writes;
    FILE *in = stream_of(counting(5000));
    FILE *out =
        fopencookie(nullptr, "w", {nullptr, record_write, nullptr, nullptr});
    // Without a buffer, stdio hands each piece straight to record_write; with one, it could join
    // or split pieces and the recorded sizes would say nothing about dump.
    std::setvbuf(out, nullptr, _IONBF, 0);
    dump(in, out, 0, 5000);
    // 5000 bytes are two full pieces and a rest: 2 * 2048 + 904.
    EXPECT_EQ(writes, (std::vector<size_t>{2048, 2048, 904}));
    std::fclose(in);
    std::fclose(out);
#endif
}

TEST(Dump, LengthZeroOnlySeeks) {
    FILE *in = stream_of(counting(10)), *out = stream_of({});
    dump(in, out, 7, 0);
    // Nothing is copied, yet the input has moved to 7, so the seek does not depend on the length.
    EXPECT_EQ(std::ftell(in), 7);
    EXPECT_EQ(stream_contents(out), bytes{});
    // The same holds for a failing seek: a negative offset ends the process even when there is
    // nothing to copy.
    EXPECT_EXIT(
        dump(in, out, -1, 0), ExitedWithCode(1),
        util_diagnostic("dump", std::string("fseek: ") + strerror(EINVAL)));
}

TEST(DumpDeath, ShortReadKeepsTheWholePiecesBeforeIt) {
    // A fixed name: on Windows the dying statement runs in a new process,
    // which has a test directory of its own.
    const std::string path =
        (fs::temp_directory_path() / "quillmere-dump-short-read").string();
    // With 3000 bytes there and 5000 asked for, the first piece of 2048 is complete, but the
    // second finds only 952 bytes.
    const bytes in_data = counting(3000);
    EXPECT_EXIT(
        {
            FILE *out = std::fopen(path.c_str(), "wb");
            dump(stream_of(in_data), out, 0, 5000);
        },
        ExitedWithCode(1), util_diagnostic("dump", "fread: unexpected EOF"));
    // The 952 bytes of the incomplete piece must not show up: a piece is written only after it was
    // read whole.
    EXPECT_EQ(read_file(path), bytes(in_data.begin(), in_data.begin() + 2048));
    fs::remove(path);
}

TEST(DumpDeath, WriteError) {
    std::string error;
    // This call also fills error, so it has to come before the expected message is put together.
    FILE *out = failing_write_stream(&error);
    EXPECT_EXIT(dump(stream_of(counting(10)), out, 0, 10), ExitedWithCode(1),
                util_diagnostic("dump", "fwrite: fwrite: " + error));
}

// --- read_long ------------------------------------------------------------

TEST(ReadLong, AcceptsWholeNumbersInBaseZero) {
    // Base zero lets the text choose: 0x1A is 1 * 16 + 10 = 26, and a leading zero makes 010
    // octal, so 8. White space may lead, and the empty string counts as 0.
    const struct {
        const char *text;
        int32_t value;
    } rows[] = {
        {"0x1A", 26},
        {"0X1a", 26},
        {"010", 8},
        {"-12", -12},
        {"+7", 7},
        {" 5", 5},
        {"\t\n9", 9},
        {"", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"0x7fffffff", INT32_MAX},
        {"0", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(read_long(r.text), r.value);
    }
}

TEST(ReadLongDeath, RejectsTrailingTextAndOutOfRange) {
    // Each of these leaves text behind the number. "08" stops at the 8, which is no octal digit,
    // and "0x" stops at the x; three blanks hold no digits at all, so unlike the empty string they
    // are refused.
    for (const char *bad : {"5 ", "08", "   ", "12abc", "0x", "1.5", "- 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EXIT(read_long(bad), ExitedWithCode(1),
                    util_diagnostic("read_long", " bad number format"));
    }
    // The first three values lie just outside 32 bits. Where long has 64 bits strtol itself takes
    // them, yet the same ERANGE message is expected; the last one is too large for 64 bits as
    // well.
    const std::string erange = std::string("strtol: ") + strerror(ERANGE);
    for (const char *big : {"2147483648", "-2147483649", "0x80000000",
                            "99999999999999999999999"}) {
        SCOPED_TRACE(big);
        EXPECT_EXIT(read_long(big), ExitedWithCode(1),
                    util_diagnostic("read_long", erange));
    }
}

// --- pad_to_multiple ------------------------------------------------------

TEST(PadToMultiple, ZeroFillsUpToTheNextMultiple) {
    // From 10 to the next multiple of 4 two zeros are written, at 10 and 11, and 12 is returned.
    // An offset that is already a multiple, 0 included, writes nothing and comes back unchanged.
    const struct {
        int32_t offset, multiple, end;
    } rows[] = {{10, 4, 12}, {12, 4, 12}, {0, 4, 0}, {1, 1, 1}, {3, 16, 16}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.offset) + "/" +
                     std::to_string(r.multiple));
        // The fill of 0xFF makes a zero too many or too few visible. The stream starts at position
        // 0 while the zeros belong at r.offset, so the argument decides where they go, not the
        // stream's position.
        FILE *f = stream_of(bytes(20, 0xFF));
        EXPECT_EQ(pad_to_multiple(r.offset, r.multiple, f), r.end);
        bytes expected(20, 0xFF);
        for (int32_t p = r.offset; p < r.end; ++p)
            expected[size_t(p)] = 0;
        EXPECT_EQ(stream_contents(f), expected);
        std::fclose(f);
    }
}

TEST(PadToMultipleDeath, WriteErrorNamesTheAccessor) {
    std::string error;
    FILE *out = failing_write_stream(&error);
    // Offset 1 needs three zeros to reach 4, so there is a write to fail. The message carries the
    // name put_byte, not pad_to_multiple.
    EXPECT_EXIT(pad_to_multiple(1, 4, out), ExitedWithCode(1),
                util_diagnostic("put_byte", "fwrite: fwrite: " + error));
}

// --- open_nested_file, make_directory, base_name --------------------------

TEST(OpenNestedFile, CreatesEveryDirectoryOnTheWay) {
    const std::string dir = temp_dir();
    const std::string out = sep(dir, "out");
    // Not even the base directory "out" exists yet, so this one call has to make three levels:
    // out, a and b.
    FILE *f = open_nested_file(out.c_str(), "a/b", '/', "x.wav", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("hi", f);
    std::fclose(f);
    EXPECT_TRUE(fs::is_directory(sep(out, "a")));
    EXPECT_EQ(read_file(sep(sep(sep(out, "a"), "b"), "x.wav")), text("hi"));

    // The base exists now; another separator character works the same.
    f = open_nested_file(out.c_str(), "c:d", ':', "y.wav", "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(sep(sep(sep(out, "c"), "d"), "y.wav")));

    // No sub-path, null or empty: the file lands in the base.
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        f = open_nested_file(out.c_str(), none, '/', "z.wav", "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        EXPECT_TRUE(fs::exists(sep(out, "z.wav")));
    }
}

TEST(OpenNestedFile, TrailingSeparatorAndBlockedPaths) {
    const std::string dir = temp_dir();
    // "a/" gives two separators before the name, which the system takes as
    // one.
    FILE *f = open_nested_file(dir.c_str(), "a/", '/', "x.wav", "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(sep(sep(dir, "a"), "x.wav")));

    // A plain file where a directory should be: null, nothing reported.
    write_file(sep(dir, "plain"), {1});
    EXPECT_EQ(open_nested_file(dir.c_str(), "plain/b", '/', "x.wav", "wb"),
              nullptr);
    // A mode that cannot open a missing file.
    EXPECT_EQ(open_nested_file(dir.c_str(), "q", '/', "missing", "rb"),
              nullptr);
    // The directories are made before the file is opened, so q stays behind even though the open
    // failed.
    EXPECT_TRUE(fs::is_directory(sep(dir, "q")));
}

TEST(MakeDirectory, ReportsTheSystemsStatus) {
    const std::string dir = sep(temp_dir(), "new");
    EXPECT_EQ(make_directory(dir.c_str()), 0);
    EXPECT_EQ(make_directory(dir.c_str()), -1); // exists
    // Only the last level is made: the parent "no" is missing, so this fails rather than creating
    // both.
    EXPECT_EQ(make_directory(sep(sep(dir, "no"), "such").c_str()), -1);
}

TEST(BaseName, LastComponentInsideThePath) {
    const std::string s(1, path_separator);
    const std::string paths[] = {"c.wem", "a" + s + "b" + s + "c.wem", "a" + s,
                                 s + "c"};
    // In "a/b/c.wem" the name starts at index 4. A path that ends in a separator gives index 2 of
    // "a/", the terminating zero, so its name is empty.
    const size_t offsets[] = {0, 4, 2, 1};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(paths[i]);
        // Pointers are compared, not text: the result points into the argument, so it must not be
        // freed and lives only as long as the path does.
        EXPECT_EQ(base_name(paths[i].c_str()), paths[i].c_str() + offsets[i]);
    }
    // The other slash is an ordinary character.
    const char *other = path_separator == '/' ? "a\\b" : "a/b";
    EXPECT_EQ(base_name(other), other);
}

// --- get_whole_file -------------------------------------------------------

TEST(GetWholeFile, ReadsEverythingFromAnywhere) {
    const bytes data = counting(5000);
    FILE *f = stream_of(data);
    // The position is moved off the start to show that the whole stream is read from wherever it
    // stands.
    std::fseek(f, 123, SEEK_SET);
    // -1 is no possible size, so a size that was never stored cannot pass for a result.
    int32_t size = -1;
    uint8_t *buffer = get_whole_file(f, &size);
    // An assertion that ends the test, since the next line uses size as the length of the buffer.
    ASSERT_EQ(size, 5000);
    EXPECT_EQ(bytes(buffer, buffer + size), data);
    EXPECT_EQ(std::ftell(f), 5000);
    // The caller owns the buffer and releases it with free.
    std::free(buffer);
    std::fclose(f);
}

TEST(GetWholeFile, EmptyStreamAndNoSizePlace) {
    FILE *f = stream_of({});
    int32_t size = -1;
    uint8_t *buffer = get_whole_file(f, &size);
    EXPECT_EQ(size, 0);
    // An empty stream still gives a buffer, so null never has to be told apart from "empty".
    EXPECT_NE(buffer, nullptr);
    std::free(buffer);
    std::fclose(f);

    f = stream_of(text("abc"));
    // The size place may be null; the caller then has to know the length by other means, here 3.
    buffer = get_whole_file(f, nullptr);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bytes(buffer, buffer + 3), text("abc"));
    std::free(buffer);
    std::fclose(f);
}

TEST(GetWholeFileDeath, SeekFailsOnAPipe) {
    std::string error;
    FILE *pipe = unseekable_stream(&error);
    if (!pipe)
        GTEST_SKIP() << "this C runtime reports no error for a seek on a pipe";
    EXPECT_EXIT(get_whole_file(pipe, nullptr), ExitedWithCode(1),
                util_diagnostic("get_whole_file", "fseek: " + error));
}

// 2^31 bytes (a sparse file) cannot be sized in 32 bits, also where long
// has only 32 bits.
TEST(GetWholeFileDeath, TwoGibibytesAreTooMany) {
    const std::string big = sep(temp_dir(), "big");
    // resize_file needs an existing file, so the comma expression first writes an empty one and
    // then yields its path. The new size, 2147483648, is one more than INT32_MAX.
    fs::resize_file((write_file(big, {}), big), uintmax_t{1} << 31);
    EXPECT_EXIT(get_whole_file(std::fopen(big.c_str(), "rb"), nullptr),
                ExitedWithCode(1),
                util_diagnostic("get_whole_file", " file size out of range"));
}

#ifdef __GLIBC__
// ftell fails on a stream that can seek to its end but cannot tell where
// it is.
static int seek_only_to_end(void *, off64_t *offset, int whence) {
    // Seeking to the end reports position 0 and success. Every other request fails with EIO, also
    // the one by which ftell asks for the current position.
    if (whence == SEEK_END) return *offset = 0, 0;
    errno = EIO;
    return -1;
}
#endif

TEST(GetWholeFileDeath, TellFails) {
#ifndef __GLIBC__
    GTEST_SKIP() << "a stream whose tell fails takes a glibc custom stream";
#else
    EXPECT_EXIT(
        {
            FILE *f = fopencookie(
                nullptr, "r", {nullptr, nullptr, seek_only_to_end, nullptr});
            get_whole_file(f, nullptr);
        },
        ExitedWithCode(1),
        util_diagnostic("get_whole_file",
                        std::string("ftell: ") + strerror(EIO)));
#endif
}

TEST(GetWholeFileDeath, AllocationFails) {
#ifndef CAN_LIMIT_MEMORY
    GTEST_SKIP() << "needs an address-space limit (POSIX, no AddressSanitizer)";
#else
    if (const char *why = address_space_cap_missing()) GTEST_SKIP() << why;
    const std::string big = sep(temp_dir(), "big");
    // 1 GiB passes the 32-bit size check but is far above the headroom the cap leaves, so the
    // buffer is what fails. The stream is opened before the cap is set.
    fs::resize_file((write_file(big, {}), big), uintmax_t{1} << 30);
    EXPECT_EXIT(
        {
            FILE *f = std::fopen(big.c_str(), "rb");
            cap_address_space();
            get_whole_file(f, nullptr);
        },
        ExitedWithCode(1),
        util_diagnostic("get_whole_file",
                        std::string("malloc: ") + strerror(ENOMEM)));
#endif
}

// --- number_name ----------------------------------------------------------

TEST(NumberName, PadsToTheDigitsOfMax) {
    // The width comes from max, not from id: 7 of 12 becomes 07 and 5 of 100 becomes 005. The step
    // from max 9 to 10 adds a digit, and max 0 still has one digit.
    const struct {
        uint32_t id, max;
        const char *name;
    } rows[] = {
        {7, 12, "track07.wav"},
        {12, 12, "track12.wav"},
        {0, 0, "track0.wav"},
        {5, 100, "track005.wav"},
        {9, 9, "track9.wav"},
        {0, 10, "track00.wav"},
        {42, 4294967295u, "track0000000042.wav"},
        {4294967295u, 4294967295u, "track4294967295.wav"},
    };
    for (const auto &r : rows) {
        char *name = number_name("track", ".wav", r.id, r.max);
        EXPECT_STREQ(name, r.name);
        // The name is allocated for the caller, who frees it.
        std::free(name);
    }
    char *bare = number_name("", "", 3, 999);
    EXPECT_STREQ(bare, "003");
    std::free(bare);
}

// The width is the digit count of max, which is ceil(log10(max + 1)) for
// every max from 1 to 2^32 - 2: check it at every power of ten and its
// neighbours.
TEST(NumberName, WidthMatchesTheLogarithmRule) {
    // p has 64 bits so that the loop can end: after 1000000000 comes 10000000000, which 32 bits
    // cannot hold.
    for (uint64_t p = 10; p <= 4294967295u; p *= 10)
        for (const uint64_t max : {p - 1, p, p + 1}) {
            // With id 0 and no text around it the name is all digits, so its length is the width.
            char *name = number_name("", "", 0, static_cast<uint32_t>(max));
            // For max 99 this is log10(100) = 2, so 2 digits; for max 100 it is about 2.004,
            // rounded up to 3.
            const auto rule = static_cast<size_t>(
                std::ceil(std::log10(static_cast<double>(max) + 1)));
            EXPECT_EQ(std::strlen(name), rule) << max;
            std::free(name);
        }
}

TEST(NumberNameDeath, IdAboveMax) {
    // 13 would fit the two digits that 12 asks for, so it is the value that is refused, not its
    // width.
    EXPECT_EXIT(number_name("track", ".wav", 13, 12), ExitedWithCode(1),
                util_diagnostic("number_name", " id > max"));
}

TEST(NumberNameDeath, AllocationFails) {
#ifndef CAN_LIMIT_MEMORY
    GTEST_SKIP() << "needs an address-space limit (POSIX, no AddressSanitizer)";
#else
    if (const char *why = address_space_cap_missing()) GTEST_SKIP() << why;
    // The prefix is built before the cap and so counts as memory in use. The name needs another 64
    // MiB for its copy, more than the 16 MiB of headroom.
    const std::string prefix(64u << 20, 'p');
    EXPECT_EXIT(
        {
            cap_address_space();
            number_name(prefix.c_str(), "", 1, 9);
        },
        ExitedWithCode(1),
        util_diagnostic("number_name",
                        std::string("malloc: ") + strerror(ENOMEM)));
#endif
}

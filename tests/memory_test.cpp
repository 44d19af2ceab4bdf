// Memory does not grow with the input: a long stream, generated on the spot
// as a sparse file (all-zero blocks are valid: header sample 0, step index
// 0, codes 0), peaks at about the same resident memory as a tiny one. The
// peak is taken by the small launcher peak_rss.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fixture.hpp"

TEST(Memory, PeakDoesNotGrowWithTheInput) {
#if defined(_WIN32)
    GTEST_SKIP() << "the peak is taken by a POSIX launcher";
#elif defined(QUILLMERE_EMULATOR)
    GTEST_SKIP() << "the launcher cannot start the tool under "
                 << QUILLMERE_EMULATOR
                 << ", and a peak taken there would be the emulator's";
#else
    const std::string dir = temp_dir();
    auto peak_kib = [&](uint32_t data_size) {
        const std::string path = dir + "/in.wem";
        const bytes head =
            container_sized(false, 4 + 32 + 8 + data_size,
                            cat({fmt_chunk(false, 2, 48000, 72),
                                 chunk_sized(false, "data", data_size, {})}));
        write_file(path, head);
        std::filesystem::resize_file(path, head.size() + data_size);
        const run_result r = run_quillmere({path, "/dev/null"});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::atol(r.out.c_str()); // printed by peak_rss
    };
    setenv("QUILLMERE_WRAPPER", PEAK_RSS, 1);
    // A small input already fills the stdio buffers once; a long one must
    // not need more than that. The margin covers the sanitizer allocator's
    // own jitter; holding even one byte per block would cost 3 MB.
    const long small = peak_kib(72 * 2'000);     // 144 kB in, 512 kB out
    const long large = peak_kib(72 * 3'000'000); // 216 MB in, 768 MB out
    RecordProperty("peak_kib_small", std::to_string(small));
    RecordProperty("peak_kib_large", std::to_string(large));
    ASSERT_GT(small, 0);
    EXPECT_LE(large, small + 256) << "small input: " << small << " KiB";
#endif
}

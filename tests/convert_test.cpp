// The conversion in the library, in one process: a fault contained on its
// thread comes back as the converter's own line, its streams left to the
// caller and everything else freed; many conversions run at once on
// several threads, each with its own faults; a window reads a part of a
// file as a file of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <quillmere/convert.hpp>
#include <quillmere/util.hpp>

#include "fixture.hpp"

namespace {

// One conversion of wem with faults contained: the WAVE bytes written and
// the fault's line ("" when there is none). The streams are windows over a
// file that holds the .wem after some other bytes.
struct outcome {
    bytes wav;
    std::string line;
    bool in_left_open = false, out_left_open = false;
};
outcome convert_in_process(const std::string &dir, const bytes &wem,
                           const std::string &name) {
    const bytes before(37, 0xAB);
    write_file(dir + "/" + name + ".bin", cat({before, wem, bytes(11, 0xCD)}));
    FILE *file = open_file((dir + "/" + name + ".bin").c_str(), "rb");
    outcome o;
    FILE *in = open_window(file, int64_t(before.size()), int64_t(wem.size()));
    FILE *out = open_file((dir + "/" + name + ".wav").c_str(), "wb");
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    contain_faults(true);
    try {
        convert_wem(&in, &out);
    } catch (const contained_fault &caught) {
        o.line = caught.line;
    }
    contain_faults(false);
    o.in_left_open = in != nullptr;
    o.out_left_open = out != nullptr;
    if (out) fclose(out);
    if (in) fclose(in);
    fclose(file);
    o.wav = read_file(dir + "/" + name + ".wav");
    return o;
}

// The converter's own run on the same .wem: its bytes and its line.
outcome converter(const bytes &wem) {
    outcome o;
    const run_result r = convert(wem, &o.wav);
    if (r.status != 0) o.line = r.err.substr(0, r.err.size() - 1);
    return o;
}

// .wem files that fail in the walk, in the decoder, on a short read, and
// one that converts.
std::vector<bytes> inputs() {
    bytes bad_step = small_wem(LE, 2, 36 * 4, 1);
    bad_step[bad_step.size() - 36 + 2] = 99;
    bytes cut = small_wem(BE, 2, 36 * 9, 2);
    cut.resize(cut.size() - 20);
    return {small_wem(LE, 2, 36 * 30, 3), bad_step, cut,
            small_wem(LE, 0x3041, 40, 4), text("RIFX"), small_wem(BE, 2, 36, 5)};
}

} // namespace

TEST(ContainedFaults, TheConvertersLineAndBytes) {
    const std::string dir = temp_dir();
    const std::vector<bytes> all = inputs();
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        const outcome got = convert_in_process(dir, all[i], std::to_string(i));
        const outcome want = converter(all[i]);
        EXPECT_EQ(got.line, want.line);
        EXPECT_EQ(got.wav, want.wav);
        // Closed (and forgotten) once whole; left to the caller on a fault.
        EXPECT_EQ(got.in_left_open, !want.line.empty());
        EXPECT_EQ(got.out_left_open, !want.line.empty());
    }
}

TEST(ContainedFaults, ManyThreadsEachWithItsOwn) {
    const std::string dir = temp_dir();
    const std::vector<bytes> all = inputs();
    std::vector<outcome> want;
    for (const bytes &wem : all) want.push_back(converter(wem));
    const unsigned threads = 8, rounds = 6;
    std::vector<std::vector<outcome>> got(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (unsigned r = 0; r < rounds; ++r) {
                const size_t i = (t + r) % all.size();
                got[t].push_back(convert_in_process(
                    dir, all[i], std::to_string(t) + "-" + std::to_string(r)));
            }
        });
    for (std::thread &t : pool) t.join();
    for (unsigned t = 0; t < threads; ++t)
        for (unsigned r = 0; r < rounds; ++r) {
            const size_t i = (t + r) % all.size();
            EXPECT_EQ(got[t][r].line, want[i].line) << t << " " << r;
            EXPECT_EQ(got[t][r].wav, want[i].wav) << t << " " << r;
        }
}

TEST(Window, ReadsAndSeeksAsAFileOfItsOwn) {
    const std::string dir = temp_dir();
    bytes data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
    write_file(dir + "/f", data);
    FILE *file = open_file((dir + "/f").c_str(), "rb");
    FILE *w = open_window(file, 1000, 200000);
    ASSERT_NE(w, nullptr);
    uint8_t b[16];
    ASSERT_EQ(fread(b, 1, 16, w), 16u);
    EXPECT_EQ(bytes(b, b + 16), bytes(data.begin() + 1000, data.begin() + 1016));
    ASSERT_EQ(fseek(w, 199990, SEEK_SET), 0);
    EXPECT_EQ(fread(b, 1, 16, w), 10u); // its end is the window's
    EXPECT_TRUE(feof(w));
    ASSERT_EQ(fseek(w, 5, SEEK_SET), 0);
    ASSERT_EQ(fread(b, 1, 4, w), 4u);
    EXPECT_EQ(bytes(b, b + 4), bytes(data.begin() + 1005, data.begin() + 1009));
    ASSERT_EQ(fseek(w, 0, SEEK_END), 0);
    EXPECT_EQ(ftell(w), 200000);
    fclose(w);
    fclose(file);
}

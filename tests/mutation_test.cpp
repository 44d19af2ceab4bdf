// Seeded mutants of valid fixtures through the binary under test: whatever
// the input, the run ends with status 0 and nothing on stderr, or status 1
// and exactly one diagnostic line; never anything on stdout, never a crash,
// and (in the sanitizer build) never a sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixture.hpp"

namespace {

// A fixture kept as its chunks, so that mutants can reorder them.
struct fixture {
    bool be;
    std::vector<bytes> chunks;
};

std::vector<fixture> fixtures(rng &r) {
    return {
        {LE,
         {fmt_chunk(LE, 1, 8000, 8),
          chunk(LE, "data", random_blocks(r, LE, 1, 8, 3))}},
        {LE,
         {fmt_chunk(LE, 2, 48000, 72),
          chunk(LE, "data", random_blocks(r, LE, 2, 72, 2))}},
        {BE,
         {fmt_chunk(BE, 2, 44100, 16),
          chunk(BE, "data", random_blocks(r, BE, 2, 16, 4))}},
        {LE,
         {chunk(LE, "LIST", text("abc")), fmt_chunk(LE, 3, 22050, 24),
          chunk(LE, "data", random_blocks(r, LE, 3, 24, 2)),
          fmt_chunk(LE, 1, 8000, 12),
          chunk(LE, "data", random_blocks(r, LE, 1, 12, 2))}},
    };
}

// Offsets of the size fields and step indexes of a joined fixture.
bytes join(const fixture &f, std::vector<size_t> *sizes,
           std::vector<size_t> *steps) {
    bytes chunks;
    for (const bytes &c : f.chunks) {
        sizes->push_back(12 + chunks.size() + 4);
        if (c[0] == 'd') // parts start at 8; any 4-aligned byte 2 may be one
            for (size_t at = 8 + 2; at < c.size(); at += 4)
                steps->push_back(12 + chunks.size() + at);
        chunks = cat({chunks, c});
    }
    sizes->push_back(4);
    return container(f.be, chunks);
}

void put_32(bytes &b, size_t at, uint32_t v, bool be) {
    const bytes enc = u32(be, v);
    if (at + 4 <= b.size())
        std::copy(enc.begin(), enc.end(), b.begin() + long(at));
}

bytes mutate(const fixture &f, rng &r) {
    fixture g = f;
    if (r.below(8) == 0) // reorder two chunks
        std::swap(g.chunks[r.below(g.chunks.size())],
                  g.chunks[r.below(g.chunks.size())]);
    std::vector<size_t> sizes, steps;
    bytes b = join(g, &sizes, &steps);
    const unsigned edits = 1 + r.below(3);
    for (unsigned e = 0; e < edits; ++e) {
        switch (r.below(5)) {
        case 0: // bit flips
            for (unsigned k = 1 + r.below(4); k; --k)
                b[r.below(b.size())] ^= static_cast<uint8_t>(1u << r.below(8));
            break;
        case 1: { // a size field: small change, edge value or anything
            const size_t at = sizes[r.below(sizes.size())];
            const uint32_t edges[] = {
                0,  1,          3,          4,          23,        24,
                25, 0x7ffffff7, 0x7ffffff8, 0xfffffff8, 0xffffffff};
            uint32_t old = 0;
            for (size_t k = 0; k < 4 && at + k < b.size(); ++k)
                old |= uint32_t{b[at + k]} << (g.be ? 24 - 8 * k : 8 * k);
            const uint32_t v = r.below(3) == 0
                                   ? edges[r.below(std::size(edges))]
                               : r.below(2) == 0 ? old + r.below(9) - 4
                                                 : r.next();
            put_32(b, at, v, r.below(4) ? g.be : !g.be);
            break;
        }
        case 2: // a step index
            if (!steps.empty())
                b[steps[r.below(steps.size())]] = static_cast<uint8_t>(
                    r.below(4) ? 80 + r.below(16) : r.next());
            break;
        case 3: // a random byte
            b[r.below(b.size())] = static_cast<uint8_t>(r.next());
            break;
        default: // truncation
            b.resize(r.below(b.size() + 1));
            break;
        }
        if (b.empty()) break;
    }
    return b;
}

// Runs `count` mutants from `seed` and checks every run.
void run_mutants(uint64_t seed, int count) {
    rng r{seed};
    const std::vector<fixture> base = fixtures(r);
    const std::string dir = temp_dir();
    int failures = 0, ok = 0;
    for (int i = 0; i < count; ++i) {
        const bytes input = mutate(base[r.below(base.size())], r);
        write_file(dir + "/in.wem", input);
        const run_result res =
            run_quillmere({dir + "/in.wem", dir + "/out.wav"});
        const bool diagnostic =
            (res.err.rfind("quillmere.cpp:", 0) == 0 ||
             res.err.rfind("util.cpp:", 0) == 0) &&
            std::count(res.err.begin(), res.err.end(), '\n') == 1 &&
            res.err.back() == '\n';
        const bool good =
            res.out.empty() && ((res.status == 0 && res.err.empty()) ||
                                (res.status == 1 && diagnostic));
        ok += res.status == 0;
        if (!good && ++failures <= 3) {
            write_file(dir + "/failing-" + std::to_string(i) + ".wem", input);
            ADD_FAILURE() << "mutant " << i << " of seed " << seed
                          << ": status " << res.status << ", stdout \""
                          << res.out << "\", stderr \"" << res.err << "\"";
        }
    }
    EXPECT_EQ(failures, 0);
    ::testing::Test::RecordProperty("converted", ok);
}

} // namespace

// Six shards of 500 mutants, each from its own seed, so that CTest can
// spread them over the cores.
class Mutants : public ::testing::TestWithParam<int> {};

TEST_P(Mutants, Shard) { run_mutants(static_cast<uint64_t>(GetParam()), 500); }

INSTANTIATE_TEST_SUITE_P(Seeds, Mutants, ::testing::Range(1, 7));

// The block decoder across channel layouts: the shipped binary (vector
// decoders where the machine has them) against the portable one and the
// reference decoder, bit for bit; and the order of the faults that the
// decoder reports, block by block, whatever it reads ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"

namespace {

// Runs the given build of the tool on a .wem held in memory.
run_result convert_with(const std::string &binary, const bytes &wem,
                        bytes *wav) {
#ifdef _WIN32
    _putenv_s("QUILLMERE_BIN", binary.c_str());
#else
    setenv("QUILLMERE_BIN", binary.c_str(), 1);
#endif
    return convert(wem, wav);
}

const std::string shipped = QUILLMERE_BIN;
const std::string portable = QUILLMERE_SCALAR_BIN;
const std::string builds[] = {shipped, portable};

// Random, valid blocks (the fixture's), with header samples now and then at
// either end of the range and step indices now and then at 88, so that
// clamping is met at both ends.
rng draws{2463534242u};
bytes random_blocks(bool be, unsigned channels, unsigned block_size,
                    unsigned count) {
    return ::random_blocks(draws, be, channels, block_size, count, true);
}

bytes expected_output(const bytes &payload, bool be, unsigned channels,
                      unsigned block_size) {
    const bytes pcm =
        pcm_bytes(ima_reference_decode(payload, be, channels, block_size));
    return cat({expected_wave_header(channels, 48000,
                                     static_cast<uint32_t>(pcm.size())),
                pcm});
}

// Both builds give the reference decoder's bytes: every layout from mono to
// eight channels, so that every mix of groups of four, pairs and single
// channels is met; one to nine blocks, so that every partly filled round
// is; the smallest parts (one code byte), odd and even code byte counts,
// and blocks large enough to be decoded in shorter rounds.
TEST(Layouts, BothBuildsMatchTheReference) {
    struct geometry {
        unsigned channels, per_channel;
    };
    std::vector<geometry> geometries;
    for (unsigned channels = 1; channels <= 8; ++channels)
        for (unsigned per_channel : {8u, 12u, 36u, 40u})
            geometries.push_back({channels, per_channel});
    geometries.push_back({1, 16384});
    geometries.push_back({1, 65532});
    geometries.push_back({2, 32764});
    geometries.push_back({3, 20000});
    for (const geometry g : geometries) {
        const unsigned block_size = g.channels * g.per_channel;
        const unsigned max_blocks = g.per_channel > 1000 ? 5 : 9;
        for (unsigned blocks = 1; blocks <= max_blocks; ++blocks) {
            const bool be = blocks % 2 == 0;
            SCOPED_TRACE(std::to_string(g.channels) + " channels, " +
                         std::to_string(g.per_channel) + " bytes each, " +
                         std::to_string(blocks) + " blocks" +
                         (be ? ", RIFX" : ""));
            const bytes payload =
                random_blocks(be, g.channels, block_size, blocks);
            const bytes wem =
                wem_file(be, static_cast<uint16_t>(g.channels),
                         static_cast<uint16_t>(block_size), payload);
            const bytes expected =
                expected_output(payload, be, g.channels, block_size);
            for (const std::string &binary : builds) {
                bytes wav;
                const run_result r = convert_with(binary, wem, &wav);
                ASSERT_EQ(r.status, 0) << binary << ": " << r.err;
                ASSERT_EQ(wav, expected) << binary;
            }
        }
    }
}

// A long stream in each common layout, with a block count that leaves
// every round size partly filled at the end.
TEST(Layouts, LongStreamsAgreeBitForBit) {
    for (const unsigned channels : {1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const unsigned block_size = 36 * channels;
        const bytes payload =
            random_blocks(LE, channels, block_size, 24000 / channels + 3);
        const bytes wem = wem_file(LE, static_cast<uint16_t>(channels),
                                   static_cast<uint16_t>(block_size), payload);
        bytes simd, scalar;
        ASSERT_EQ(convert_with(shipped, wem, &simd).status, 0);
        ASSERT_EQ(convert_with(portable, wem, &scalar).status, 0);
        EXPECT_TRUE(simd == scalar) << "the builds differ";
        EXPECT_TRUE(simd == expected_output(payload, LE, channels, block_size))
            << "the shipped build differs from the reference";
    }
}

// --- The order of faults ------------------------------------------------

void expect_decoder_fault(const run_result &r, const std::string &rest) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_diagnostic(r.err, "quillmere.cpp", "decode_ms_ima", rest))
        << "stderr: " << r.err;
}

// Block k of a stream of sound blocks is faulty, cut short or missing.
// Whatever the decoder has read ahead, the output holds exactly the blocks
// before k and the fault is the one that block k has, for every position of
// k in a round (rounds are of eight blocks for one channel or three, of four
// for stereo and 5.1).
TEST(FaultOrder, TheBlocksBeforeAFaultyOneAreWrittenAndNothingElse) {
    struct fault {
        const char *what, *message;
    };
    const fault faults[] = {
        {"step index", " bad step idx in header"},
        {"padding", " nonzero padding nibble found"},
        {"cut inside", "fread: unexpected EOF"},
        {"cut before", "fread: unexpected EOF"},
    };
    for (const unsigned channels : {1u, 2u, 3u, 6u}) {
        const unsigned block_size = 12 * channels, per_channel = 12;
        for (unsigned k = 0; k < 9; ++k)
            for (const fault &f : faults) {
                SCOPED_TRACE(std::to_string(channels) + " channels, block " +
                             std::to_string(k) + ": " + f.what);
                const unsigned total = 10;
                bytes payload = random_blocks(LE, channels, block_size, total);
                const bytes good(payload.begin(),
                                 payload.begin() +
                                     static_cast<ptrdiff_t>(k * block_size));
                // A bad padding nibble in channel 0 comes with a bad step
                // index in the last channel, which is checked later.
                uint8_t *block = payload.data() + size_t{k} * block_size;
                const uint8_t *last_part = block + (channels - 1) * per_channel;
                bytes input;
                if (std::strcmp(f.what, "step index") == 0) {
                    block[(channels - 1) * per_channel + 2] = 89;
                    input = payload;
                } else if (std::strcmp(f.what, "padding") == 0) {
                    block[per_channel - 1] |= 0x10;
                    if (channels > 1)
                        block[(channels - 1) * per_channel + 2] = 200;
                    input = payload;
                } else if (std::strcmp(f.what, "cut inside") == 0) {
                    input = bytes(payload.begin(),
                                  payload.begin() +
                                      (last_part - payload.data()) + 3);
                } else {
                    input = good;
                }
                // The data chunk claims all the blocks; a cut file ends
                // inside it.
                const bytes fmt =
                    fmt_chunk(LE, static_cast<uint16_t>(channels), 48000,
                              static_cast<uint16_t>(block_size));
                const bytes wem = container_sized(
                    LE,
                    static_cast<uint32_t>(4 + fmt.size() + 8 + payload.size()),
                    cat({fmt, chunk_sized(LE, "data",
                                          static_cast<uint32_t>(payload.size()),
                                          input)}));
                const bytes good_pcm = pcm_bytes(
                    ima_reference_decode(good, LE, channels, block_size));
                const bytes header_and_good =
                    cat({expected_wave_header(channels, 48000,
                                              channels * total * 2 *
                                                  (2 * (per_channel - 4))),
                         good_pcm});
                for (const std::string &binary : builds) {
                    bytes wav;
                    expect_decoder_fault(convert_with(binary, wem, &wav),
                                         f.message);
                    EXPECT_TRUE(wav == header_and_good) << binary;
                }
            }
    }
}

// A write that fails (a full disk) is reported before anything about the
// blocks after it, be they faulty, cut short or read ahead already; and a
// faulty block is reported before its own write could fail. The output
// stream's 64 KiB buffer is first flushed, and fails, by the write of block
// n, the first whose PCM no longer fits behind the header. Block sizes are
// chosen so that n falls on every position of a round.
TEST(FaultOrder, AFailedWriteComesBeforeTheNextBlocksFaults) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that is always full";
#else
    const std::string fwrite_failed =
        "fwrite: fwrite: " + std::string(strerror(ENOSPC));
    struct layout {
        unsigned channels, per_channel;
    };
    // Rounds of eight blocks for mono, of four for stereo and 5.1.
    auto round_of = [](unsigned channels) { return channels == 1 ? 8u : 4u; };
    const layout layouts[] = {{1, 32}, {1, 44}, {1, 24}, {1, 76}, {1, 48},
                              {1, 52}, {1, 40}, {1, 36}, {2, 32}, {2, 24},
                              {2, 48}, {2, 36}, {2, 40}, {6, 24}, {6, 36},
                              {6, 48}, {6, 40}};
    std::vector<std::pair<unsigned, unsigned>> positions_seen;
    for (const layout l : layouts) {
        const unsigned block_size = l.channels * l.per_channel;
        const unsigned pcm = l.channels * 2 * 2 * (l.per_channel - 4);
        const unsigned n = (65536 - 44) / pcm; // the block whose write fails
        positions_seen.push_back({l.channels, n % round_of(l.channels)});
        const std::string dir = temp_dir();
        auto run = [&](const std::string &binary, bytes payload,
                       size_t keep_bytes) {
            const bytes fmt =
                fmt_chunk(LE, static_cast<uint16_t>(l.channels), 48000,
                          static_cast<uint16_t>(block_size));
            const bytes wem = container_sized(
                LE, static_cast<uint32_t>(4 + fmt.size() + 8 + payload.size()),
                cat({fmt, chunk_sized(
                              LE, "data", static_cast<uint32_t>(payload.size()),
                              bytes(payload.begin(),
                                    payload.begin() +
                                        static_cast<ptrdiff_t>(keep_bytes)))}));
            write_file(dir + "/in.wem", wem);
#ifdef _WIN32
            _putenv_s("QUILLMERE_BIN", binary.c_str());
#else
            setenv("QUILLMERE_BIN", binary.c_str(), 1);
#endif
            return run_quillmere({dir + "/in.wem", "/dev/full"});
        };
        for (const std::string &binary : builds) {
            SCOPED_TRACE(std::to_string(l.channels) + " channels, " +
                         std::to_string(block_size) + "-byte blocks, block " +
                         std::to_string(n) + ", " + binary);
            const bytes payload =
                random_blocks(LE, l.channels, block_size, n + 4);
            const size_t all = payload.size();
            const size_t at_n = size_t{n} * block_size;
            // Block n + 1 has a bad step index, is cut short, or is
            // missing: block n's write fails first.
            bytes bad_next = payload;
            bad_next[at_n + block_size + 2] = 89;
            expect_decoder_fault(run(binary, bad_next, all), fwrite_failed);
            expect_decoder_fault(run(binary, payload, at_n + block_size + 5),
                                 fwrite_failed);
            expect_decoder_fault(run(binary, payload, at_n + block_size),
                                 fwrite_failed);
            // Block n itself is faulty or cut short: that is reported, as
            // its write never happens.
            bytes bad_n = payload;
            bad_n[at_n + l.per_channel - 1] = 0xF0;
            expect_decoder_fault(run(binary, bad_n, all),
                                 " nonzero padding nibble found");
            expect_decoder_fault(run(binary, payload, at_n + 7),
                                 "fread: unexpected EOF");
        }
    }
    // Each layout puts n on every position of its rounds.
    for (const unsigned channels : {1u, 2u, 6u})
        for (unsigned p = 0; p < round_of(channels); ++p)
            EXPECT_NE(std::find(positions_seen.begin(), positions_seen.end(),
                                std::make_pair(channels, p)),
                      positions_seen.end())
                << "no " << channels << "-channel layout fails at position "
                << p;
#endif
}

} // namespace

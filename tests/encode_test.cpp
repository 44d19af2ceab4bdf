// The block encoder, decoded by the converter's own walk in the same
// process: every block it writes is one the decoder takes, its error figure
// is the error of what the decoder makes of it, the same bytes come out
// whatever the number of threads, the rails are met without wrapping, its
// geometry checks are the decoder's, and its search does what a greedy
// encoder cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <string>
#include <vector>

#include <quillmere/convert.hpp>
#include <quillmere/util.hpp>

#include "fixture.hpp"
#include "ima_encode.hpp"

namespace {

using samples = std::vector<int16_t>;

struct encoded {
    bytes payload;
    uint64_t error = 0;
};

encoded encode(const samples &pcm, unsigned channels, unsigned block_size,
               bool be, unsigned jobs = 1) {
    const uint64_t frames = pcm.size() / channels;
    encoded e;
    e.payload.resize(ms_ima_blocks(frames, channels, block_size) * block_size);
    e.error = encode_ms_ima(pcm.data(), frames, channels, block_size, be,
                            e.payload.data(), jobs);
    return e;
}

// The samples that the converter decodes from a payload, through a .wem
// file and convert_wem in this process; a fault fails the test.
samples decode(const bytes &payload, unsigned channels, unsigned block_size,
               bool be) {
    const std::string dir = temp_dir();
    write_file(dir + "/in.wem",
               wem_file(be, static_cast<uint16_t>(channels),
                        static_cast<uint16_t>(block_size), payload));
    FILE *in = open_file((dir + "/in.wem").c_str(), "rb");
    FILE *out = open_file((dir + "/out.wav").c_str(), "wb");
    contain_faults(true);
    try {
        convert_wem(&in, &out);
    } catch (const contained_fault &caught) {
        ADD_FAILURE() << "the converter refused the encoder's blocks: "
                      << caught.line;
    }
    contain_faults(false);
    if (out) std::fclose(out);
    if (in) std::fclose(in);
    const bytes wav = read_file(dir + "/out.wav");
    samples s;
    for (size_t at = 44; at + 1 < wav.size(); at += 2)
        s.push_back(static_cast<int16_t>(read_16_le_of(wav, at)));
    return s;
}

uint64_t squared_error(const samples &input, const samples &decoded) {
    uint64_t e = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        const int64_t d = int64_t{input[i]} - decoded.at(i);
        e += static_cast<uint64_t>(d * d);
    }
    return e;
}

double snr_db(const samples &input, uint64_t error) {
    double energy = 0;
    for (const int16_t v : input) energy += double(v) * v;
    return 10 * std::log10(energy / double(error));
}

// A signal to encode: tones, bursts that decay, and a little noise, one
// phase a channel.
samples test_signal(unsigned channels, unsigned frames, uint64_t seed) {
    rng r{seed};
    samples s(size_t{frames} * channels);
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c) {
            const double t = f / 44100.0 + 0.013 * c;
            const double burst =
                std::exp(-40 * std::fmod(t, 0.25)) * std::sin(2e4 * t);
            const double v = 9000 * std::sin(2 * std::numbers::pi * 440 * t) +
                             3000 * std::sin(2 * std::numbers::pi * 3100 * t) +
                             12000 * burst +
                             (double(r.below(1001)) - 500);
            s[size_t{f} * channels + c] = static_cast<int16_t>(std::lround(v));
        }
    return s;
}

} // namespace

// Mono, stereo and 5.1; the smallest parts (8 bytes: 8 samples), odd and
// even code byte counts, a part longer than the search's window of 4096
// samples; lengths that fill the last block, leave one frame in it, or
// most of it; both byte orders. The converter takes every block, its
// samples give the encoder's error figure, each part's header is the
// input's sample and a reserved 0, and the padding frames hold the last
// sample.
TEST(Encode, DecodesToItsOwnErrorFigure) {
    struct geometry {
        unsigned channels, per_channel;
    };
    const geometry geometries[] = {{1, 8},  {1, 36},   {1, 256}, {2, 8},
                                   {2, 12}, {2, 36},   {2, 256}, {6, 8},
                                   {6, 40}, {1, 8192}, {2, 1024}};
    for (const geometry g : geometries) {
        const unsigned block_size = g.channels * g.per_channel;
        const unsigned per_block = 2 * (g.per_channel - 4);
        ASSERT_EQ(ms_ima_frames_per_block(g.channels, block_size), per_block);
        const unsigned blocks = g.per_channel > 1000 ? 2 : 5;
        for (const unsigned frames :
             {blocks * per_block, (blocks - 1) * per_block + 1,
              blocks * per_block - 3}) {
            for (const bool be : {LE, BE}) {
                SCOPED_TRACE(std::to_string(g.channels) + " channels, " +
                             std::to_string(g.per_channel) + " bytes each, " +
                             std::to_string(frames) + " frames" +
                             (be ? ", RIFX" : ""));
                samples pcm =
                    test_signal(g.channels, frames, frames + g.channels);
                // The last frames: far from silence.
                for (size_t f = frames > 6 ? frames - 6 : 0; f < frames; ++f)
                    for (unsigned c = 0; c < g.channels; ++c)
                        pcm[f * g.channels + c] =
                            static_cast<int16_t>(c % 2 ? -20000 : 20000);
                const encoded e = encode(pcm, g.channels, block_size, be);
                ASSERT_EQ(e.payload.size(), size_t{blocks} * block_size);
                const samples out =
                    decode(e.payload, g.channels, block_size, be);
                ASSERT_EQ(out.size(), size_t{blocks} * per_block * g.channels);
                EXPECT_EQ(squared_error(pcm, out), e.error);
                // The converter's samples are the reference decoder's.
                EXPECT_EQ(out, ima_reference_decode(e.payload, be, g.channels,
                                                    block_size));
                for (unsigned b = 0; b < blocks; ++b)
                    for (unsigned c = 0; c < g.channels; ++c) {
                        const size_t at =
                            size_t{b} * block_size + size_t{c} * g.per_channel;
                        const auto header = static_cast<int16_t>(
                            be ? e.payload[at] << 8 | e.payload[at + 1]
                               : e.payload[at + 1] << 8 | e.payload[at]);
                        EXPECT_EQ(header,
                                  pcm[size_t{b} * per_block * g.channels + c]);
                        EXPECT_EQ(e.payload[at + 3], 0);
                    }
                // The padding: near each channel's last sample, not near
                // silence.
                for (size_t f = frames; f < size_t{blocks} * per_block; ++f)
                    for (unsigned c = 0; c < g.channels; ++c) {
                        const int last = pcm[(frames - 1) * g.channels + c];
                        const int got = out[f * g.channels + c];
                        EXPECT_LT(std::abs(got - last), std::abs(got) + 1)
                            << "frame " << f;
                    }
            }
        }
    }
}

// A part longer than the search's window (committed half a window at a
// time) is searched as well as a part that fits in one.
TEST(Encode, LongPartsAsGoodAsShortOnes) {
    const samples pcm = test_signal(1, 4 * 16376, 7);
    const double in_one = snr_db(pcm, encode(pcm, 1, 2048, LE, 4).error);
    const double committed = snr_db(pcm, encode(pcm, 1, 16384, LE, 4).error);
    EXPECT_GT(committed, in_one - 0.1) << in_one << " dB in windows of one";
}

// Whole-scale square waves, from two samples a period (a full-scale swing
// every sample, more than the largest difference) to long ones, and runs
// at either rail: the encoder clamps as the decoder does, so that its
// error figure is the decoder's; where the decoder can follow (half
// periods from 7 samples on, the runs, a tone clipped at both rails) no
// sample lands near the other rail, as it would if the encoder counted on
// a sum past a rail to wrap round; and the blocks that lie inside a run at
// a rail hold it exactly.
TEST(Encode, RailsWithoutWrapping) {
    samples pcm;
    for (const unsigned half_period : {1u, 2u, 3u, 7u, 50u, 400u})
        for (unsigned i = 0; i < 2000; ++i)
            pcm.push_back((i / half_period) % 2 ? -32768 : 32767);
    const size_t followed = 3 * 2000, runs = 6 * 2000;
    pcm.insert(pcm.end(), 3000, 32767);
    pcm.insert(pcm.end(), 3000, -32768);
    for (unsigned i = 0; i < 3000; ++i) // a tone clipped at both rails
        pcm.push_back(static_cast<int16_t>(
            std::clamp(std::lround(60000 * std::sin(i * 0.05)), -32768l,
                       32767l)));
    for (const bool be : {LE, BE})
        for (const unsigned block_size : {8u, 36u, 256u}) {
            SCOPED_TRACE(std::to_string(block_size) + (be ? " RIFX" : ""));
            const encoded e = encode(pcm, 1, block_size, be);
            const samples out = decode(e.payload, 1, block_size, be);
            EXPECT_EQ(squared_error(pcm, out), e.error);
            size_t wrapped = 0;
            for (size_t i = followed; i < pcm.size(); ++i)
                if ((pcm[i] == 32767 && out[i] < -16384) ||
                    (pcm[i] == -32768 && out[i] > 16384))
                    ++wrapped;
            EXPECT_EQ(wrapped, 0u);
            for (const size_t run : {runs, runs + 3000}) {
                const auto from = std::ptrdiff_t(run) + 300,
                           to = std::ptrdiff_t(run) + 2700;
                EXPECT_EQ(squared_error(samples(pcm.begin() + from,
                                                pcm.begin() + to),
                                        samples(out.begin() + from,
                                                out.begin() + to)),
                          0u)
                    << "the run at " << pcm[run];
            }
        }
}

TEST(Encode, SameBytesWhateverTheThreads) {
    const samples pcm = test_signal(2, 40000, 3);
    const encoded one = encode(pcm, 2, 72, BE, 1);
    for (const unsigned jobs : {0u, 2u, 4u, 13u, 1000u}) {
        const encoded many = encode(pcm, 2, 72, BE, jobs);
        EXPECT_EQ(many.payload, one.payload) << jobs << " jobs";
        EXPECT_EQ(many.error, one.error) << jobs << " jobs";
    }
}

// The search's vector form (eight states at a time in SIMD lanes) and its
// portable form give the same bytes: on tones with bursts and noise, on
// full-scale square waves and a clipped tone (codes at and past the
// rails), at the step indices' extremes (silence, then a full-scale
// swing), in parts from the smallest to longer than the window.
TEST(Encode, VectorAndPortableSearchesAgree) {
    if (!ms_ima_search_has_lanes())
        GTEST_SKIP() << "this build's search has no vector form";
    samples rails;
    for (const unsigned half_period : {1u, 2u, 5u, 60u})
        for (unsigned i = 0; i < 1500; ++i)
            rails.push_back((i / half_period) % 2 ? -32768 : 32767);
    rails.insert(rails.end(), 700, 0);
    for (unsigned i = 0; i < 1500; ++i)
        rails.push_back(static_cast<int16_t>(std::clamp(
            std::lround(50000 * std::sin(i * 0.3)), -32768l, 32767l)));
    const struct {
        samples pcm;
        unsigned channels, block_size;
    } cases[] = {{test_signal(2, 20000, 5), 2, 16},
                 {test_signal(2, 20000, 5), 2, 512},
                 {test_signal(1, 20000, 6), 1, 8192},
                 {rails, 1, 8},
                 {rails, 1, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " +
                     std::to_string(c.block_size) + "-byte blocks");
        const uint64_t frames = c.pcm.size() / c.channels;
        bytes lanes(ms_ima_blocks(frames, c.channels, c.block_size) *
                    c.block_size),
            portable(lanes.size());
        const uint64_t lanes_error =
            encode_ms_ima(c.pcm.data(), frames, c.channels, c.block_size, LE,
                          lanes.data(), 4, ima_search::lanes);
        const uint64_t portable_error =
            encode_ms_ima(c.pcm.data(), frames, c.channels, c.block_size, LE,
                          portable.data(), 4, ima_search::portable);
        EXPECT_EQ(lanes, portable);
        EXPECT_EQ(lanes_error, portable_error);
    }
}

TEST(Encode, NoFramesNoBlocks) {
    EXPECT_EQ(ms_ima_blocks(0, 2, 72), 0u);
    uint8_t untouched = 0xAB;
    EXPECT_EQ(encode_ms_ima(nullptr, 0, 2, 72, LE, &untouched, 4), 0u);
    EXPECT_EQ(untouched, 0xAB);
}

// A last block that the input does not fill: its samples are searched, and
// past them the codes are 0 and 8 in turn (bytes 0x80), the padding
// decoded about the last sample. (A search of the whole block would make a
// huge block for a short input cost as much as a long one.)
TEST(Encode, PaddingPastTheLastSampleIsNotSearched) {
    const samples pcm = {1000, 3000, 2000, -500, 12000, 11000, 9000};
    const unsigned block_size = 4 + 4096; // 8192 samples a block
    const encoded e = encode(pcm, 1, block_size, LE);
    ASSERT_EQ(e.payload.size(), block_size);
    // Codes 1 to 6 (bytes 0 to 2 after the header) are the samples given;
    // from code 7 on every byte holds a pair 0, 8, but the last, whose high
    // nibble is no sample's.
    const bytes rest(e.payload.begin() + 4 + 3, e.payload.end() - 1);
    EXPECT_EQ(rest, bytes(rest.size(), 0x80));
    EXPECT_EQ(e.payload.back(), 0x00);
    const samples back = decode(e.payload, 1, block_size, LE);
    ASSERT_EQ(back.size(), 8192u);
    for (size_t i = pcm.size(); i < back.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_LE(std::abs(back[i] - back[pcm.size() - 1]), 4096);
    }
}

// The decoder's geometry checks and lines, from all three routines: thrown
// where faults are contained, else printed as the process ends.
TEST(EncodeDeath, GeometryFaultsGiveTheDecodersLines) {
    const struct {
        unsigned channels, block_size;
        const char *line;
    } faults[] = {
        {0, 72, "zero channels or block size"},
        {2, 0, "zero channels or block size"},
        {2, 73, "block size doesn't divide evenly by channels"},
        {6, 36, "expected multiple of 4 bytes per channel"},
        {1, 10, "expected multiple of 4 bytes per channel"},
        {2, 8, "expected more than 4 bytes per channel"},
        {1, 4, "expected more than 4 bytes per channel"},
    };
    const int16_t pcm[12] = {};
    uint8_t out[1024];
    for (const auto &f : faults) {
        SCOPED_TRACE(f.line);
        const auto calls = {
            +[](unsigned c, unsigned b, const int16_t *p, uint8_t *o) {
                encode_ms_ima(p, 1, c, b, LE, o, 2);
            },
            +[](unsigned c, unsigned b, const int16_t *, uint8_t *) {
                ms_ima_blocks(1, c, b);
            },
            +[](unsigned c, unsigned b, const int16_t *, uint8_t *) {
                ms_ima_frames_per_block(c, b);
            }};
        for (const auto call : calls) {
            contain_faults(true);
            std::string line;
            try {
                call(f.channels, f.block_size, pcm, out);
            } catch (const contained_fault &caught) {
                line = caught.line;
            }
            contain_faults(false);
            EXPECT_TRUE(
                is_diagnostic(line + "\n", "ima_encode.cpp", "check_geometry",
                              std::string(" ") + f.line))
                << line;
#ifdef _WIN32
            const std::string number = "\\d+";
#else
            const std::string number = "[0-9]+";
#endif
            EXPECT_EXIT(call(f.channels, f.block_size, pcm, out),
                        testing::ExitedWithCode(1),
                        "^ima_encode\\.cpp:" + number + ":check_geometry:" +
                            regex_literal(std::string(" ") + f.line) + "\n$");
        }
    }
}

// The search against the fixture's greedy encoder (each code the nearest,
// the step index carried from block to block), both decoded by the
// converter, on the same signal: 36-byte parts (64 samples) in stereo and
// 256-byte parts (504 samples) in mono. Measured: 5.5 dB and 5.0 dB
// better (35.34 against 29.84, 35.02 against 30.00); the check asks for
// 4 dB and 3 dB. A search that keeps one path scores about as the greedy
// encoder does.
TEST(Encode, SearchBeatsGreedy) {
    const struct {
        unsigned channels, per_channel;
        double margin;
    } cases[] = {{2, 36, 4.0}, {1, 256, 3.0}};
    for (const auto &c : cases) {
        const unsigned block_size = c.channels * c.per_channel;
        const samples pcm = test_signal(c.channels, 44100, 11);
        const encoded ours = encode(pcm, c.channels, block_size, LE, 4);
        const bytes greedy = ima_encode(pcm, c.channels, block_size, LE);
        const double ours_db = snr_db(
            pcm, squared_error(pcm, decode(ours.payload, c.channels,
                                           block_size, LE)));
        const double greedy_db = snr_db(
            pcm, squared_error(pcm, decode(greedy, c.channels, block_size,
                                           LE)));
        std::printf("%u channels, %u bytes a part: search %.2f dB, greedy "
                    "%.2f dB\n",
                    c.channels, c.per_channel, ours_db, greedy_db);
        EXPECT_GT(ours_db, greedy_db + c.margin);
    }
}

// Loop points, markers and labels under --wav: a .wem's "smpl", "cue " and
// "LIST" "adtl" chunks written after the samples, little-endian, in the
// .wem's order, the RIFF size grown to hold them; each chunk that breaks
// its layout left out with a warning; the converter's output as it was.
// The WAVE files are read back by libsndfile where its sndfile-info is
// installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace fs = std::filesystem;

namespace {

// A .wem and the WAVE file the converter writes for it, from the reference
// decoder; frames samples a channel.
struct sound {
    bytes wem, wav;
    uint32_t frames;
};

// IMA ADPCM, 36-byte blocks a channel (64 samples), the chunks given before
// and after its "data".
sound ima_sound(bool be, uint16_t channels, unsigned blocks, uint64_t seed,
                const bytes &before, const bytes &after) {
    rng r{seed};
    const uint16_t block_size = uint16_t(36 * channels);
    const bytes payload = random_blocks(r, be, channels, block_size, blocks);
    const bytes pcm =
        pcm_bytes(ima_reference_decode(payload, be, channels, block_size));
    return {container(be, cat({fmt_chunk(be, channels, 48000, block_size),
                               before, chunk(be, "data", payload), after})),
            cat({expected_wave_header(channels, 48000, uint32_t(pcm.size())),
                 pcm}),
            blocks * 64};
}

// 16-bit PCM in the 24-byte "fmt " the authoring tool writes (0xFFFE).
sound pcm_sound(bool be, uint16_t channels, uint32_t frames, uint64_t seed,
                const bytes &before, const bytes &after) {
    rng r{seed};
    std::vector<int16_t> samples(size_t{frames} * channels);
    for (int16_t &s : samples) s = int16_t(r.next());
    bytes data;
    for (int16_t s : samples) data = cat({data, u16(be, uint16_t(s))});
    const uint16_t align = uint16_t(channels * 2);
    const bytes fmt = cat({u16(be, 0xFFFE), u16(be, channels), u32(be, 22050),
                           u32(be, 22050u * align), u16(be, align), u16(be, 16),
                           u16(be, 6), u16(be, 16), u32(be, 3)});
    const bytes pcm = pcm_bytes(samples);
    return {container(be, cat({chunk(be, "fmt ", fmt), before,
                               chunk(be, "data", data), after})),
            cat({expected_wave_header(channels, 22050, uint32_t(pcm.size())),
                 pcm}),
            frames};
}

// A WAVE file with chunks after its samples, each padded, and the RIFF
// size that holds them.
bytes with_chunks(bytes wav, const std::vector<bytes> &chunks) {
    for (const bytes &c : chunks) wav = cat({wav, pad_chunk(c)});
    const bytes size = u32(LE, uint32_t(wav.size() - 8));
    std::copy(size.begin(), size.end(), wav.begin() + 4);
    return wav;
}

void put(const std::string &path, const bytes &data) {
    fs::create_directories(native_path(path).parent_path());
    write_file(path, data);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at - from));
    return lines;
}

void put_32(bytes &b, size_t at, uint32_t value, bool be) {
    const bytes v = u32(be, value);
    std::copy(v.begin(), v.end(), b.begin() + ptrdiff_t(at));
}

// The loops, markers and labels of the game below, in a byte order.
const std::vector<cue_point> music_cues = {{1, 10, 10, 0x2c, 0x10},
                                           {2, 200, 200, 0x2c, 0x10}};
const std::vector<cue_label> music_labels = {{"labl", 1, "Intro"},
                                             {"labl", 2, "Loop start"},
                                             {"note", 2, "fade in here"},
                                             {"ltxt", 1, "verse", 190}};
// As --wav writes a cue point: chunk start and block start 0.
std::vector<cue_point> as_written(std::vector<cue_point> points) {
    for (cue_point &c : points) c.chunk_start = c.block_start = 0;
    return points;
}

struct game {
    std::string in, out;
    tree want;
    std::vector<std::string> outputs; // the WAVE files that keep chunks
};

// A game of every kind of member, each carrying loops or markers: a loose
// IMA ADPCM .wem (chunks after "data", with others that are not kept), a
// RIFX bank of an IMA ADPCM and a PCM medium (chunks before "data", an odd
// one), a package's PCM stream (a loop and a cue point at the very end).
game make_game(const std::string &dir) {
    game g{dir + "/GAME", dir + "/out", {}, {}};
    const sound music = ima_sound(
        LE, 2, 4, 1, cat({chunk(LE, "LIST", text("INFOISFT\4\0\0\0abc")),
                          chunk(LE, "junk", bytes(6, 7))}),
        cat({cue_chunk(LE, music_cues),
             smpl_chunk(LE, 20833, {{7, 0, 10, 255, 0, 0}}),
             adtl_chunk(LE, music_labels), chunk(LE, "bext", bytes(10, 1))}));
    put(g.in + "/loose/music.wem", music.wem);
    g.want["loose/music.wav"] = with_chunks(
        music.wav, {cue_chunk(LE, as_written(music_cues)),
                    smpl_chunk(LE, 20833, {{7, 0, 10, 255, 0, 0}}),
                    adtl_chunk(LE, music_labels)});

    const std::vector<cue_point> cues = {{5, 0, 0, 1, 2}, {6, 63, 63, 3, 4}};
    const std::vector<cue_label> labels = {{"labl", 6, "odd"},
                                           {"ltxt", 5, "", 64}};
    const bytes sampler = {1, 2, 3};
    const sound effect = ima_sound(
        BE, 1, 3, 2, cat({adtl_chunk(BE, labels), cue_chunk(BE, cues)}),
        smpl_chunk(BE, 22676, {{5, 1, 0, 191, 1u << 31, 3}}, sampler));
    const sound click = pcm_sound(BE, 1, 64, 3, cue_chunk(BE, cues), {});
    put(g.in + "/Music.bnk", bank(BE, 9, {{10, effect.wem}, {11, click.wem}}).data);
    g.want["Music/10.wav"] = with_chunks(
        effect.wav,
        {adtl_chunk(LE, labels), cue_chunk(LE, as_written(cues)),
         smpl_chunk(LE, 22676, {{5, 1, 0, 191, 1u << 31, 3}}, sampler)});
    g.want["Music/11.wav"] =
        with_chunks(click.wav, {cue_chunk(LE, as_written(cues))});

    const std::vector<cue_point> end = {{1, 100, 100}};
    const sound stream = pcm_sound(
        LE, 2, 100, 4, {},
        cat({smpl_chunk(LE, 45351, {{0, 0, 0, 100, 0, 0}}), cue_chunk(LE, end)}));
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{20, 0, stream.wem}};
    put(g.in + "/Sounds.pck", package_bytes(package(c)));
    g.want["Sounds/sfx/20.wav"] = with_chunks(
        stream.wav,
        {smpl_chunk(LE, 45351, {{0, 0, 0, 100, 0, 0}}), cue_chunk(LE, end)});
    g.outputs = {"loose/music.wav", "Music/10.wav", "Music/11.wav",
                 "Sounds/sfx/20.wav"};
    return g;
}

// Why sndfile-info cannot be run here, or null.
const char *sndfile_info_missing() {
#if defined(_WIN32)
    return "sndfile-info is run on POSIX hosts only";
#else
    if (std::system("command -v sndfile-info >/dev/null 2>&1") != 0)
        return "no sndfile-info (Debian: sndfile-programs)";
    return nullptr;
#endif
}

// sndfile-info's report (stdout and stderr) with the arguments given, and
// whether it succeeded.
bool sndfile_info(const std::string &args, std::string *report) {
    report->clear();
#if defined(_WIN32)
    (void)args;
    return false;
#else
    FILE *p = popen(("sndfile-info " + args + " 2>&1").c_str(), "r");
    if (!p) return false;
    char piece[4096];
    for (size_t n; (n = fread(piece, 1, sizeof piece, p)) != 0;)
        report->append(piece, n);
    return pclose(p) == 0;
#endif
}

} // namespace

// Every kind of member keeps its chunks, whatever the number of threads;
// nothing else changes.
TEST(Loops, KeptByEveryKindOfMember) {
    const game g = make_game(temp_dir());
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(native_path(g.out));
        const run_result r = run_unpack({"--wav", "-j", jobs, g.in, g.out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tree_of(g.out), g.want);
    }
}

// The converter writes what it always wrote: the header and the samples.
TEST(Loops, TheConverterWritesNone) {
    const std::string dir = temp_dir();
    const sound s = ima_sound(
        BE, 2, 2, 5, cue_chunk(BE, music_cues),
        cat({smpl_chunk(BE, 20833, {{7, 0, 10, 100, 0, 0}}),
             adtl_chunk(BE, music_labels)}));
    bytes wav;
    const run_result r = convert(s.wem, &wav);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(wav, s.wav);
}

// Each chunk that breaks its layout is left out with its line, in the
// order of the outputs for any -j; the others are kept, and the status
// stays 0.
TEST(Loops, BrokenChunksAreLeftOut) {
    const std::string dir = temp_dir(), in = dir + "/GAME";
    const bytes good = cue_chunk(LE, {{1, 3, 3}});
    const bytes loop = smpl_chunk(LE, 20833, {{0, 0, 10, 20, 0, 0}});
    bytes count = loop, sampler = loop, cues = cue_chunk(LE, {{1, 3, 3}, {2, 9, 9}});
    put_32(count, 8 + 28, 3, LE);
    put_32(sampler, 8 + 32, 10, LE);
    put_32(cues, 8, 5, LE);
    bytes sub = adtl_chunk(LE, {{"labl", 1, "a"}, {"labl", 2, "b"}});
    put_32(sub, 16, 100, LE);
    const bytes short_ltxt = chunk(LE, "LIST", cat({text("adtl"),
                                                    chunk(LE, "ltxt", bytes(8, 0))}));
    struct broken {
        bytes chunk;
        std::string line; // after "warning: loose/NN.wav: " and the chunk
    };
    // One channel of two blocks: 128 samples.
    const std::vector<broken> cases = {
        {chunk(LE, "smpl", bytes(20, 0)),
         "\"smpl\" chunk at byte AT: holds 20 bytes, too few for its header (36)"},
        {count, "\"smpl\" chunk at byte AT: its 3 loops need 108 bytes, and it holds 60"},
        {sampler, "\"smpl\" chunk at byte AT: its 1 loop and 10 bytes of "
                  "sampler data need 70 bytes, and it holds 60"},
        {smpl_chunk(LE, 1, {{0, 0, 0, 129, 0, 0}}),
         "\"smpl\" chunk at byte AT: loop 0 (samples 0 to 129) passes the end "
         "of the 128 samples"},
        {smpl_chunk(LE, 1, {{0, 0, 0, 4, 0, 0}, {0, 0, 50, 40, 0, 0}}),
         "\"smpl\" chunk at byte AT: loop 1 ends (sample 40) before it starts "
         "(sample 50)"},
        {chunk(LE, "cue ", bytes(3, 0)),
         "\"cue \" chunk at byte AT: holds 3 bytes, too few for its count (4)"},
        {cues, "\"cue \" chunk at byte AT: its 5 cue points need 124 bytes, "
               "and it holds 52"},
        {cue_chunk(LE, {{1, 3, 3}, {2, 129, 129}}),
         "\"cue \" chunk at byte AT: cue point 1 (id 2) at sample 129 passes "
         "the end of the 128 samples"},
        {sub, "\"LIST\" chunk at byte AT: its \"labl\" at byte SUB holds 100 "
              "bytes, past the end of the list"},
        {short_ltxt, "\"LIST\" chunk at byte AT: its \"ltxt\" at byte SUB "
                     "holds 8 bytes, too few for its fields (20)"},
    };
    tree want;
    std::vector<std::string> lines;
    for (size_t k = 0; k < cases.size(); ++k) {
        const std::string name = "loose/" + std::to_string(10 + k);
        // A good chunk, then the broken one.
        const sound s = ima_sound(LE, 1, 2, 10 + k, good, cases[k].chunk);
        put(in + "/" + name + ".wem", s.wem);
        want[name + ".wav"] = with_chunks(s.wav, {good});
        const size_t at = s.wem.size() - cases[k].chunk.size();
        std::string line = cases[k].line;
        line.replace(line.find("AT"), 2, std::to_string(at));
        if (line.find("SUB") != std::string::npos)
            line.replace(line.find("SUB"), 3, std::to_string(at + 12));
        lines.push_back("warning: " + name + ".wav: " + line + "; left out");
    }
    // A chunk that runs past the end of the file (its RIFF size too).
    {
        const sound s = ima_sound(LE, 1, 2, 30, good, {});
        bytes wem = cat({s.wem, chunk_sized(LE, "smpl", 200, bytes(60, 0))});
        put_32(wem, 4, uint32_t(wem.size() - 8 + 140), LE);
        put(in + "/loose/30.wem", wem);
        want["loose/30.wav"] = with_chunks(s.wav, {good});
        lines.push_back("warning: loose/30.wav: \"smpl\" chunk at byte " +
                        std::to_string(s.wem.size()) +
                        ": its 200 bytes run past the end of the file; left out");
    }
    // Two "data" chunks: the converter's two WAVE files back to back, and
    // no chunk kept.
    {
        const sound a = ima_sound(LE, 1, 1, 31, {}, {});
        const bytes data = bytes(a.wem.begin() + 12 + 32, a.wem.end());
        const bytes wem = container(LE, cat({fmt_chunk(LE, 1, 48000, 36), data,
                                             good, data}));
        put(in + "/loose/31.wem", wem);
        want["loose/31.wav"] = cat({a.wav, a.wav});
        lines.push_back("warning: loose/31.wav: \"cue \" chunk at byte " +
                        std::to_string(12 + 32 + data.size()) +
                        ": the .wem has 2 \"data\" chunks, and it cannot tell "
                        "whose samples it counts; left out");
    }
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(native_path(dir + "/out"));
        const run_result r = run_unpack({"--wav", "-j", jobs, in, dir + "/out"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_of(r.err), lines);
        EXPECT_EQ(tree_of(dir + "/out"), want);
    }
}

// libsndfile reads the loops, cue points and labels back as the .wem has
// them, and reports nothing amiss in the files.
TEST(Loops, ReadBackByLibsndfile) {
    if (const char *why = sndfile_info_missing()) GTEST_SKIP() << why;
    const game g = make_game(temp_dir());
    const run_result r = run_unpack({"--wav", g.in, g.out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &output : g.outputs) {
        SCOPED_TRACE(output);
        std::string info, instrument;
        const std::string path = "'" + g.out + "/" + output + "'";
        ASSERT_TRUE(sndfile_info(path, &info)) << info;
        // (--instrument fails on a file without loops.)
        const bool looped = output != "Music/11.wav";
        EXPECT_EQ(sndfile_info("--instrument " + path, &instrument), looped)
            << instrument;
        EXPECT_EQ(info.find("***"), std::string::npos) << info;
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        std::vector<std::string> cues, labels, loops, instrument_loops;
        const std::regex cue(R"(Cue ID : +(\d+) +Pos : +(\d+) +Chunk : data +Chk Start : 0 +Blk Start : 0 +Offset : +(\d+))");
        // (It shows the text of labels, the sizes of notes and ltxt alone.)
        const std::regex label(R"(labl : (\d+) : (.*))");
        const std::regex loop(R"(Cue ID : +(\d+) +Type : +(\d+) +Start : +(\d+) +End : +(\d+))");
        const std::regex mode(R"(Mode : (\w+) +Start : +(\d+) +End : +(\d+))");
        for (const std::string &line : lines_of(info)) {
            std::smatch m;
            if (std::regex_search(line, m, cue))
                cues.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
            else if (std::regex_search(line, m, loop))
                loops.push_back(m[1].str() + " " + m[2].str() + " " +
                                m[3].str() + " " + m[4].str());
            else if (std::regex_search(line, m, label))
                labels.push_back(m[1].str() + " " + m[2].str());
        }
        for (const std::string &line : lines_of(instrument)) {
            std::smatch m;
            if (std::regex_search(line, m, mode))
                instrument_loops.push_back(m[1].str() + " " + m[2].str() + " " +
                                           m[3].str());
        }
        // What the .wem's chunks hold (make_game), a loop's end read as the
        // sample after its last.
        if (output == "loose/music.wav") {
            EXPECT_EQ(cues, (std::vector<std::string>{"1 10 10", "2 200 200"}));
            EXPECT_EQ(loops, std::vector<std::string>{"7 0 10 255"});
            EXPECT_EQ(instrument_loops, std::vector<std::string>{"fwd 10 256"});
            EXPECT_EQ(labels, (std::vector<std::string>{"1 Intro", "2 Loop start"}))
                << info;
            EXPECT_NE(info.find("Frames      : 256"), std::string::npos) << info;
        } else if (output == "Music/10.wav") {
            EXPECT_EQ(cues, (std::vector<std::string>{"5 0 0", "6 63 63"}));
            EXPECT_EQ(loops, std::vector<std::string>{"5 1 0 191"});
            EXPECT_EQ(labels, std::vector<std::string>{"6 odd"}) << info;
            EXPECT_EQ(instrument_loops, std::vector<std::string>{"alt 0 192"});
            EXPECT_NE(info.find("Frames      : 192"), std::string::npos) << info;
        } else if (output == "Music/11.wav") {
            EXPECT_EQ(cues, (std::vector<std::string>{"5 0 0", "6 63 63"}));
            EXPECT_NE(info.find("Frames      : 64"), std::string::npos) << info;
        } else {
            EXPECT_EQ(cues, std::vector<std::string>{"1 100 100"});
            EXPECT_EQ(loops, std::vector<std::string>{"0 0 0 100"});
            EXPECT_EQ(instrument_loops, std::vector<std::string>{"fwd 0 101"});
            EXPECT_NE(info.find("Frames      : 100"), std::string::npos) << info;
        }
    }
}

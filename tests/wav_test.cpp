// quillmere-unpack --wav, end to end: a game folder made here (packages,
// banks, loose .wem, PCM and other codecs, prefetch copies, a member that
// fails and a container that breaks its layout) to the tree of WAVE files,
// each checked against what the converter writes for the same .wem.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "fixture/names.hpp"

#include <quillmere/util.hpp> // path_separator

namespace fs = std::filesystem;

namespace {

// What the converter writes for a .wem, and its one line when it fails.
struct converted {
    bytes wav;
    std::string line;
};
converted converter(const bytes &wem) {
    converted c;
    const run_result r = convert(wem, &c.wav);
    if (r.status != 0) c.line = r.err;
    return c;
}

// A 16-bit PCM .wem: fmt_size 16, 24 (as the authoring tool writes it) or
// 40 (the extensible form, sub-format PCM unless told otherwise).
bytes pcm_wem(bool be, uint16_t channels, uint32_t rate,
              const std::vector<int16_t> &samples, uint32_t fmt_size = 24,
              uint16_t tag = 0xFFFE, uint16_t bits = 16, uint32_t guid = 1) {
    const uint16_t align = uint16_t(channels * 2);
    bytes fmt = cat({u16(be, tag), u16(be, channels), u32(be, rate),
                     u32(be, rate * align), u16(be, align), u16(be, bits)});
    if (fmt_size >= 18) fmt = cat({fmt, u16(be, uint16_t(fmt_size - 18))});
    if (fmt_size >= 24)
        fmt = cat({fmt, u16(be, 16), u32(be, channels == 1 ? 4 : 3)});
    if (fmt_size == 40)
        fmt = cat({fmt, u32(be, guid), u16(be, 0), u16(be, 0x10),
                   bytes{0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}});
    bytes data;
    for (int16_t s : samples) data = cat({data, u16(be, uint16_t(s))});
    return container(be, cat({chunk(be, "fmt ", fmt), chunk(be, "data", data)}));
}

// The canonical WAVE file of those samples.
bytes pcm_wave(uint16_t channels, uint32_t rate,
               const std::vector<int16_t> &samples) {
    const bytes pcm = pcm_bytes(samples);
    return cat({expected_wave_header(channels, rate, uint32_t(pcm.size())), pcm});
}

// write_file, with the folders above it.
void put(const std::string &path, const bytes &data) {
    fs::create_directories(native_path(path).parent_path());
    write_file(path, data);
}

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(i * 977 - 16000);
    return s;
}

// A small IMA .wem whose first block has a bad step index.
bytes failing_wem() {
    bytes w = small_wem(LE, 2, 36 * 4, 9);
    const size_t data = w.size() - 36 * 4;
    w[data + 36 + 2] = 99;
    return w;
}

struct game {
    std::string dir, in, out;
    tree want;              // the tree --wav gives
    std::vector<std::string> lines; // its stderr, line by line
};

// A game folder: every kind of member and input at once.
game make_game() {
    game g;
    g.dir = temp_dir();
    g.in = g.dir + "/GAME";
    g.out = g.dir + "/out";
    const bytes ima = small_wem(LE, 2, 36 * 8, 1);
    const bytes ima_be = small_wem(BE, 2, 36 * 5, 2);
    const bytes vorbis = small_wem(LE, 0xFFFF, 70, 3);
    const bytes pcm_le = pcm_wem(LE, 2, 22050, ramp(40));
    const bytes pcm_be = pcm_wem(BE, 1, 44100, ramp(31), 40);
    const bytes plain_pcm = pcm_wem(LE, 1, 8000, ramp(12), 16, 1);
    // Other codecs stored under 0xFFFE: 24 bits, and a float sub-format.
    const bytes pcm_24 = pcm_wem(LE, 1, 8000, ramp(12), 24, 0xFFFE, 24);
    const bytes not_pcm = pcm_wem(LE, 1, 8000, ramp(12), 40, 0xFFFE, 16, 3);
    const bytes bad = failing_wem();
    const bytes streamed = small_wem(LE, 2, 36 * 40, 4);
    const bytes lost = small_wem(LE, 2, 36 * 40, 5);
    const bytes loose = small_wem(LE, 2, 36 * 3, 6);

    // Sounds.pck: a bank of media (a prefetch copy of stream 100 among
    // them, and one of 999, which the game does not hold) and streams.
    const bank_layout b = bank(LE, 300,
                               {{113, ima}, {114, pcm_le}, {115, vorbis},
                                {100, bytes(streamed.begin(), streamed.begin() + 120)},
                                {999, bytes(lost.begin(), lost.begin() + 120)},
                                {7, bytes(loose.begin(), loose.begin() + 60)}});
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("English(US)")}};
    c.banks = {{300, 0, b.data}};
    c.streams = {{100, 0, streamed}, {101, 1, bad},   {102, 1, pcm_be},
                 {103, 0, pcm_24},   {104, 0, not_pcm}, {105, 0, ima_be}};
    put(g.in + "/Sounds.pck", package_bytes(package(c)));
    // A bank on its own, in a folder, with a name in another script.
    put(g.in + "/Voices/日本語.BNK",
               bank(BE, 9, {{200, ima_be}, {201, plain_pcm}}).data);
    put(g.in + "/loose/7.wem", loose);
    put(g.in + "/loose/Other.Wem", vorbis);
    put(g.in + "/readme.txt", text("not a sound"));
    put(g.in + "/broken.pck", text("AKPK but nothing else"));

    g.want = {
        {"Sounds/sfx/300/113.wav", converter(ima).wav},
        {"Sounds/sfx/300/114.wav", pcm_wave(2, 22050, ramp(40))},
        {"Sounds/sfx/300/115.wem", vorbis},
        {"Sounds/sfx/300/999.wem", bytes(lost.begin(), lost.begin() + 120)},
        {"Sounds/sfx/100.wav", converter(streamed).wav},
        {"Sounds/English(US)/101.wav.partial", converter(bad).wav},
        {"Sounds/English(US)/102.wav", pcm_wave(1, 44100, ramp(31))},
        {"Sounds/sfx/103.wem", pcm_24},
        {"Sounds/sfx/104.wem", not_pcm},
        {"Sounds/sfx/105.wav", converter(ima_be).wav},
        {"Voices/日本語/200.wav", converter(ima_be).wav},
        {"Voices/日本語/201.wav", pcm_wave(1, 8000, ramp(12))},
        {"loose/7.wav", converter(loose).wav},
        {"loose/Other.wem", vorbis},
    };
    g.lines = {"Sounds/English(US)/101.wav: " + converter(bad).line};
    return g;
}

// A path in the system's form, as the unpacker prints the files it found.
std::string native_form(std::string path) {
    for (char &c : path)
        if (c == '/') c = path_separator;
    return path;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at + 1 - from));
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

} // namespace

TEST(UnpackWav, WholeGameFolder) {
    const game g = make_game();
    tree first;
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(native_path(g.out));
        const run_result r = run_unpack({"--wav", "-j", jobs, g.in, g.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        // The broken package: its path and the unpacker's own line for it.
        const std::string broken =
            native_form(g.in + "/broken.pck") + ": package.cpp:";
        EXPECT_EQ(lines[0].substr(0, broken.size()), broken) << lines[0];
        EXPECT_EQ(lines[1], g.lines[0]);
        const tree got = tree_of(g.out);
        EXPECT_EQ(got, g.want);
        if (first.empty()) first = got;
        EXPECT_EQ(got, first);
    }
}

TEST(UnpackWav, SingleInputs) {
    const std::string dir = temp_dir();
    // A .wem alone: OUT_DIR/<name>.wav.
    const bytes ima = small_wem(LE, 2, 36 * 2, 1);
    put(dir + "/one.wem", ima);
    run_result r = run_unpack({"--wav", dir + "/one.wem", dir + "/a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_of(dir + "/a"), (tree{{"one.wav", converter(ima).wav}}));

    // A bank alone fills OUT_DIR directly; its fault ends the run as
    // unpacking's does, with nothing written.
    put(dir + "/b.bnk", bank(LE, 1, {{4, ima}}).data);
    r = run_unpack({"--wav", dir + "/b.bnk", dir + "/b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree_of(dir + "/b"), (tree{{"4.wav", converter(ima).wav}}));
    put(dir + "/c.bnk", text("BKHD"));
    r = run_unpack({"--wav", dir + "/c.bnk", dir + "/c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_diagnostic(r.err, "bank.cpp", "read_bank",
                              " BKHD: the bank is 4 bytes, too short for its "
                              "header (16)"))
        << r.err;
    EXPECT_FALSE(fs::exists(native_path(dir + "/c")));

    // A missing INPUT is named.
    r = run_unpack({"--wav", dir + "/missing.pck", dir + "/d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_diagnostic(r.err, "wav.cpp", "read_input",
                              "fopen: " + dir + "/missing.pck: " +
                                  strerror(ENOENT)))
        << r.err;
}

// A game with nothing to convert: status 0, no line, nothing but what it
// holds.
TEST(UnpackWav, NothingToConvert) {
    const std::string dir = temp_dir();
    put(dir + "/GAME/Init.bnk", bank(LE, 1355168291, {}).data);
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{5, 0, small_wem(LE, 0xFFFF, 30, 1)}};
    put(dir + "/GAME/music.pck", package_bytes(package(c)));
    const run_result r = run_unpack({"--wav", dir + "/GAME", dir + "/out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_of(dir + "/out"),
              (tree{{"music/sfx/5.wem", small_wem(LE, 0xFFFF, 30, 1)}}));
    fs::create_directories(native_path(dir + "/empty"));
    const run_result empty = run_unpack({"--wav", dir + "/empty", dir + "/out2"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.err, "");
    EXPECT_FALSE(fs::exists(native_path(dir + "/out2")));
}

// The reason first, one line, then the usage.
TEST(UnpackWav, WrongArgumentsPrintWhyAndUsage) {
    const std::string usage = run_unpack({"--help"}).out;
    ASSERT_NE(usage.find("usage: quillmere-unpack"), std::string::npos);
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--wav"}, "INPUT and OUT_DIR are missing"},
        {{"--wav", "a"}, "OUT_DIR is missing"},
        {{"-l", "--wav"}, "INPUT is missing"},
        {{"--wav", "-j", "0", "a", "b"},
         "-j takes a number of threads from 1 to 1024, not '0'"},
        {{"--wav", "-j", "abc", "a", "b"},
         "-j takes a number of threads from 1 to 1024, not 'abc'"},
        {{"--wav", "-j", "1025", "a", "b"},
         "-j takes a number of threads from 1 to 1024, not '1025'"},
        {{"--wav", "-j", "-2", "a", "b"},
         "-j takes a number of threads from 1 to 1024, not '-2'"},
        {{"--wav", "-j"}, "-j takes a number of threads"},
        {{"--wav", "a", "-j"}, "options come before INPUT: -j"},
        {{"--wav", "-k", "2", "a", "b"}, "unknown option -k"},
        {{"--wav", "-x", "a", "b"}, "unknown option -x"},
        {{"--wav", "a", "b", "-j", "2"}, "options come before INPUT: -j"},
        {{"--wav", "a", "b", "c"}, "one word too many after INPUT OUT_DIR: c"},
        {{"-l", "--wav", "a", "b"}, "one word too many after INPUT: b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const run_result r = run_unpack(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quillmere-unpack: " + c.why + "\n" + usage);
    }
}

// -l --wav: the plan, a line an output, and the prefetch copies it skips.
// Each line's offset and size are where its bytes lie in its input.
TEST(UnpackWav, Plan) {
    const game g = make_game();
    const run_result r = run_unpack({"-l", "--wav", g.in});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> errors = lines_of(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    const std::string broken = native_form(g.in + "/broken.pck") + ": ";
    EXPECT_EQ(errors[0].substr(0, broken.size()), broken);
    std::map<std::string, std::string> actions; // path: action
    for (const std::string &line : lines_of(r.out)) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t at; (at = line.find_first_of("\t\n", from)) != std::string::npos;
             from = at + 1)
            f.push_back(line.substr(from, at - from));
        ASSERT_EQ(f.size(), 5u) << line;
        actions[f[4]] = f[0];
        const bytes input = read_file(g.in + "/" + f[1]);
        const uint64_t offset = std::stoull(f[2]), size = std::stoull(f[3]);
        ASSERT_LE(offset + size, input.size()) << line;
        const bytes member(input.begin() + ptrdiff_t(offset),
                           input.begin() + ptrdiff_t(offset + size));
        const auto want = g.want.find(f[4]);
        if (f[0] == "keep" || f[0] == "keep-prefetch") {
            ASSERT_NE(want, g.want.end()) << line;
            EXPECT_EQ(member, want->second) << line;
        } else if (f[0] == "convert") {
            const auto wav = want != g.want.end()
                                 ? want
                                 : g.want.find(f[4] + ".partial");
            ASSERT_NE(wav, g.want.end()) << line;
            EXPECT_EQ(converter(member).wav, wav->second) << line;
        }
    }
    std::map<std::string, std::string> expected;
    for (const auto &[path, data] : g.want) {
        const bool partial = path.ends_with(".partial");
        const std::string p = partial ? path.substr(0, path.size() - 8) : path;
        expected[p] = p.ends_with(".wem") ? "keep" : "convert";
    }
    expected["Sounds/sfx/300/999.wem"] = "keep-prefetch";
    for (const char *pcm : {"Sounds/sfx/300/114.wav", "Sounds/English(US)/102.wav",
                            "Voices/日本語/201.wav"})
        expected[pcm] = "pcm";
    expected["Sounds/sfx/300/100.wem"] = "skip-prefetch";
    expected["Sounds/sfx/300/7.wem"] = "skip-prefetch";
    EXPECT_EQ(actions, expected);
}

// Names: the info file found in the game folder (JSON, which every build
// reads) and a word list given with --names name the banks and media of
// every container, in --wav's tree and its plan alike.
TEST(UnpackWav, NamesFoundInTheFolder) {
    const std::string dir = temp_dir(), in = dir + "/GAME";
    const bytes hello = small_wem(LE, 2, 36 * 3, 1),
                greeting = small_wem(LE, 2, 36 * 2, 2),
                other = small_wem(LE, 2, 36, 3);
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("Japanese")}};
    const uint32_t music = fnv1_lower("Music_Main");
    c.banks = {{300, 0, bank(LE, 300, {{113, hello}}).data},
               {music, 0, bank(LE, music, {{7, other}}).data}};
    c.streams = {{105, 1, greeting}};
    put(in + "/Sounds.pck", package_bytes(package(c)));
    info_contents info;
    info.banks = {{{300, "SFX", "Weapons"},
                   {{113, "SFX", "Voice\\Hello there.wav"}},
                   {{105, "Japanese", "ボイス\\挨拶.wav"}}}};
    put(in + "/GeneratedSoundBanks/SoundbanksInfo.json",
        text(info_file(info, info_shape::json_media).c_str()));
    put(dir + "/words.txt", text("# banks\r\nMusic_Main\r\n"));

    const run_result r =
        run_unpack({"--wav", "--names", dir + "/words.txt", in, dir + "/out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_of(dir + "/out"),
              (tree{{"Sounds/sfx/Weapons/Voice/Hello there.wav", converter(hello).wav},
                    {"Sounds/Japanese/ボイス/挨拶.wav", converter(greeting).wav},
                    {"Sounds/sfx/Music_Main/7.wav", converter(other).wav}}));
    const run_result plan =
        run_unpack({"-l", "--wav", "--names", dir + "/words.txt", in});
    EXPECT_EQ(plan.status, 0);
    EXPECT_NE(plan.out.find("\tSounds/sfx/Weapons/Voice/Hello there.wav\n"),
              std::string::npos)
        << plan.out;
}

// A SoundbanksInfo.xml in the folder: read where the build reads XML; else
// left out with one warning, its JSON twin read all the same.
TEST(UnpackWav, InfoFileInXmlAndJson) {
    const std::string dir = temp_dir(), in = dir + "/GAME";
    const bytes hello = small_wem(LE, 2, 36 * 3, 1);
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{105, 0, hello}};
    put(in + "/Sounds.pck", package_bytes(package(c)));
    info_contents info;
    info.streamed_files = {{105, "SFX", "Voice\\Hello.wav"}};
    put(in + "/SoundbanksInfo.xml", text(info_file(info, info_shape::xml_lists).c_str()));
    put(in + "/SoundbanksInfo.json", text(info_file(info, info_shape::json_lists).c_str()));
    const run_result r = run_unpack({"--wav", in, dir + "/out"});
    EXPECT_EQ(r.status, 0);
#if defined(QUILLMERE_HAVE_EXPAT)
    EXPECT_EQ(r.err, "");
#else
    EXPECT_EQ(r.err, "warning: " + native_form(in + "/SoundbanksInfo.xml") +
                         ": this build reads no XML info files; its names are "
                         "not used\n");
#endif
    EXPECT_EQ(tree_of(dir + "/out"),
              (tree{{"Sounds/sfx/Voice/Hello.wav", converter(hello).wav}}));
}

// quillmere-unpack --wav, end to end: a game folder made here (packages,
// banks, loose .wem, PCM and other codecs, prefetch copies, a member that
// fails and a container that breaks its layout) to the tree of WAVE files,
// each checked against what the converter writes for the same .wem.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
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

// A SoundbanksInfo.xml in the folder names the members, alone and beside
// its JSON twin (the same records twice).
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
    for (const char *out : {"/alone", "/twins"}) {
        SCOPED_TRACE(out);
        if (std::string(out) == "/twins")
            put(in + "/SoundbanksInfo.json",
                text(info_file(info, info_shape::json_lists).c_str()));
        const run_result r = run_unpack({"--wav", in, dir + out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree_of(dir + out),
                  (tree{{"Sounds/sfx/Voice/Hello.wav", converter(hello).wav}}));
    }
}

// A loose .wem that is no RIFF or RIFX file: kept, with a warning; the
// status stays 0.
TEST(UnpackWav, LooseFileThatIsNoWemIsAWarning) {
    const std::string dir = temp_dir(), in = dir + "/GAME";
    const bytes ima = small_wem(LE, 2, 36 * 2, 1);
    put(in + "/a.wem", text("not a sound\n"));
    put(in + "/b.wem", ima);
    const run_result r = run_unpack({"--wav", in, dir + "/out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "warning: " + native_form(in + "/a.wem") +
                         ": doesn't start with RIFF or RIFX, so it is no .wem; "
                         "kept as it is\n");
    EXPECT_EQ(tree_of(dir + "/out"),
              (tree{{"a.wem", text("not a sound\n")}, {"b.wav", converter(ima).wav}}));
}

// A broken info file found in the folder names nothing: one warning, its
// place in the tool left out, and the run goes on with the others' names.
// Given with --names, the same file is a fault, and nothing is written.
TEST(UnpackWav, BrokenInfoFileInTheFolderIsAWarning) {
    const std::string dir = temp_dir(), in = dir + "/GAME";
    const bytes a = small_wem(LE, 2, 36 * 2, 1), b = small_wem(LE, 2, 36 * 3, 2);
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{105, 0, a}, {106, 0, b}};
    put(in + "/Sounds.pck", package_bytes(package(c)));
    const std::string broken = in + "/SoundbanksInfo.json";
    put(broken, text("{\"SoundBanksInfo\": {\"StreamedFiles\": [],}}\n"));
    info_contents info;
    info.streamed_files = {{106, "SFX", "Music\\Theme.wav"}};
    put(in + "/sub/SoundbanksInfo.json",
        text(info_file(info, info_shape::json_lists).c_str()));
    // The file's own fault, as --names gives it.
    const run_result given =
        run_unpack({"--wav", "--names", broken, in, dir + "/given"});
    EXPECT_EQ(given.status, 1);
    EXPECT_FALSE(fs::exists(native_path(dir + "/given")));
    const size_t place = given.err.find(": ");
    ASSERT_NE(place, std::string::npos) << given.err;
    EXPECT_TRUE(given.err.starts_with("names.cpp:")) << given.err;

    const run_result r = run_unpack({"--wav", in, dir + "/out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // (The file as the folder's walk names it: with the system's
    // separators.)
    const std::string reason = given.err.substr(place + 2);
    ASSERT_TRUE(reason.starts_with(broken + ":")) << given.err;
    EXPECT_EQ(r.err, "warning: " + native_form(broken) +
                         reason.substr(broken.size(), reason.size() - broken.size() - 1) +
                         "; its names are not used\n");
    EXPECT_EQ(tree_of(dir + "/out"),
              (tree{{"Sounds/sfx/105.wav", converter(a).wav},
                    {"Sounds/sfx/Music/Theme.wav", converter(b).wav}}));
}

// Folders whose names differ in letter case alone are one, spelt as the
// first of them in byte order: within a container (named members), and
// across containers (a loose folder beside a package's).
TEST(UnpackWav, FoldersOfOneNameInTwoCasesAreOne) {
    const std::string dir = temp_dir(), in = dir + "/GAME";
    const bytes a = small_wem(LE, 2, 36 * 2, 1), b = small_wem(LE, 2, 36 * 3, 2),
                c_ = small_wem(LE, 2, 36 * 4, 3);
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{105, 0, a}, {106, 0, b}};
    put(in + "/sounds.pck", package_bytes(package(c)));
    put(in + "/Sounds/sfx/voice/extra.wem", c_);
    info_contents info;
    info.streamed_files = {{105, "SFX", "voice\\BEEP.wav"}, {106, "SFX", "Voice\\Beep.wav"}};
    put(in + "/SoundbanksInfo.json", text(info_file(info, info_shape::json_lists).c_str()));
    const tree want = {{"Sounds/sfx/Voice/BEEP (105).wav", converter(a).wav},
                       {"Sounds/sfx/Voice/Beep (106).wav", converter(b).wav},
                       {"Sounds/sfx/Voice/extra.wav", converter(c_).wav}};
    const run_result r = run_unpack({"--wav", in, dir + "/out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_of(dir + "/out"), want);
    const run_result plan = run_unpack({"-l", "--wav", in});
    EXPECT_EQ(plan.status, 0);
    for (const auto &[path, data] : want)
        EXPECT_NE(plan.out.find("\t" + path + "\n"), std::string::npos) << plan.out;
}

#if !defined(_WIN32)
// On a terminal: the progress line, drawn at once and redrawn in place,
// cleared before the lines; then a summary that counts and names what the
// status counts (the containers not read) and the codecs kept.
TEST(UnpackWav, TerminalShowsProgressAndSummary) {
    const std::string dir = temp_dir(), in = dir + "/GAME";
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{100, 0, small_wem(LE, 2, 36 * 4, 1)},
                 {101, 0, small_wem(LE, 0xFFFF, 70, 2)},
                 {102, 0, small_wem(LE, 0xFFFF, 90, 3)},
                 {103, 0, small_wem(LE, 0x3041, 64, 4)},
                 {104, 0, small_wem(LE, 0x1234, 64, 5)},
                 {105, 0, pcm_wem(LE, 1, 8000, ramp(12), 24, 0xFFFE, 24)},
                 {106, 0, failing_wem()}};
    put(in + "/Sounds.pck", package_bytes(package(c)));
    put(in + "/loose/notes.wem", text("not a sound\n"));
    put(in + "/日本語/broken copy.pck", text("AKPK but nothing else"));
    run_setup terminal;
    terminal.terminal = true;
    const run_result r =
        run_unpack_with({"--wav", "-j", "2", in, dir + "/out"}, terminal);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The progress lines, each erased to its end, then cleared.
    const size_t clear = r.err.find("\r\033[K");
    ASSERT_NE(clear, std::string::npos) << r.err;
    const std::string drawn = r.err.substr(0, clear);
    const std::regex drawings("(\r\\d/8 members, \\d+\\.\\d of 0\\.0 MiB, "
                              "\\d+\\.\\d MiB/s(, \\d+ s left)?\033\\[K)+");
    EXPECT_TRUE(std::regex_match(drawn, drawings)) << drawn;
    const std::vector<std::string> lines = lines_of(r.err.substr(clear + 4));
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], "warning: " + native_form(in + "/loose/notes.wem") +
                            ": doesn't start with RIFF or RIFX, so it is no "
                            ".wem; kept as it is\n");
    EXPECT_TRUE(lines[1].starts_with(native_form(in + "/日本語/broken copy.pck") +
                                     ": package.cpp:"))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("Sounds/sfx/106.wav: quillmere.cpp:")) << lines[2];
    EXPECT_EQ(lines[3],
              "1 converted, 6 kept by codec (0xffff Vorbis: 2, 0x1234: 1, "
              "0x3041 Opus: 1, 0xfffe PCM, not 16-bit: 1, no codec found: 1; "
              "left as .wem, for a decoder of their codec), 0 prefetch copies "
              "skipped, 0 prefetch copies kept, 1 failed, 1 container not read (" +
                  native_form(in + "/日本語/broken copy.pck") + ")\n");
}
#endif

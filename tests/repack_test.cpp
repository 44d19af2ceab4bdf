// quillmere-repack, end to end: a game folder made here is unpacked with
// --wav, a few files of that tree are edited, and the game is put back
// together; then the rebuilt containers are read again by the unpacker.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "fixture/names.hpp"

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <quillmere/util.hpp> // path_separator

namespace fs = std::filesystem;

namespace {

void put(const std::string &path, const bytes &data) {
    fs::create_directories(native_path(path).parent_path());
    write_file(path, data);
}

void put_tree(const std::string &root, const tree &t) {
    for (const auto &[path, data] : t) put(root + "/" + path, data);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at - from));
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

std::string native_form(std::string path) {
    for (char &c : path)
        if (c == '/') c = path_separator;
    return path;
}

// Two trees the same, the paths that differ named.
void expect_same_tree(const tree &got, const tree &want) {
    std::string differ;
    for (const auto &[path, data] : want)
        if (!got.count(path) || got.at(path) != data) differ += " " + path;
    for (const auto &[path, data] : got)
        if (!want.count(path)) differ += " +" + path;
    EXPECT_EQ(differ, "");
}

// A WAVE file as an editor saves it: tag 1 (PCM) or 3 (float), or the
// extensible form of either, with the samples already in their bytes.
bytes wave_file(uint16_t channels, uint32_t rate, uint16_t tag, uint16_t bits,
                const bytes &data, bool extensible = false,
                const bytes &more_chunks = {}) {
    const uint16_t align = uint16_t(channels * bits / 8);
    bytes fmt = cat({u16(LE, extensible ? 0xFFFE : tag), u16(LE, channels),
                     u32(LE, rate), u32(LE, rate * align), u16(LE, align),
                     u16(LE, bits)});
    if (extensible)
        fmt = cat({fmt, u16(LE, 22), u16(LE, bits), u32(LE, 0), u16(LE, tag),
                   bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00,
                         0xaa, 0x00, 0x38, 0x9b, 0x71}});
    return container(LE, cat({more_chunks, chunk(LE, "fmt ", fmt),
                              chunk(LE, "data", data)}));
}

// The canonical 16-bit WAVE file of samples.
bytes wave_16(uint16_t channels, uint32_t rate,
              const std::vector<int16_t> &samples) {
    const bytes pcm = pcm_bytes(samples);
    return cat({expected_wave_header(channels, rate, uint32_t(pcm.size())), pcm});
}

std::vector<int16_t> sine(size_t frames, unsigned channels, double period) {
    std::vector<int16_t> s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            s[i * channels + c] =
                int16_t(std::lround(12000 * std::sin(double(i) * 6.283185 / period +
                                                     c)));
    return s;
}

// The samples of a 16-bit WAVE file that the tools wrote (44-byte header).
std::vector<int16_t> samples_of(const bytes &wav) {
    std::vector<int16_t> s;
    for (size_t at = 44; at + 1 < wav.size(); at += 2)
        s.push_back(int16_t(read_16_le_of(wav, at)));
    return s;
}

// Signal to noise of got against want, over want's samples, in dB.
double snr(const std::vector<int16_t> &want, const std::vector<int16_t> &got) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double g = i < got.size() ? got[i] : 0;
        signal += double(want[i]) * want[i];
        noise += (g - want[i]) * (g - want[i]);
    }
    return noise == 0 ? 999 : 10 * std::log10(signal / noise);
}

// A bank's sections: tag and payload, in order.
std::vector<std::pair<std::string, bytes>> sections_of(const bytes &bank, bool be) {
    std::vector<std::pair<std::string, bytes>> s;
    for (size_t at = 0; at + 8 <= bank.size();) {
        const uint32_t size = be ? uint32_t(bank[at + 4]) << 24 | uint32_t(bank[at + 5]) << 16 |
                                       uint32_t(bank[at + 6]) << 8 | bank[at + 7]
                                 : read_32_le_of(bank, at + 4);
        s.push_back({std::string(bank.begin() + ptrdiff_t(at), bank.begin() + ptrdiff_t(at) + 4),
                     bytes(bank.begin() + ptrdiff_t(at) + 8,
                           bank.begin() + ptrdiff_t(at + 8 + size))});
        at += 8 + size;
    }
    return s;
}
uint32_t get_32(const bytes &b, size_t at, bool be) {
    return be ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                    uint32_t(b[at + 2]) << 8 | b[at + 3]
              : read_32_le_of(b, at);
}

// The fields of -l that repacking keeps: all but offset and size.
std::vector<std::string> kept_fields(const std::string &listing) {
    std::vector<std::string> kept;
    for (const std::string &line : lines_of(listing)) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t at; (at = line.find('\t', from)) != std::string::npos; from = at + 1)
            f.push_back(line.substr(from, at - from));
        f.push_back(line.substr(from));
        if (f.size() < 8) return {line};
        kept.push_back(f[0] + '\t' + f[1] + '\t' + f[2] + '\t' + f[5] + '\t' +
                       f[6] + '\t' + f[7]);
    }
    return kept;
}

// The game: two packages, a bank of its own with a prefetch copy of a
// stream of the other package, a bank that nothing touches, a loose .wem,
// and an info file that names one medium.
struct game {
    bool be;
    std::string dir, in, wav, edits, out;
    bytes ima, pcm, vorbis, streamed, music, external;
    bytes sounds, voices;
};

constexpr uint64_t external_id = 0x100000001ull;

game make_game(bool be) {
    game g;
    g.be = be;
    g.dir = temp_dir();
    g.in = g.dir + "/GAME";
    g.wav = g.dir + "/wav";
    g.edits = g.dir + "/edits";
    g.out = g.dir + "/OUT";
    g.ima = small_wem(be, 2, 36 * 20, 1);
    g.pcm = container(be, cat({chunk(be, "fmt ", cat({u16(be, 1), u16(be, 2), u32(be, 22050),
                                                      u32(be, 22050 * 4), u16(be, 4),
                                                      u16(be, 16)})),
                               chunk(be, "data", bytes(4 * 30, 7))}));
    g.vorbis = small_wem(be, 0xFFFF, 90, 3);
    g.streamed = small_wem(be, 2, 36 * 40, 4);
    g.music = small_wem(be, 2, 36 * 30, 5);
    g.external = small_wem(be, 0xFFFF, 50, 6);
    const bytes hirc = bank_section(be, "HIRC", bytes{1, 2, 3, 4, 5});
    g.sounds = package_bytes(package([&] {
        package_contents c;
        c.big_endian = be;
        c.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("English(US)")}};
        c.banks = {{300, 0,
                    bank(be, 300,
                         {{113, g.ima},
                          {114, g.pcm},
                          {115, g.vorbis},
                          {100, bytes(g.streamed.begin(), g.streamed.begin() + 120)},
                          {116, small_wem(be, 2, 36 * 3, 7)}},
                         hirc)
                        .data}};
        c.streams = {{100, 0, g.streamed}, {101, 1, small_wem(be, 2, 36 * 5, 8)}};
        c.externals = {{external_id, 0, g.external}};
        return c;
    }()));
    put(g.in + "/Sounds.pck", g.sounds);
    put(g.in + "/Music.pck", package_bytes(package([&] {
            package_contents c;
            c.big_endian = be;
            c.languages = {{0, byte_name("sfx")}};
            c.streams = {{500, 0, g.music}, {501, 0, small_wem(be, 2, 36 * 2, 9)}};
            c.block_size = 2048;
            return c;
        }())));
    g.voices = bank(be, 9, {{600, small_wem(be, 2, 36 * 2, 10)},
                            {500, bytes(g.music.begin(), g.music.begin() + 100)}},
                    hirc)
                   .data;
    put(g.in + "/Voices/v.bnk", g.voices);
    put(g.in + "/Other.bnk", bank(be, 10, {{700, small_wem(be, 2, 36 * 2, 11)}}).data);
    put(g.in + "/loose/7.wem", small_wem(be, 2, 36 * 3, 12));
    info_contents names;
    names.banks = {{{300, "SFX", "Sounds"}, {{113, "SFX", "Voice\\Hello there.wav"}}, {}}};
    const std::string info = info_file(names, info_shape::json_media);
    put(g.in + "/SoundbanksInfo.json", bytes(info.begin(), info.end()));
    return g;
}

// The edits of the game's --wav tree.
struct edited {
    tree files;                      // under EDITS, what each edit holds
    std::vector<int16_t> hello, one; // the samples given to two IMA members
};

edited edits_of(const game &g) {
    edited e;
    e.hello = sine(300, 1, 37.0);
    e.one = sine(2000, 1, 80.0);
    const std::vector<int16_t> pcm = sine(50, 2, 9.0);
    e.files = {
        {"Sounds/sfx/Sounds/Voice/Hello there.wav", wave_16(1, 48000, e.hello)},
        {"Sounds/sfx/Sounds/114.wav", wave_16(2, 22050, pcm)},
        {"Sounds/sfx/Sounds/115.wem", small_wem(g.be, 0xFFFF, 300, 30)},
        {"Sounds/sfx/" + std::to_string(external_id) + ".wem",
         small_wem(g.be, 0xFFFF, 20, 31)},
        {"Sounds/sfx/100.wav", wave_16(1, 48000, e.one)},
        {"Music/sfx/500.wem", small_wem(g.be, 2, 36 * 50, 32)},
    };
    return e;
}

class RepackGame : public ::testing::TestWithParam<bool> {};

TEST_P(RepackGame, RoundTrip) {
    const game g = make_game(GetParam());
    run_result r = run_unpack({"--wav", g.in, g.wav});
    ASSERT_EQ(r.status, 0) << r.err;
    const tree wav = tree_of(g.wav);
    std::string paths;
    for (const auto &[path, data] : wav) paths += path + "\n";
    ASSERT_TRUE(wav.count("Sounds/sfx/Sounds/Voice/Hello there.wav")) << paths;

    // EDITS: the whole tree, a few files changed, and files that are none.
    const edited e = edits_of(g);
    tree copied = wav;
    copied.erase("Music/sfx/500.wav"); // given as a .wem instead
    put_tree(g.edits, copied);
    put_tree(g.edits, e.files);
    put(g.edits + "/readme.txt", text("my mod"));
    put(g.edits + "/Sounds/sfx/101.wav.partial", text("left over"));

    tree first;
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(native_path(g.out));
        r = run_repack({"-j", jobs, g.in, g.edits, g.out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const tree out = tree_of(g.out);
        // The containers that change, and nothing else: Voices/v.bnk only
        // for the prefetch copy of Music.pck's stream.
        std::vector<std::string> written;
        for (const auto &[path, data] : out) written.push_back(path);
        EXPECT_EQ(written, (std::vector<std::string>{"Music.pck", "Sounds.pck",
                                                     "Voices/v.bnk"}));
        if (first.empty()) first = out;
        EXPECT_EQ(out, first);
    }

    // The game with OUT put over it, read again.
    const std::string again = g.dir + "/GAME2", again_wav = g.dir + "/wav2";
    put_tree(again, tree_of(g.in));
    put_tree(again, first);
    r = run_unpack({"--wav", again, again_wav});
    ASSERT_EQ(r.status, 0) << r.err;
    tree want = wav;
    want["Sounds/sfx/Sounds/114.wav"] = e.files.at("Sounds/sfx/Sounds/114.wav");
    want["Sounds/sfx/Sounds/115.wem"] = e.files.at("Sounds/sfx/Sounds/115.wem");
    const std::string external = "Sounds/sfx/" + std::to_string(external_id) + ".wem";
    want[external] = e.files.at(external);
    // The .wem put in, as the converter converts it.
    const std::string dir = temp_dir();
    put(dir + "/500.wem", e.files.at("Music/sfx/500.wem"));
    ASSERT_EQ(run_quillmere({dir + "/500.wem", dir + "/500.wav"}).status, 0);
    want["Music/sfx/500.wav"] = read_file(dir + "/500.wav");
    tree got = tree_of(again_wav);
    // The two IMA members encoded from a WAV: the samples given, within
    // what IMA ADPCM keeps, then the last block's padding.
    for (const auto &[path, given] :
         {std::pair{"Sounds/sfx/Sounds/Voice/Hello there.wav", &e.hello},
          std::pair{"Sounds/sfx/100.wav", &e.one}}) {
        SCOPED_TRACE(path);
        const std::vector<int16_t> decoded = samples_of(got[path]);
        EXPECT_EQ(decoded.size(), (given->size() + 63) / 64 * 64);
        EXPECT_GT(snr(*given, decoded), 25.0);
        want.erase(path);
        got.erase(path);
    }
    const bytes &new_music = e.files.at("Music/sfx/500.wem");
    want["Voices/v/500.wem"] = bytes(new_music.begin(), new_music.begin() + 100);
    expect_same_tree(got, want);

    // Each rebuilt container lists the same members in the same order.
    for (const char *name : {"Sounds.pck", "Music.pck", "Voices/v.bnk"}) {
        SCOPED_TRACE(name);
        const run_result before = run_unpack({"-l", g.in + "/" + name});
        const run_result after = run_unpack({"-l", again + "/" + name});
        ASSERT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(kept_fields(after.out), kept_fields(before.out));
    }

    // The prefetch copies: the first bytes of their new sounds, as many as
    // before.
    r = run_unpack({again + "/Sounds.pck", dir + "/sounds"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes stream = read_file(dir + "/sounds/sfx/100.wem");
    EXPECT_EQ(read_file(dir + "/sounds/sfx/300/100.wem"),
              bytes(stream.begin(), stream.begin() + 120));
    r = run_unpack({again + "/Voices/v.bnk", dir + "/voices"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes &music = e.files.at("Music/sfx/500.wem");
    EXPECT_EQ(read_file(dir + "/voices/500.wem"),
              bytes(music.begin(), music.begin() + 100));

    // The bank inside Sounds.pck: every section but DIDX and DATA as it
    // was, in its order; its media at 16-byte boundaries, DATA ending with
    // the last.
    r = run_unpack({"-l", again + "/Sounds.pck"});
    uint64_t bank_at = 0, bank_size = 0;
    for (const std::string &line : lines_of(r.out))
        if (line.starts_with("bank\t300\t")) {
            std::vector<std::string> f;
            size_t from = 0;
            for (size_t at; (at = line.find('\t', from)) != std::string::npos; from = at + 1)
                f.push_back(line.substr(from, at - from));
            bank_at = std::stoull(f[3]);
            bank_size = std::stoull(f[4]);
        }
    const bytes rebuilt = read_file(again + "/Sounds.pck");
    ASSERT_GT(bank_size, 0u);
    const bytes new_bank(rebuilt.begin() + ptrdiff_t(bank_at),
                         rebuilt.begin() + ptrdiff_t(bank_at + bank_size));
    const auto old_sections = sections_of(
        bank(g.be, 300, {{113, g.ima}}, bank_section(g.be, "HIRC", bytes{1, 2, 3, 4, 5})).data,
        g.be);
    const auto new_sections = sections_of(new_bank, g.be);
    ASSERT_EQ(new_sections.size(), old_sections.size());
    for (size_t s = 0; s < new_sections.size(); ++s) {
        EXPECT_EQ(new_sections[s].first, old_sections[s].first);
        if (new_sections[s].first != "DIDX" && new_sections[s].first != "DATA") {
            EXPECT_EQ(new_sections[s].second, old_sections[s].second);
        }
    }
    const bytes &didx = new_sections[1].second;
    const bytes &data = new_sections[2].second;
    uint32_t end = 0;
    for (size_t at = 0; at + 12 <= didx.size(); at += 12) {
        EXPECT_EQ(get_32(didx, at + 4, g.be) % 16, 0u);
        end = std::max(end, get_32(didx, at + 4, g.be) + get_32(didx, at + 8, g.be));
    }
    EXPECT_EQ(data.size(), end);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, RepackGame, ::testing::Values(LE, BE),
                         [](const auto &info) { return info.param ? "RIFX" : "RIFF"; });


// A game unpacked and its tree copied as EDITS, then the edits given.
void prepare_edits(const game &g, const tree &edits) {
    const run_result r = run_unpack({"--wav", g.in, g.wav});
    ASSERT_EQ(r.status, 0) << r.err;
    put_tree(g.edits, tree_of(g.wav));
    put_tree(g.edits, edits);
}

// The line "[prefix]file:LINE:func: message" alone on stderr, status 1,
// nothing on stdout.
void expect_fault(const run_result &r, const std::string &prefix,
                  const std::string &file, const std::string &func,
                  const std::string &message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(prefix) &&
                is_diagnostic(r.err.substr(prefix.size()), file, func, " " + message))
        << "stderr: " << r.err;
}

// -n: a line a change, with what -l then finds; nothing written.
TEST(Repack, PlanWritesNothing) {
    const game g = make_game(LE);
    prepare_edits(g, edits_of(g).files);
    fs::remove(native_path(g.edits + "/Music/sfx/500.wav"));
    const run_result plan = run_repack({"-n", g.in, g.edits, g.out});
    EXPECT_EQ(plan.status, 0);
    EXPECT_EQ(plan.err, "");
    EXPECT_FALSE(fs::exists(native_path(g.out)));

    // The new sizes, as the rebuilt containers list them.
    ASSERT_EQ(run_repack({g.in, g.edits, g.out}).status, 0);
    std::map<std::string, std::string> size_of; // "container id" -> size
    for (const char *name : {"Sounds.pck", "Music.pck", "Voices/v.bnk"})
        for (const std::string &line :
             lines_of(run_unpack({"-l", g.out + "/" + name}).out)) {
            std::vector<std::string> f;
            size_t from = 0;
            for (size_t at; (at = line.find('\t', from)) != std::string::npos; from = at + 1)
                f.push_back(line.substr(from, at - from));
            size_of[std::string(name) + " " + f[0] + " " + f[1]] = f[4];
        }
    const std::string ext = std::to_string(external_id);
    EXPECT_EQ(lines_of(plan.out),
              (std::vector<std::string>{
                  "put-in\tMusic.pck\tMusic/sfx/500.wav\t" + std::to_string(g.music.size()) +
                      "\t" + size_of["Music.pck stream 500"],
                  "encoded\tSounds.pck\tSounds/sfx/100.wav\t" +
                      std::to_string(g.streamed.size()) + "\t" +
                      size_of["Sounds.pck stream 100"],
                  "put-in\tSounds.pck\tSounds/sfx/" + ext + ".wem\t" +
                      std::to_string(g.external.size()) + "\t" +
                      size_of["Sounds.pck external " + ext],
                  "encoded\tSounds.pck\tSounds/sfx/Sounds/Voice/Hello there.wav\t" +
                      std::to_string(g.ima.size()) + "\t" + size_of["Sounds.pck media 113"],
                  "encoded\tSounds.pck\tSounds/sfx/Sounds/114.wav\t" +
                      std::to_string(g.pcm.size()) + "\t" + size_of["Sounds.pck media 114"],
                  "put-in\tSounds.pck\tSounds/sfx/Sounds/115.wem\t" +
                      std::to_string(g.vorbis.size()) + "\t" + size_of["Sounds.pck media 115"],
                  "refreshed\tSounds.pck\tSounds/sfx/Sounds/100.wem\t120\t120",
                  "refreshed\tVoices/v.bnk\tVoices/v/500.wem\t100\t100",
              }));
}

// A tree that --wav wrote, copied whole with no file changed: nothing to
// put back, and the members are not encoded again.
TEST(Repack, UnchangedTreeWritesNothing) {
    const game g = make_game(BE);
    prepare_edits(g, {});
    const run_result r = run_repack({g.in, g.edits, g.out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_of(g.out), tree{});
}

// Each fault: its line, status 1, nothing in OUT.
TEST(Repack, Faults) {
    const game g = make_game(LE);
    prepare_edits(g, {});
    put(g.in + "/broken.pck", text("AKPK and no more"));
    const std::string broken_line = run_unpack({"-l", g.in + "/broken.pck"}).err;
    const std::string edits = g.dir + "/case", e = native_form(edits + "/");
    struct fault_case {
        const char *what;
        tree edits;
        std::vector<std::string> removed; // from the copied tree
        std::string prefix, file, func, message;
    };
    const std::vector<int16_t> tone = sine(100, 1, 20.0);
    const std::string w116 = e + native_form("Sounds/sfx/Sounds/116.wav");
    const fault_case cases[] = {
        {"an edit that matches no member",
         {{"Sounds/sfx/999.wav", wave_16(1, 48000, tone)}}, {}, "", "repack.cpp", "plan_repack",
         e + native_form("Sounds/sfx/999.wav") + " matches no member of " + g.in +
             " (its path, less the extension, is none that quillmere-unpack --wav writes)"},
        {"a member given twice",
         {{"Sounds/sfx/Sounds/116.wem", small_wem(LE, 2, 72, 40)}}, {}, "", "repack.cpp",
         "plan_repack",
         w116 + " and " + e + native_form("Sounds/sfx/Sounds/116.wem") +
             " both give Sounds/sfx/Sounds/116.wav"},
        {"a WAV for a member of another codec",
         {{"Sounds/sfx/Sounds/115.wav", wave_16(2, 48000, sine(10, 2, 5.0))}},
         {"Sounds/sfx/Sounds/115.wem"}, e + native_form("Sounds/sfx/Sounds/115.wav") + ": ",
         "repack.cpp", "read_edit",
         "Sounds/sfx/Sounds/115.wem is kept as a .wem by its codec: only IMA ADPCM and "
         "16-bit PCM members can take a WAV; give a .wem"},
        {"a WAV of other channels and rate",
         {{"Sounds/sfx/Sounds/116.wav", wave_16(2, 44100, sine(10, 2, 5.0))}}, {},
         w116 + ": ", "repack.cpp", "wav_into",
         "2 channels at 44100 Hz, its member has 1 channel at 48000 Hz: convert it with "
         "sox \"" + w116 + "\" -r 48000 -c 1 -b 16 \"fixed.wav\""},
        {"an 8-bit WAV",
         {{"Sounds/sfx/Sounds/116.wav", wave_file(1, 48000, 1, 8, bytes(10, 0x80))}}, {},
         w116 + ": ", "wave_read.cpp", "read_wave_samples",
         "8-bit PCM in 1-byte samples: save it as 16-bit PCM WAV (24- and 32-bit integer "
         "PCM and 32-bit float are read too)"},
        {"a .wem that is no WAVE file",
         {{"Sounds/sfx/Sounds/115.wem", text("OggS, not a wem")}}, {},
         e + native_form("Sounds/sfx/Sounds/115.wem") + ": ", "repack.cpp", "read_edit",
         "not a .wem: it doesn't start with RIFF or RIFX and WAVE"},
        {"a prefetch copy edited",
         {{"Voices/v/500.wem", small_wem(LE, 2, 36 * 9, 41)}}, {},
         e + native_form("Voices/v/500.wem") + ": ", "repack.cpp", "prefetch_fault",
         "Voices/v/500.wem is a prefetch copy, only the first bytes of a streamed sound: "
         "it is not replaced on its own, but refreshed from its whole sound when that is "
         "replaced"},
        {"a stream shorter than its prefetch copy",
         {{"Sounds/sfx/100.wem", small_wem(LE, 0xFFFF, 40, 42)}}, {"Sounds/sfx/100.wav"}, "",
         "repack.cpp", "refresh_prefetch_copies",
         e + native_form("Sounds/sfx/100.wem") + " is 92 bytes, shorter than its prefetch "
         "copy bank table entry 0 (id 300): DIDX entry 3 (media 100) in Sounds.pck (120 "
         "bytes), which cannot then hold its first bytes"},
        {"an edit of a container that cannot be read",
         {{"broken/sfx/1.wem", small_wem(LE, 2, 72, 43)}}, {}, "", "repack.cpp",
         "plan_repack",
         e + native_form("broken/sfx/1.wem") + " is an edit of a container that cannot be "
         "read: " + native_form(g.in + "/broken.pck") + ": " +
             broken_line.substr(0, broken_line.size() - 1)},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(native_path(edits));
        put_tree(edits, tree_of(g.edits));
        for (const std::string &path : c.removed) fs::remove(native_path(edits + "/" + path));
        put_tree(edits, c.edits);
        expect_fault(run_repack({g.in, edits, g.out}), c.prefix, c.file, c.func, c.message);
        EXPECT_FALSE(fs::exists(native_path(g.out)));
    }
}

// What is put back but may not play as the game expects: a warning line,
// status 0. A container that cannot be read, with no edit inside it, is
// left alone with a warning too.
TEST(Repack, Warnings) {
    const game g = make_game(LE);
    const bytes vorbis = small_wem(LE, 0xFFFF, 64, 50);
    prepare_edits(g, {{"Sounds/sfx/Sounds/116.wem", vorbis}});
    put(g.in + "/broken.pck", text("AKPK and no more"));
    const std::string broken_line = run_unpack({"-l", g.in + "/broken.pck"}).err;
    fs::remove(native_path(g.edits + "/Sounds/sfx/Sounds/116.wav"));
    const run_result r = run_repack({g.in, g.edits, g.out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{
                  "warning: " + native_form(g.in + "/broken.pck") + ": " +
                      broken_line.substr(0, broken_line.size() - 1) + " (left alone)",
                  "warning: " + native_form(g.edits + "/Sounds/sfx/Sounds/116.wem") +
                      ": codec 0xffff, 2 channels at 48000 Hz, in place of codec 0x0002, "
                      "1 channel at 48000 Hz: a game may play it as silence, or stop"}));
    EXPECT_EQ(tree_of(g.out).size(), 1u);
    EXPECT_FALSE(fs::exists(native_path(g.out + "/broken.pck")));
}

// A .wem that carries loop points and markers, mono PCM at 8000 Hz, in
// the given byte order: a loop from sample 10 to 90 and a cue at 50.
bytes marked_pcm_wem(bool be, size_t frames) {
    const bytes fmt = cat({u16(be, 1), u16(be, 1), u32(be, 8000), u32(be, 16000),
                           u16(be, 2), u16(be, 16)});
    const bytes smpl = cat({bytes(28, 0), u32(be, 1), u32(be, 0), u32(be, 0), u32(be, 0),
                            u32(be, 10), u32(be, 90), u32(be, 0), u32(be, 0)});
    const bytes cue = cat({u32(be, 1), u32(be, 7), u32(be, 50), text("data"), u32(be, 0),
                           u32(be, 0), u32(be, 50)});
    return container(be, cat({chunk(be, "fmt ", fmt), chunk(be, "cue ", cue),
                              chunk(be, "data", bytes(2 * frames, 0)),
                              chunk(be, "smpl", smpl)}));
}

// The single-file form, and every WAVE sample format an editor saves, into
// a PCM member (its samples are the edit's own, rounded and clipped).
TEST(Repack, SingleFileAndSampleFormats) {
    const std::string dir = temp_dir();
    const bytes original = marked_pcm_wem(LE, 100);
    put(dir + "/original.wem", original);
    const auto float_bytes = [](std::initializer_list<float> values) {
        bytes b;
        for (float f : values) {
            uint32_t bits;
            memcpy(&bits, &f, 4);
            b = cat({b, u32(LE, bits)});
        }
        return b;
    };
    const auto int24 = [](std::initializer_list<int32_t> values) {
        bytes b;
        for (int32_t v : values)
            b = cat({b, bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}});
        return b;
    };
    const auto int32 = [](std::initializer_list<int32_t> values) {
        bytes b;
        for (int32_t v : values) b = cat({b, u32(LE, uint32_t(v))});
        return b;
    };
    struct format_case {
        const char *what;
        bytes wav;
        std::vector<int16_t> samples;
    };
    const format_case cases[] = {
        {"16-bit", wave_file(1, 8000, 1, 16, pcm_bytes({1, -2, 32767, -32768})),
         {1, -2, 32767, -32768}},
        {"16-bit extensible, a chunk before fmt",
         wave_file(1, 8000, 1, 16, pcm_bytes({5, 6}), true,
                   cat({chunk(LE, "LIST", text("abc")), bytes{0}})),
         {5, 6}},
        {"24-bit, halves away from zero",
         wave_file(1, 8000, 1, 24,
                   int24({0x7F, 0x80, -0x80, -0x7F, 0x7FFFFF, -0x800000, 0x123480})),
         {0, 1, -1, 0, 32767, -32768, 0x1235}},
        {"32-bit", wave_file(1, 8000, 1, 32, int32({0x7FFFFFFF, INT32_MIN, 0x8000, -0x8000})),
         {32767, -32768, 1, -1}},
        {"32-bit float, clipped",
         wave_file(1, 8000, 3, 32, float_bytes({0.5f, -1.0f, 1.0f, 1.5f, -2.0f, 0.0f})),
         {16384, -32768, 32767, 32767, -32768, 0}},
        {"32-bit float extensible",
         wave_file(1, 8000, 3, 32, float_bytes({0.25f}), true), {8192}},
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.what);
        put(dir + "/edited.wav", c.wav);
        fs::remove(native_path(dir + "/new.wem"));
        const run_result r = run_repack({dir + "/original.wem", dir + "/edited.wav",
                                         dir + "/new.wem"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The loop and the cue lie past the few samples given. (EDITS is
        // named as it was given.)
        EXPECT_EQ(lines_of(r.err),
                  (std::vector<std::string>{
                      "warning: " + dir + "/edited.wav" +
                          ": the loop from sample 10 to 90 lies past the end of the new "
                          "sound (" + std::to_string(c.samples.size()) + " samples)",
                      "warning: " + dir + "/edited.wav" +
                          ": cue point 7 at sample 50 lies past the end of the new sound (" +
                          std::to_string(c.samples.size()) + " samples)"}));
        // The member's own chunks, its data replaced and the sizes made to
        // fit.
        const bytes want = marked_pcm_wem(LE, c.samples.size());
        bytes expected = want;
        const bytes data = pcm_bytes(c.samples);
        const size_t at = 12 + 8 + 16 + 8 + 28 + 8; // the samples
        std::copy(data.begin(), data.end(), expected.begin() + ptrdiff_t(at));
        EXPECT_EQ(read_file(dir + "/new.wem"), expected);
    }

    // A WAV equal to what --wav writes for the .wem is no edit: the new
    // file is the old one, byte for byte.
    ASSERT_EQ(run_unpack({"--wav", dir + "/original.wem", dir + "/tree"}).status, 0);
    const run_result same = run_repack({dir + "/original.wem", dir + "/tree/original.wav",
                                        dir + "/same.wem"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(read_file(dir + "/same.wem"), original);

    // A RIFX member takes the samples in its own byte order.
    put(dir + "/rifx.wem", marked_pcm_wem(BE, 2));
    put(dir + "/two.wav", wave_16(1, 8000, {0x0102, -3}));
    ASSERT_EQ(run_repack({dir + "/rifx.wem", dir + "/two.wav", dir + "/rifx2.wem"}).status, 0);
    bytes want = marked_pcm_wem(BE, 2);
    const bytes be_samples = cat({u16(BE, 0x0102), u16(BE, uint16_t(-3))});
    std::copy(be_samples.begin(), be_samples.end(), want.begin() + 12 + 8 + 16 + 8 + 28 + 8);
    EXPECT_EQ(read_file(dir + "/rifx2.wem"), want);

    // OUT may not be GAME, by whatever name.
    const run_result self = run_repack({dir + "/original.wem", dir + "/two.wav",
                                        dir + "/./original.wem"});
    expect_fault(self, "", "repack.cpp", "plan_repack",
                 "input and output are the same file: " + dir + "/./original.wem");
    EXPECT_EQ(read_file(dir + "/original.wem"), original);
}

// The bytes between a package's files: zero in the new package, whatever
// the old one held there, and every file at a multiple of its block size.
TEST(Repack, PackageGapsAreZero) {
    const std::string dir = temp_dir();
    package_contents c;
    c.languages = {{0, byte_name("sfx")}};
    for (uint32_t k = 1; k <= 4; ++k) c.streams.push_back({k, 0, small_wem(LE, 2, 36 * k + 36, k)});
    const package_layout layout = package(c);
    bytes old = package_bytes(layout);
    // Garbage after each file, up to the next.
    for (size_t k = 0; k + 1 < layout.file_at[1].size(); ++k)
        for (uint64_t at = layout.file_at[1][k] + c.streams[k].data.size();
             at < layout.file_at[1][k + 1]; ++at)
            old[at] = 0xAA;
    put(dir + "/game.pck", old);
    const bytes edit = small_wem(LE, 2, 36 * 3, 70);
    put(dir + "/edits/sfx/1.wem", edit);
    ASSERT_EQ(run_repack({dir + "/game.pck", dir + "/edits", dir + "/new.pck"}).status, 0);
    const bytes rebuilt = read_file(dir + "/new.pck");
    const run_result listed = run_unpack({"-l", dir + "/new.pck"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    uint64_t end = layout.tables_end;
    size_t k = 0;
    for (const std::string &line : lines_of(listed.out)) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t at; (at = line.find('\t', from)) != std::string::npos; from = at + 1)
            f.push_back(line.substr(from, at - from));
        const uint64_t at = std::stoull(f[3]), size = std::stoull(f[4]);
        EXPECT_EQ(at % 16, 0u);
        EXPECT_EQ(bytes(rebuilt.begin() + ptrdiff_t(end), rebuilt.begin() + ptrdiff_t(at)),
                  bytes(at - end, 0)) << line;
        EXPECT_EQ(bytes(rebuilt.begin() + ptrdiff_t(at), rebuilt.begin() + ptrdiff_t(at + size)),
                  k == 0 ? edit : c.streams[k].data);
        end = at + size;
        ++k;
    }
    EXPECT_EQ(k, 4u);
    EXPECT_EQ(rebuilt.size(), end);
}

#ifndef _WIN32
// A write that fails half-way (the file-size limit stands for a full disk)
// and a run killed at any moment: GAME stays as it was, and no file in OUT
// passes for whole but a whole one.
TEST(Repack, FullDiskAndKill) {
    const std::string dir = temp_dir();
    const std::string in = dir + "/GAME", edits = dir + "/edits", out = dir + "/OUT";
    package_contents c;
    c.languages = {{0, byte_name("sfx")}};
    rng r{77};
    for (uint32_t k = 0; k < 8; ++k)
        c.streams.push_back({k + 1, 0, wem_file(LE, 1, 36, random_blocks(r, LE, 1, 36, 30000))});
    put(in + "/a.pck", package_bytes(package(c)));
    put(in + "/b.pck", package_bytes(package(c)));
    const tree game = tree_of(in);
    for (const char *name : {"a", "b"})
        put(edits + "/" + name + "/sfx/1.wem", small_wem(LE, 2, 36 * 10, 60));
    ASSERT_EQ(run_repack({in, edits, dir + "/whole"}).status, 0);
    const tree whole = tree_of(dir + "/whole");
    ASSERT_EQ(whole.size(), 2u);

    run_setup limit;
    limit.file_size_limit = 100000;
    const run_result full = run_repack_with({"-j", "1", in, edits, out}, limit);
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(full.err.ends_with(std::string(": ") + strerror(EFBIG) + "\n")) << full.err;
    EXPECT_EQ(tree_of(in), game);
    for (const auto &[path, data] : tree_of(out))
        EXPECT_TRUE(path.ends_with(".partial")) << path;

    for (long us : {0L, 2000L, 5000L, 10000L, 20000L, 40000L, 80000L}) {
        SCOPED_TRACE(us);
        fs::remove_all(native_path(out));
        run_setup kill;
        kill.kill_after_us = us;
        run_repack_with({in, edits, out}, kill);
        EXPECT_EQ(tree_of(in), game);
        for (const auto &[path, data] : tree_of(out))
            if (!path.ends_with(".partial")) {
                EXPECT_EQ(data, whole.at(path)) << path;
            }
    }
}
#endif

} // namespace

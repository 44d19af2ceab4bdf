// Writes a game's audio for the unpacking batch recipe's test: packages and
// banks in nested folders, names with spaces and non-ASCII characters, IMA
// ADPCM members that convert (two with loop points and markers, RIFF and
// RIFX) and some that fail, members of other codecs, a
// bank with no media, a package that fails its checks, and a file of
// another kind. DIR/expected lists what the recipe must do with each
// member: a line "good", "bad" or "other", a tab, and the member's path
// under the recipe's audio/ folder; "broken", a tab, and the input that
// fails. With good-only, nothing fails. With no-ima, the game has no IMA
// ADPCM member at all: nothing to convert (a package of other codecs, a bank
// with no media, a file of another kind). With wav, the game (failures and
// all) also holds what only quillmere-unpack --wav reads: loose .wem files
// (IMA ADPCM, one that fails, another codec, one at the top of the game,
// enough to spread over many jobs, one whose marker passes the end of its
// samples), prefetch copies (of a stream of their
// own package, of a loose .wem, and of a sound the game lacks) and an info
// file that names members.
//
//   make_game DIR [good-only|no-ima|wav]
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixture.hpp"
#include "fixture/names.hpp"

namespace {

rng generator{0x9a3e};

bytes good_wem() {
    return wem_file(LE, 1, 36, random_blocks(generator, LE, 1, 36, 20));
}

// A sound that carries the sound designer's loop points, markers and
// their labels after its samples (20 blocks: 1280 samples), in either byte
// order: --wav keeps them.
bytes looped_wem(bool be) {
    const bytes blocks = random_blocks(generator, be, 1, 36, 20);
    return container(
        be, cat({fmt_chunk(be, 1, 48000, 36), chunk(be, "data", blocks),
                 cue_chunk(be, {{1, 0, 0}, {2, 640, 640}}),
                 smpl_chunk(be, 20833, {{2, 0, 640, 1279, 0, 0}}),
                 adtl_chunk(be, {{"labl", 1, "Intro"}, {"labl", 2, "Loop"}})}));
}

// A step index of 89 in its third block: the converter stops there.
bytes bad_wem() {
    bytes blocks = random_blocks(generator, LE, 1, 36, 5);
    blocks[2 * 36 + 2] = 89;
    return wem_file(LE, 1, 36, blocks);
}

// Nothing to convert: streams and a bank's media of other codecs, a bank
// with no media.
void write_game_without_ima(const std::string &dir, std::string *expected) {
    auto expect = [&](const std::string &path) {
        *expected += "other\t" + path + "\n";
    };
    std::filesystem::create_directories(native_path(dir + "/game/Voices"));
    package_contents sounds;
    sounds.languages = {{0, utf16_name(u"sfx")}};
    sounds.streams = {{100, 0, small_wem(LE, 0xFFFF, 200, 1)},
                      {101, 0, small_wem(LE, 0x3041, 64, 2)}};
    sounds.banks = {
        {300, 0, bank(LE, 300, {{110, small_wem(LE, 0xFFFE, 96, 3)}}).data}};
    for (const char *path :
         {"sfx/100.wem", "sfx/101.wem", "sfx/300.bnk", "sfx/300/110.wem"})
        expect(std::string("game/Voices/Sounds/") + path);
    write_package(dir + "/game/Voices/Sounds.pck", package(sounds));
    write_file(dir + "/game/Init.bnk", bank(LE, 1, {}).data);
    write_file(dir + "/game/readme.txt", text("not audio\n"));
}

// The loose .wem files and prefetch copies of the wav game.
void write_loose_and_prefetch(const std::string &dir) {
    const bytes streamed = good_wem(), loose = good_wem(), lost = good_wem();
    const auto start = [](const bytes &w) {
        return bytes(w.begin(), w.begin() + 120);
    };
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{700, 0, streamed}};
    c.banks = {{710, 0,
                bank(LE, 710, {{700, start(streamed)}, {701, start(loose)},
                               {702, start(lost)}, {703, good_wem()}})
                    .data}};
    for (const char *folder : {"/game/Prefetch", "/game/loose", "/game/many lines"})
        std::filesystem::create_directories(native_path(dir + folder));
    write_package(dir + "/game/Prefetch/Streams.pck", package(c));
    write_file(dir + "/game/loose/701.wem", loose);
    write_file(dir + "/game/loose/bad one.wem", bad_wem());
    write_file(dir + "/game/loose/Other.Wem", small_wem(LE, 0xFFFF, 90, 4));
    write_file(dir + "/game/Top.WEM", good_wem());
    // Loop points kept, and a cue point past the end left out with a
    // warning: a line of the job's own.
    {
        const bytes blocks = random_blocks(generator, LE, 1, 36, 4);
        write_file(dir + "/game/loose/looped.wem",
                   container(LE, cat({fmt_chunk(LE, 1, 48000, 36),
                                      chunk(LE, "data", blocks),
                                      smpl_chunk(LE, 20833, {{0, 0, 0, 255, 0, 0}}),
                                      cue_chunk(LE, {{1, 300, 300}})})));
    }
    for (int i = 0; i < 20; ++i)
        write_file(dir + "/game/many lines/" + std::to_string(i) + ".wem",
                   good_wem());
    // The game's info file, found by --wav in the folder: it names the bank
    // and a medium, and gives stream 700 two names (a warning each for it
    // and its prefetch copy).
    info_contents info;
    info.banks = {{{710, "SFX", "Prefetch Bank"}, {{703, "SFX", "Hits/Big Hit"}}, {}}};
    info.streamed_files = {{700, "SFX", "Theme"}, {700, "SFX", "Theme Two"}};
    write_file(dir + "/game/SoundbanksInfo.json",
               text(info_file(info, info_shape::json_media).c_str()));
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc == 3 ? argv[2] : "";
    if (argc != 2 &&
        !(argc == 3 && (mode == "good-only" || mode == "no-ima" ||
                        mode == "wav"))) {
        std::fputs("usage: make_game DIR [good-only|no-ima|wav]\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    std::string expected;
    if (mode == "no-ima") {
        write_game_without_ima(dir, &expected);
        write_file(dir + "/expected", bytes(expected.begin(), expected.end()));
        return 0;
    }
    const bool good_only = mode == "good-only";
    for (const char *folder : {"/game/Voices", "/game/banks"})
        std::filesystem::create_directories(native_path(dir + folder));
    auto expect = [&](const char *what, const std::string &path) {
        expected += std::string(what) + "\t" + path + "\n";
    };

    // A package: streams in two languages, some broken, one of another
    // codec; a bank with media, one broken.
    package_contents sounds;
    sounds.languages = {{0, utf16_name(u"sfx")}, {1, utf16_name(u"English(US)")}};
    uint32_t id = 100;
    for (int i = 0; i < 12; ++i, ++id) {
        const bool bad = i % 4 == 3 && !good_only;
        const uint32_t language = uint32_t(i % 2);
        sounds.streams.push_back({id, language, bad ? bad_wem() : good_wem()});
        expect(bad ? "bad" : "good",
               std::string("game/Sounds/") + (language ? "English(US)" : "sfx") +
                   "/" + std::to_string(id) + ".wem");
    }
    sounds.streams.push_back({id, 0, small_wem(LE, 0xFFFF, 200, 1)});
    expect("other", "game/Sounds/sfx/" + std::to_string(id++) + ".wem");
    std::vector<bank_medium> music;
    for (int i = 0; i < 4; ++i, ++id) {
        const bool bad = i == 2 && !good_only;
        music.push_back({id, bad ? bad_wem() : good_wem()});
        expect(bad ? "bad" : "good",
               "game/Sounds/sfx/300/" + std::to_string(id) + ".wem");
    }
    sounds.banks = {{300, 0, bank(LE, 300, music).data}};
    expect("other", "game/Sounds/sfx/300.bnk");
    write_package(dir + "/game/Sounds.pck", package(sounds));

    package_contents voices;
    voices.big_endian = true;
    voices.externals_table = false;
    voices.languages = {{7, byte_name("Japanese")}};
    for (int i = 0; i < 5; ++i, ++id) {
        voices.streams.push_back(
            {id, 7, i == 0 ? looped_wem(BE)
                           : wem_file(BE, 1, 36, random_blocks(generator, BE, 1, 36, 9))});
        expect("good", "game/Voices/日本語 ボイス/Japanese/" +
                           std::to_string(id) + ".wem");
    }
    write_package(dir + "/game/Voices/日本語 ボイス.pck", package(voices));

    // Banks on their own: one with media, one without (an Init.bnk).
    std::vector<bank_medium> effects;
    for (int i = 0; i < 6; ++i, ++id) {
        const bool bad = i == 4 && !good_only, other = i == 5;
        effects.push_back({id, other ? small_wem(LE, 0x3041, 64, 2)
                               : bad ? bad_wem()
                               : i == 0 ? looped_wem(LE)
                                     : good_wem()});
        expect(other ? "other" : bad ? "bad" : "good",
               "game/banks/Music Bank/" + std::to_string(id) + ".wem");
    }
    write_file(dir + "/game/banks/Music Bank.bnk", bank(LE, 9, effects).data);
    write_file(dir + "/game/Init.bnk", bank(LE, 1, {}).data);

    // A package that breaks its layout, and a file of another kind.
    if (!good_only) {
        bytes broken = package_bytes(package(sounds));
        put_32_at(broken, 8, 2, LE);
        write_file(dir + "/game/broken.pck", broken);
        expect("broken", "game/broken.pck");
    }
    write_file(dir + "/game/readme.txt", text("not audio\n"));
    if (mode == "wav") write_loose_and_prefetch(dir);

    write_file(dir + "/expected", bytes(expected.begin(), expected.end()));
    return 0;
}

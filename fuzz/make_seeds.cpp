// Writes the fuzzing seed corpora: small valid and broken inputs made by
// the test fixture code, for the converter (DIR/convert: containers), for
// the unpacker (DIR/unpack: banks and packages) and for its readers of
// names (DIR/names: info files and word lists, over the package
// DIR/names.pck), and for the repacker (DIR/repack: a game and one edit, as
// fuzz/repack_harness.cpp reads them). fuzz/corpus holds its output
// (fuzz/run reads the seeds from there):
//
//   make_seeds DIR
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "fixture/names.hpp"

namespace {

// Random, valid blocks that meet both ends of the sample range and step
// index 88 now and then; the same on every run.
rng generator{0x5eed};

bytes blocks(bool be, unsigned channels, uint16_t block_size, unsigned count) {
    return random_blocks(generator, be, channels, block_size, count, true);
}

// A repacker's input: the edit's path, the game, the edit.
bytes repack_seed(const std::string &path, const bytes &game, const bytes &edit) {
    const bytes name(path.begin(), path.end());
    return cat({u16(LE, uint16_t(name.size())), name, u32(LE, uint32_t(game.size())),
                game, edit});
}

// A WAVE file as an editor saves it: tag 1 or 3, bits a sample, the bytes.
bytes wave(uint16_t channels, uint16_t tag, uint16_t bits, const bytes &data) {
    const uint16_t align = uint16_t(channels * bits / 8);
    return container(LE, cat({chunk(LE, "fmt ", cat({u16(LE, tag), u16(LE, channels),
                                                     u32(LE, 48000), u32(LE, 48000 * align),
                                                     u16(LE, align), u16(LE, bits)})),
                              chunk(LE, "data", data)}));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_seeds DIR\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    const bytes stereo = blocks(LE, 2, 16, 2);
    const bytes whole = wem_file(LE, 2, 16, stereo);
    const struct {
        const char *name;
        bytes data;
    } seeds[] = {
        {"mono", wem_file(LE, 1, 12, blocks(LE, 1, 12, 2))},
        {"stereo", wem_file(LE, 2, 16, stereo)},
        {"stereo_rifx", wem_file(BE, 2, 16, blocks(BE, 2, 16, 2))},
        {"three_channels", wem_file(LE, 3, 24, blocks(LE, 3, 24, 1))},
        {"six_channels", wem_file(LE, 6, 72, blocks(LE, 6, 72, 1))},
        {"extra_chunks",
         container(
             LE,
             cat({chunk(LE, "LIST", text("odd")), fmt_chunk(LE, 2, 22050, 16),
                  chunk(LE, "cue ", bytes(4, 0)), chunk(LE, "data", stereo),
                  chunk(LE, "data", blocks(LE, 2, 16, 1))}))},
        {"two_fmt",
         container(BE, cat({fmt_chunk(BE, 1, 8000, 8),
                            chunk(BE, "data", blocks(BE, 1, 8, 1)),
                            fmt_chunk(BE, 2, 8000, 16),
                            chunk(BE, "data", blocks(BE, 2, 16, 1))}))},
        {"empty_data", wem_file(LE, 2, 72, {})},
        {"no_data", container(LE, fmt_chunk(LE, 2, 48000, 72))},
        {"bad_padding", wem_file(LE, 1, 8, part(LE, 0, 0, {1, 2, 3, 0x40}))},
        {"bad_step", wem_file(LE, 1, 8, part(LE, 0, 89, {1, 2, 3, 4}))},
        {"uneven", wem_file(LE, 2, 36, bytes(100, 0))},
        {"data_first", container(LE, cat({chunk(LE, "data", stereo),
                                          fmt_chunk(LE, 2, 48000, 16)}))},
        {"truncated", bytes(whole.begin(), whole.end() - 7)},
        {"fmt_short", container(LE, chunk(LE, "fmt ", bytes(16, 0)))},
        {"huge_riff",
         container_sized(LE, 0x7ffffff0, fmt_chunk(LE, 1, 8000, 8))},
    };
    for (const auto &s : seeds)
        write_file(dir + "/convert/" + s.name + ".wem", s.data);

    // Banks and packages, with media small enough for quick runs.
    const std::vector<bank_medium> media = {{11, wem_file(LE, 1, 12, blocks(LE, 1, 12, 1))},
                                            {12, wem_file(BE, 2, 16, blocks(BE, 2, 16, 1))}};
    package_contents four;
    four.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("English(US)")}};
    four.banks = {{21, 1, bank(LE, 21, media).data}};
    four.streams = {{31, 0, media[0].data}, {32, 1, media[1].data}};
    four.externals = {{0x1122334455667788ull, 0, media[0].data}};
    package_contents three = four;
    three.big_endian = true;
    three.externals_table = false;
    three.banks = {{21, 1, bank(BE, 21, media).data}};
    three.stream_entry = 24;
    package_contents duplicates = four;
    duplicates.streams.push_back(four.streams[0]);
    const struct {
        const char *name;
        bytes data;
    } inputs[] = {
        {"bank.bnk", bank(LE, 7, media, bank_section(LE, "HIRC", bytes(9))).data},
        {"bank_be.bnk", bank(BE, 7, media).data},
        {"init.bnk", bank(LE, 1, {}, bank_section(LE, "STMG", bytes(5))).data},
        {"four_tables.pck", package_bytes(package(four))},
        {"three_tables_be.pck", package_bytes(package(three))},
        {"duplicates.pck", package_bytes(package(duplicates))},
    };
    for (const auto &s : inputs)
        write_file(dir + "/unpack/" + s.name, s.data);

    // Names (DIR/names): info files in every shape and word lists for the
    // package DIR/names.pck, whose members they name, some with hostile
    // names, names that collide, or faults.
    package_contents named;
    named.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("English(US)")}};
    const uint32_t init = fnv1_lower("Init");
    named.banks = {{300, 1, bank(LE, 300, media).data}, {init, 0, bank(LE, init, {}).data}};
    named.streams = {{21, 0, media[0].data}, {22, 1, media[1].data}, {23, 0, media[1].data}};
    named.externals = {{0x1122334455667788ull, 0, media[0].data}};
    write_file(dir + "/names.pck", package_bytes(package(named)));
    info_contents info;
    info.banks = {{{300, "English(US)", "Voices"},
                   {{11, "English(US)", "Voice\\Hello.wav"}, {12, "SFX", "Voice\\Bye.wav"}},
                   {{22, "English(US)", "Voice\\Long.wav"}}}};
    info.streamed_files = {{21, "SFX", "Music\\Theme.wav"},
                           {22, "English(US)", "Voice\\Long.wav"},
                           {0x1122334455667788ull, "SFX", "External\\Big.wav"}};
    info_contents hostile;
    hostile.streamed_files = {{21, "SFX", "..\\..\\CON.txt.wav"},
                              {22, "English(US)", "C:\\a/b<>\"|?*. .wav"},
                              {23, "SFX", std::string(250, 'x') + "\\\t\x01\x7f.wav"},
                              {23, "English(US)", "\xE6\x97\xA5\xE6\x9C\xAC.wav"}};
    info_contents collide;
    collide.streamed_files = {{21, "SFX", "Same.wav"}, {23, "SFX", "same.wav"},
                              {0x1122334455667788ull, "SFX", "Same.wav\\x.wav"}};
    const std::string text_seeds[][2] = {
        {"lists.xml", info_file(info, info_shape::xml_lists)},
        {"nested.xml", info_file(info, info_shape::xml_nested)},
        {"media.json", info_file(info, info_shape::json_media)},
        {"lists.json", info_file(info, info_shape::json_lists)},
        {"bank.xml", bank_info_file(info.banks[0], info_shape::xml_lists)},
        {"bank.json", bank_info_file(info.banks[0], info_shape::json_media)},
        {"hostile.json", info_file(hostile, info_shape::json_media)},
        {"collide.xml", info_file(collide, info_shape::xml_lists)},
        {"words.txt", "\xEF\xBB\xBF# banks\r\nInit\r\n\r\n  Voices  \n300"},
        {"doctype.xml", "<!DOCTYPE a [<!ENTITY b \"c\">]><a>&b;</a>"},
        {"bad_id.json", "{\"SoundBanks\": [{\"Id\": \"4294967296\", \"ShortName\": \"x\"}]}"},
    };
    std::filesystem::create_directories(dir + "/names");
    for (const auto &s : text_seeds)
        write_file(dir + "/names/" + s[0], bytes(s[1].begin(), s[1].end()));

    // The repacker (DIR/repack): a package whose bank holds IMA ADPCM, PCM
    // and another codec, and a prefetch copy of its stream; a bank alone;
    // a .wem alone. Each with one edit.
    const bytes ima = wem_file(LE, 1, 36, blocks(LE, 1, 36, 6));
    const bytes pcm = container(LE, cat({chunk(LE, "fmt ", cat({u16(LE, 1), u16(LE, 2),
                                                              u32(LE, 48000), u32(LE, 192000),
                                                              u16(LE, 4), u16(LE, 16)})),
                                        chunk(LE, "data", bytes(40, 3))}));
    const bytes streamed = wem_file(LE, 1, 36, blocks(LE, 1, 36, 12));
    package_contents game;
    game.languages = {{0, utf16_name(u"sfx")}};
    game.banks = {{300, 0, bank(LE, 300, {{113, ima}, {114, pcm}, {115, media[1].data},
                                          {100, bytes(streamed.begin(), streamed.begin() + 90)}},
                                bank_section(LE, "HIRC", bytes(6, 1)))
                               .data}};
    game.streams = {{100, 0, streamed}};
    const bytes package_game = package_bytes(package(game));
    const bytes mono = wave(1, 1, 16, bytes(200, 9));
    const struct {
        const char *name;
        bytes data;
    } repack_seeds[] = {
        {"ima.in", repack_seed("sfx/300/113.wav", package_game, mono)},
        {"stream.in", repack_seed("sfx/100.wem", package_game, wem_file(LE, 1, 36, blocks(LE, 1, 36, 20)))},
        {"pcm24.in", repack_seed("sfx/300/114.wav", package_game, wave(2, 1, 24, bytes(60, 0x81)))},
        {"other_codec.in", repack_seed("sfx/300/115.wem", package_game, media[0].data)},
        {"bank_be.in", repack_seed("200.wem", bank(BE, 7, {{200, wem_file(BE, 1, 36, blocks(BE, 1, 36, 2))}}).data,
                                   wem_file(BE, 1, 36, blocks(BE, 1, 36, 3)))},
        {"single.in", repack_seed("", ima, wave(1, 3, 32, bytes(64, 0x3f)))},
    };
    std::filesystem::create_directories(dir + "/repack");
    for (const auto &s : repack_seeds)
        write_file(dir + "/repack/" + s.name, s.data);
    return 0;
}

// The unpacker, end to end: the built binary on banks and packages made
// here, their trees and listings checked byte for byte, and inputs that
// break the layouts' rules, each with its one line and nothing written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <string>

#include "fixture.hpp"

#include <quillmere/util.hpp> // path_separator

namespace fs = std::filesystem;

namespace {

// Compared byte for byte in two places: as the whole of stdout after --help, and on stderr behind
// the one-line reason for a wrong command line. A change to the tool's help text has to be made
// here as well, down to the spaces and the last newline.
const char usage[] =
    "unpack Wwise SoundBanks (.bnk) and file packages (.pck) into .wem files\n"
    "usage: quillmere-unpack [--names FILE]... INPUT OUT_DIR\n"
    "       quillmere-unpack -l [--names FILE]... INPUT\n"
    "       quillmere-unpack --wav [--names FILE]... [-j N] INPUT OUT_DIR\n"
    "       quillmere-unpack -l --wav [--names FILE]... INPUT\n"
    "       quillmere-unpack --help | --version\n";

// Status 1, nothing on stdout, and the one line "file:LINE:func:rest".
void expect_fatal(const run_result &r, const std::string &file,
                  const std::string &func, const std::string &rest) {
    // These are EXPECTs, so a wrong status does not hide the stderr text that explains it. The
    // line number inside the diagnostic is left to is_diagnostic, as no caller passes one.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_diagnostic(r.err, file, func, rest)) << "stderr: " << r.err;
}

// A fault in the input: "file:LINE:func: message".
void expect_fault(const run_result &r, const std::string &file,
                  const std::string &func, const std::string &message) {
    // The added space is what sets the two kinds of diagnostic apart. A fault reads "func:
    // message", while a failed system call reads "func:fopen: ..." with no space and goes to
    // expect_fatal directly.
    expect_fatal(r, file, func, " " + message);
}

// Stdout is left to the caller, because a listing prints there and an unpacking run does not. An
// empty stderr is part of success, so even a harmless warning fails the test.
void expect_success(const run_result &r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

std::string str(uint64_t v) { return std::to_string(v); }

// A bank with three media: IMA ADPCM (LE or BE), another codec, and one
// in the other byte order.
std::vector<bank_medium> three_media(bool be) {
    // The ids, the codecs and their order are repeated in the expected tree and listing of
    // MediaInBothByteOrders, so a change here must be made there too. The last argument differs
    // from medium to medium to give them different bytes.
    return {{7, small_wem(be, 2, 36 * 3, 1)},
            {8, small_wem(be, 0xFFFF, 50, 2)},
            {9, small_wem(!be, 2, 36, 3)}};
}

// The package most tests start from: a bank (two media) in English(US),
// two streams, one in each language, and with four tables an external.
package_contents base_contents(bool be, bool four) {
    // Other tests lean on the exact numbers here. EveryLayout and BrokenBankInside build the same
    // inner bank again to learn its offsets, and HostileIndexes spells out table sizes that follow
    // from one bank and two streams.
    package_contents s;
    s.big_endian = be;
    s.externals_table = four;
    // One name is stored as UTF-16 and the other as single bytes, so both forms have to be read
    // from the same language map.
    s.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("English(US)")}};
    // An entry is id, language id and content: bank 100 belongs to language 1 and lands in
    // English(US)/100.bnk, its media in the folder English(US)/100.
    s.banks = {{100, 1,
                bank(be, 100, {{7, small_wem(be, 2, 72, 4)},
                               {8, small_wem(be, 0x3041, 40, 5)}})
                    .data}};
    s.streams = {{5, 0, small_wem(be, 2, 36 * 10, 6)},
                 {6, 1, small_wem(!be, 0xFFFF, 99, 7)}};
    // The id needs more than 32 bits. Paths and listings show it in decimal, as
    // 1311768467463790320, so a reader that cut it to 32 bits would give another file name.
    if (four) s.externals = {{0x123456789ABCDEF0ull, 0, small_wem(be, 2, 36, 8)}};
    return s;
}

// What one run leaves behind. Checks on files see OUT_DIR alone; a test that must prove nothing
// landed beside it takes tree_of(dir), which also holds the input.
struct unpacked {
    run_result run;
    tree files; // under OUT_DIR
    std::string dir, input, out;
};

// Banks are written under the name input.pck too, so the tool has to tell the two kinds apart by
// content and not by extension. OUT_DIR is not made beforehand, which lets tests check that a
// failed or empty run never created it. tree_of is called whatever the status was, so it has to
// cope with a folder that does not exist.
unpacked unpack(const bytes &input) {
    unpacked u;
    u.dir = temp_dir();
    u.input = u.dir + "/input.pck";
    u.out = u.dir + "/out";
    write_file(u.input, input);
    u.run = run_unpack({u.input, u.out});
    u.files = tree_of(u.out);
    return u;
}

// There is no bounds check: at + n must not exceed b.size(). The sum is taken in 64 bits before
// the cast to the signed type that iterators use.
bytes slice(const bytes &b, uint64_t at, size_t n) {
    return bytes(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
}

// --- The command line -----------------------------------------------------

// The reason first, one line, then the usage.
TEST(UnpackCommandLine, WrongArgumentsPrintWhyAndUsage) {
    // Most cases name paths inside this empty folder, so the check after the loop would catch a
    // run that created something there before it rejected its arguments.
    const std::string dir = temp_dir();
    // The reason depends on the mode: two paths are right for unpacking, but after -l the second
    // is already one word too many. Options are order-bound, so -l after the paths and --wav after
    // --names are both refused, each with its own wording.
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{}, "INPUT and OUT_DIR are missing"},
        {{dir + "/a.pck"}, "OUT_DIR is missing"},
        {{"-l"}, "INPUT is missing"},
        {{dir + "/a", dir + "/b", dir + "/c"},
         "one word too many after INPUT OUT_DIR: " + dir + "/c"},
        {{"--help", "x"}, "--help comes alone"},
        {{"-l", dir + "/a", dir + "/b"}, "one word too many after INPUT: " + dir + "/b"},
        {{"-x", dir + "/a"}, "unknown option -x"},
        {{dir + "/a", dir + "/b", "-l"}, "options come before INPUT: -l"},
        {{"--names", "n.txt", "--wav", "a", "b"},
         "--wav comes first (-l --wav: in that order)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const run_result r = run_unpack(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Stderr is compared whole, so exactly one reason may come before the usage, and nothing
        // may follow it.
        EXPECT_EQ(r.err, "quillmere-unpack: " + c.why + "\n" + usage);
    }
    EXPECT_TRUE(tree_of(dir).empty());
}

TEST(UnpackCommandLine, HelpAndVersionOnStdout) {
    // The same usage text goes to stdout with status 0 when asked for, and to stderr with status 1
    // when the arguments are wrong.
    const run_result help = run_unpack({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");
    const run_result version = run_unpack({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quillmere-unpack 0.1.0\n");
    EXPECT_EQ(version.err, "");
}

TEST(UnpackCommandLine, InputThatIsNeitherBankNorPackage) {
    // The inputs are an empty file, one that ends before the four bytes of a tag, a lone .wem, and
    // a tag that differs from AKPK in its last letter. They share one message, so the short ones
    // must not turn into a read error.
    for (const bytes &input : {bytes{}, text("BKH"), small_wem(LE, 2, 36, 1),
                               text("AKPX and more")}) {
        const unpacked u = unpack(input);
        expect_fault(u.run, "main.cpp", "main", "doesn't start with BKHD or AKPK");
        EXPECT_FALSE(fs::exists(native_path(u.out)));
    }
    // A file that cannot be opened is reported with the system's text, hence expect_fatal and no
    // space before fopen. The line is the same with and without -l.
    const std::string dir = temp_dir();
    const std::string missing =
        "fopen: " + dir + "/missing.pck: " + strerror(ENOENT);
    expect_fatal(run_unpack({dir + "/missing.pck", dir + "/out"}), "main.cpp",
                 "main", missing);
    expect_fatal(run_unpack({"-l", dir + "/missing.pck"}), "main.cpp", "main",
                 missing);
}

// --- Banks ----------------------------------------------------------------

TEST(UnpackBank, MediaInBothByteOrders) {
    for (bool be : {LE, BE}) {
        SCOPED_TRACE(be);
        const auto media = three_media(be);
        // The HIRC section holds no media and must be passed over without a trace in the tree or
        // the listing.
        const bank_layout b = bank(be, 42, media,
                                   bank_section(be, "HIRC", bytes(30, 1)));
        const unpacked u = unpack(b.data);
        expect_success(u.run);
        EXPECT_EQ(u.run.out, "");
        EXPECT_EQ(u.files, (tree{{"7.wem", media[0].data},
                                 {"8.wem", media[1].data},
                                 {"9.wem", media[2].data}}));

        const run_result list = run_unpack({"-l", u.input});
        expect_success(list);
        std::string want;
        // Medium 9 is in the other byte order than its bank and still has to list as 0x0002. The
        // codec must therefore be read in the order of the .wem itself; read in the bank's order
        // it would come out as 0x0200.
        const char *codecs[] = {"0x0002", "0xffff", "0x0002"};
        // Offsets count from the first byte of the input, so the start of the DATA payload is
        // added to the medium's place inside it. The language column is "-" because a bank on its
        // own has none.
        for (size_t i = 0; i < 3; ++i)
            want += "media\t" + str(media[i].id) + "\t-\t" +
                    str(b.data_at + b.media_at[i]) + "\t" +
                    str(media[i].data.size()) + "\t" + codecs[i] + "\t" +
                    str(media[i].id) + ".wem\t-\n";
        EXPECT_EQ(list.out, want);
    }
}

TEST(UnpackBank, WithoutMediaIndexUnpacksToNothing) {
    const bank_layout b = bank(LE, 3, {}, bank_section(LE, "HIRC", bytes(8)));
    const unpacked u = unpack(b.data);
    expect_success(u.run);
    // With nothing to write, OUT_DIR itself is not made either, and the run still counts as a
    // success.
    EXPECT_FALSE(fs::exists(native_path(u.out)));
    const run_result list = run_unpack({"-l", u.input});
    expect_success(list);
    EXPECT_EQ(list.out, "");
}

TEST(UnpackBank, SameMediaTwiceWrittenOnce) {
    const bytes wem = small_wem(LE, 2, 36, 1);
    // The same id over the same bytes, and again over a copy of them.
    bank_layout b = bank(LE, 1, {{4, wem}, {4, wem}});
    const unpacked u = unpack(b.data);
    expect_success(u.run);
    EXPECT_EQ(u.files, (tree{{"4.wem", wem}}));
    const run_result list = run_unpack({"-l", u.input});
    // Two index entries give one line, and its offset is that of the first.
    EXPECT_EQ(list.out, "media\t4\t-\t" + str(b.data_at) + "\t" +
                            str(wem.size()) + "\t0x0002\t4.wem\t-\n");

    // The same id, other bytes: a fault, and nothing written.
    b = bank(LE, 1, {{4, wem}, {4, small_wem(LE, 2, 36, 2)}});
    // The message names both entries and the path they share. OUT_DIR must not exist afterwards,
    // so the clash has to be found before the first file is written, not when the second one
    // reaches the path.
    const unpacked other = unpack(b.data);
    expect_fault(other.run, "members.cpp", "finish_index",
                 "DIDX entry 0 (media 4) and DIDX entry 1 (media 4) both give "
                 "4.wem, with different bytes");
    EXPECT_FALSE(fs::exists(native_path(other.out)));
}

// A prefetch copy: the first bytes of a streamed sound, its RIFF size the
// whole sound's. It is listed as such and written byte for byte, in both
// byte orders, in a bank on its own and in a package beside its sound.
TEST(UnpackBank, PrefetchCopies) {
    for (bool be : {LE, BE}) {
        SCOPED_TRACE(be);
        const bytes sound = small_wem(be, 2, 36 * 40, 3);
        // The slice keeps the header of the whole sound, so the size stated there is larger than
        // the 100 bytes stored. The listing must give the stored 100, and the file must hold just
        // those bytes, with the header left as it is.
        const bytes start = slice(sound, 0, 100);
        const bank_layout b = bank(be, 42, {{7, start}});
        const unpacked u = unpack(b.data);
        expect_success(u.run);
        EXPECT_EQ(u.files, (tree{{"7.wem", start}}));
        const run_result list = run_unpack({"-l", u.input});
        expect_success(list);
        EXPECT_EQ(list.out, "prefetch\t7\t-\t" + str(b.data_at) +
                                "\t100\t0x0002\t7.wem\t-\n");

        // Medium 7 and stream 7 share an id and a language but not a path: the copy goes into the
        // bank's folder, sfx/42/7.wem, and the sound to sfx/7.wem. So their different bytes are no
        // clash.
        package_contents c;
        c.big_endian = be;
        c.languages = {{0, utf16_name(u"sfx")}};
        c.banks = {{42, 0, b.data}};
        c.streams = {{7, 0, sound}};
        const unpacked p = unpack(package_bytes(package(c)));
        expect_success(p.run);
        EXPECT_EQ(p.files, (tree{{"sfx/42.bnk", b.data},
                                 {"sfx/42/7.wem", start},
                                 {"sfx/7.wem", sound}}));
    }
}

// Banks that break a rule: the line that names it, and nothing written.
TEST(UnpackBank, BrokenBanks) {
    const bytes wem = small_wem(LE, 2, 36, 1);
    // The base that most cases damage in one field. Both media hold the same bytes under different
    // ids, so the overlap case shows that equal content does not excuse two ids on one range.
    const bank_layout good = bank(LE, 1, {{4, wem}, {5, wem}});
    const bytes bkhd = bank_section(LE, "BKHD", bkhd_payload(LE, 0x86, 1));
    // An index entry is three 32-bit values: id at +0, offset inside the DATA payload at +4, size
    // at +8. The patches below count on this: didx_at + 12 + 4 is the offset of entry 1, and
    // didx_at - 4 is the size in the section's own header.
    const bytes didx = bank_section(LE, "DIDX", cat({u32(LE, 4), u32(LE, 0),
                                                    u32(LE, uint32_t(wem.size()))}));
    const bytes data = bank_section(LE, "DATA", wem);
    // Works on a fresh copy, so no case sees the damage of another. With one field changed and the
    // rest valid, the expected message can only be about that field.
    auto patched = [&](uint32_t at, uint32_t value) {
        bytes b = good.data;
        put_32_at(b, at, value, LE);
        return b;
    };
    const std::string size = str(good.data.size());
    // Holds because DATA is the last section of this bank, so its payload runs to the end of the
    // input.
    const std::string data_size = str(good.data.size() - good.data_at);
    // The section offsets in the messages follow from the parts: the BKHD section takes 24 bytes,
    // and a DIDX with one entry takes 8 + 12 = 20, so a second DIDX starts at 44, as does a DATA
    // that follows the first. In the wrapped case the size 0xFFFFFFF0 plus the offset of medium 5
    // passes 32 bits; the message has to show the full 64-bit sum, since a wrapped one would seem
    // to lie inside the payload.
    struct broken {
        const char *what;
        bytes input;
        std::string message;
    } cases[] = {
        {"too short", slice(good.data, 0, 12),
         "BKHD: the bank is 12 bytes, too short for its header (16)"},
        {"version 0", patched(8, 0),
         "BKHD: bank version 0x00000000 is not a known version in either byte "
         "order"},
        {"version huge both ways", patched(8, 0x12345678),
         "BKHD: bank version 0x12345678 is not a known version in either byte "
         "order"},
        {"BKHD too small", cat({bank_section(LE, "BKHD", u32(LE, 0x86)),
                                bytes(4)}),
         "BKHD section: 4 bytes, too short for the bank version and id (8)"},
        {"section past the end", patched(good.didx_at - 4, 1000),
         "DIDX section at byte 24: its 1000 bytes run past the end of the bank "
         "(" + size + " bytes)"},
        {"half a section header", cat({good.data, bytes(5)}),
         "section header at byte " + size + " runs past the end of the bank (" +
             str(good.data.size() + 5) + " bytes)"},
        {"DIDX not of 12-byte entries",
         cat({bkhd, bank_section(LE, "DIDX", bytes(13)), data}),
         "DIDX section: 13 bytes, not a multiple of 12 (the size of an entry)"},
        {"DIDX without DATA", cat({bkhd, didx}), "DIDX without a DATA section"},
        {"DATA without DIDX", cat({bkhd, data}),
         "DATA section without DIDX: its media cannot be located"},
        {"DATA before DIDX", cat({bkhd, data, didx}),
         "DATA section at byte 24 comes before DIDX at byte " +
             str(24 + data.size())},
        {"two DIDX", cat({bkhd, didx, didx, data}),
         "two DIDX sections, at bytes 24 and 44"},
        {"two DATA", cat({bkhd, didx, data, data}),
         "two DATA sections, at bytes 44 and " + str(44 + data.size())},
        {"medium past DATA", patched(good.didx_at + 12 + 4, 100),
         "DIDX entry 1 (media 5): bytes 100 to " + str(100 + wem.size()) +
             " lie past the end of the DATA payload (" + data_size +
             " bytes; bank version 134)"},
        {"wrapped medium", patched(good.didx_at + 12 + 8, 0xFFFFFFF0),
         "DIDX entry 1 (media 5): bytes " + str(good.media_at[1]) + " to " +
             str(good.media_at[1] + 0xFFFFFFF0ull) +
             " lie past the end of the DATA payload (" + data_size +
             " bytes; bank version 134)"},
        {"medium too short", patched(good.didx_at + 8, 4),
         "DIDX entry 0 (media 4): 4 bytes, too short for a .wem (bank version "
         "134)"},
        {"medium not RIFF", patched(good.data_at, 0x46464952 + 1),
         "DIDX entry 0 (media 4): doesn't start with RIFF or RIFX (bank "
         "version 134)"},
        // Media 5 over the bytes of media 4 (offsets from the input's
        // first byte, as in the listing).
        {"media overlap", patched(good.didx_at + 12 + 4, 0),
         "DIDX entry 1 (media 5): bytes " + str(good.data_at) + " to " +
             str(good.data_at + wem.size()) + " overlap DIDX entry 0 (media "
             "4) (bytes " + str(good.data_at) + " to " +
             str(good.data_at + wem.size()) + ")"},
    };
    for (const broken &c : cases) {
        SCOPED_TRACE(c.what);
        const unpacked u = unpack(c.input);
        // The overlap rule is checked in members.cpp, after the bank has been read, while the
        // others here are found by read_bank. The expected place in the source is picked from the
        // message text, so a reworded overlap message has to keep that word.
        const bool overlap = c.message.find("overlap") != std::string::npos;
        const bool duplicate = c.message.find("both give") != std::string::npos;
        expect_fault(u.run, overlap || duplicate ? "members.cpp" : "bank.cpp",
                     overlap ? "check_overlaps" : "read_bank", c.message);
        // The whole temporary folder is compared, so neither an OUT_DIR nor a stray file beside it
        // goes unnoticed, and the input must be unchanged.
        EXPECT_EQ(tree_of(u.dir), (tree{{"input.pck", c.input}}));
        // Listing has to refuse the same banks with the same line, so it cannot skip checks on the
        // ground that it writes nothing.
        expect_fault(run_unpack({"-l", u.input}),
                     overlap || duplicate ? "members.cpp" : "bank.cpp",
                     overlap ? "check_overlaps" : "read_bank", c.message);
    }
}

// --- Packages -------------------------------------------------------------

// Every layout: both byte orders, three and four tables, 20- and 24-byte
// entries; the tree and the listing, byte for byte.
TEST(UnpackPackage, EveryLayout) {
    // Two choices in three places make eight packages.
    for (bool be : {LE, BE})
        for (bool four : {false, true})
            for (uint32_t entry : {20u, 24u}) {
                SCOPED_TRACE(std::to_string(be) + " " + std::to_string(four) +
                             " " + std::to_string(entry));
                package_contents s = base_contents(be, four);
                // This sets the bank and stream entries alone. Externals keep their own entry
                // size, since their 64-bit ids do not fit the 20-byte form.
                s.bank_entry = s.stream_entry = entry;
                const package_layout p = package(s);
                const bytes input = package_bytes(p);
                const unpacked u = unpack(input);
                expect_success(u.run);
                EXPECT_EQ(u.run.out, "");

                const bytes &bnk = s.banks[0].data;
                // The package's layout says where the bank starts but not where its media lie, so
                // the same bank is built again for its inner offsets. The ASSERT below stops the
                // test if this copy and base_contents drift apart, as the offsets would then be
                // wrong.
                const bank_layout inner =
                    bank(be, 100, {{7, small_wem(be, 2, 72, 4)},
                                   {8, small_wem(be, 0x3041, 40, 5)}});
                ASSERT_EQ(inner.data, bnk);
                const uint64_t bank_at = p.file_at[0][0];
                // Three offsets add up to a place in the package: the bank in the package, the
                // DATA payload in the bank, and the medium in the payload.
                const auto media_at = [&](int i) {
                    return bank_at + inner.data_at + inner.media_at[size_t(i)];
                };
                // The expected media are cut from the input at the computed offsets, which ties
                // the files written to the very places that the listing must name.
                tree want = {
                    {"English(US)/100.bnk", bnk},
                    {"English(US)/100/7.wem",
                     slice(input, media_at(0), small_wem(be, 2, 72, 4).size())},
                    {"English(US)/100/8.wem",
                     slice(input, media_at(1), small_wem(be, 0x3041, 40, 5).size())},
                    {"sfx/5.wem", s.streams[0].data},
                    {"English(US)/6.wem", s.streams[1].data}};
                if (four)
                    want["sfx/1311768467463790320.wem"] = s.externals[0].data;
                EXPECT_EQ(u.files, want);

                const run_result list = run_unpack({"-l", u.input});
                expect_success(list);
                // The order is part of the contract: a bank, then its own media, then streams,
                // then externals. A bank shows "-" for its codec, and its media carry the bank's
                // language.
                std::string lines =
                    "bank\t100\tEnglish(US)\t" + str(bank_at) + "\t" +
                    str(bnk.size()) + "\t-\tEnglish(US)/100.bnk\t-\n" +
                    "media\t7\tEnglish(US)\t" + str(media_at(0)) + "\t" +
                    str(small_wem(be, 2, 72, 4).size()) +
                    "\t0x0002\tEnglish(US)/100/7.wem\t-\n" + "media\t8\tEnglish(US)\t" +
                    str(media_at(1)) + "\t" +
                    str(small_wem(be, 0x3041, 40, 5).size()) +
                    "\t0x3041\tEnglish(US)/100/8.wem\t-\n" + "stream\t5\tsfx\t" +
                    str(p.file_at[1][0]) + "\t" + str(s.streams[0].data.size()) +
                    "\t0x0002\tsfx/5.wem\t-\n" + "stream\t6\tEnglish(US)\t" +
                    str(p.file_at[1][1]) + "\t" + str(s.streams[1].data.size()) +
                    "\t0xffff\tEnglish(US)/6.wem\t-\n";
                if (four)
                    lines += "external\t1311768467463790320\tsfx\t" +
                             str(p.file_at[2][0]) + "\t" +
                             str(s.externals[0].data.size()) +
                             "\t0x0002\tsfx/1311768467463790320.wem\t-\n";
                EXPECT_EQ(list.out, lines);
            }
}

// Language names from the file are made safe folder names; whatever they
// hold, nothing is written outside OUT_DIR.
TEST(UnpackPackage, LanguageNamesMadeSafe) {
    // Slashes, backslashes, colons and control characters each become "_", while dots stay, so
    // "../../escape" turns into the single folder ".._.._escape". A name that is empty or made of
    // dots and spaces alone is replaced by "language-" and its id, here 1. Replacement goes by
    // stored unit: the two bytes of one accented letter give two underscores, and three UTF-16
    // characters give three.
    struct named {
        bytes stored;
        std::string folder;
    } names[] = {
        {byte_name("../../escape"), ".._.._escape"},
        {byte_name(".."), "language-1"},
        {byte_name("."), "language-1"},
        {byte_name(""), "language-1"},
        {utf16_name(u""), "language-1"},
        {byte_name(". ."), "language-1"},
        {byte_name(".. "), "language-1"},
        {byte_name("C:\\Windows\\x"), "C__Windows_x"},
        {byte_name("/etc"), "_etc"},
        {byte_name("a\tb\nc\x01\x7f"), "a_b_c__"},
        {byte_name("Fran\xc3\xa7" "ais"), "Fran__ais"},
        {utf16_name(u"JP 日本語"), "JP ___"},
        {utf16_name(u"English(UK)-v2_x.1"), "English(UK)-v2_x.1"},
    };
    for (const named &n : names) {
        SCOPED_TRACE(n.folder);
        package_contents s;
        // The id is 1 to match the "language-1" expected above, and the stream below must use the
        // same one to find its folder.
        s.languages = {{1, n.stored}};
        const bytes wem = small_wem(LE, 2, 36, 1);
        s.streams = {{3, 1, wem}};
        const bytes input = package_bytes(package(s));
        const unpacked u = unpack(input);
        expect_success(u.run);
        // The whole test folder: the input, and the tree under out only.
        tree want = {{"input.pck", input}, {"out/" + n.folder + "/3.wem", wem}};
        EXPECT_EQ(tree_of(u.dir), want);
        const run_result list = run_unpack({"-l", u.input});
        EXPECT_EQ(list.out, "stream\t3\t" + n.folder + "\t" +
                                str(input.size() - wem.size()) + "\t" +
                                str(wem.size()) + "\t0x0002\t" + n.folder +
                                "/3.wem\t-\n");
    }
}

TEST(UnpackPackage, DuplicatesWrittenOnce) {
    package_contents s = base_contents(LE, true);
    // Stream 5 twice more: once in the other table, once as a copy of its
    // bytes; and the whole bank twice (its media too).
    s.externals.push_back({5, 0, s.streams[0].data});
    s.streams.push_back({5, 0, s.streams[0].data});
    s.banks.push_back(s.banks[0]);
    const unpacked u = unpack(package_bytes(package(s)));
    expect_success(u.run);
    EXPECT_EQ(u.files.size(), 6u); // as without the copies
    EXPECT_EQ(u.files.at("sfx/5.wem"), s.streams[0].data);
    const run_result list = run_unpack({"-l", u.input});
    // The six lines are one bank, its two media, two streams and one external. The copies must
    // vanish from the listing just as they do from the tree.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 6);
}

// Names that only letter case tells apart are one file on Windows and
// macOS: other bytes under them are a fault everywhere.
TEST(UnpackPackage, PathsThatDifferInLetterCaseOnly) {
    package_contents s;
    s.languages = {{0, byte_name("SFX")}, {1, byte_name("sfx")}};
    // The paths are SFX/5.wem and sfx/5.wem, with different bytes. The fault is expected on
    // systems that could hold both, too, and the message uses the spelling of the first entry.
    s.streams = {{5, 0, small_wem(LE, 2, 36, 1)}, {5, 1, small_wem(LE, 2, 36, 2)}};
    const unpacked u = unpack(package_bytes(package(s)));
    expect_fault(u.run, "members.cpp", "finish_index",
                 "stream table entry 0 (id 5) and stream table entry 1 (id 5) "
                 "both give SFX/5.wem, with different bytes");
    EXPECT_FALSE(fs::exists(native_path(u.out)));
}

// Packages that break a rule: the line that names it and the entry, and
// nothing written.
TEST(UnpackPackage, HostileIndexes) {
    const package_contents contents = base_contents(LE, true);
    const package_layout p = package(contents);
    const bytes good = package_bytes(p);
    const std::string size = str(good.size());
    const std::string end = str(p.tables_end);
    // Takes pairs of position and value, because one case needs two fields changed together:
    // giving stream 1 the path of stream 0 takes both a new id and a new language.
    auto patched = [&](std::initializer_list<std::pair<uint64_t, uint32_t>> at) {
        bytes b = good;
        for (auto [where, value] : at) put_32_at(b, where, value, LE);
        return b;
    };
    // Tables count 0 for banks, 1 for streams and 2 for externals. Of the fields in an entry, the
    // cases use 0 for the id, 2 for the size in bytes, 3 for the start in blocks and 4 for the
    // language id.
    auto field = [&](int table, uint32_t e, int f) {
        return entry_field(p, table, e, f);
    };
    // Has to equal the block size of the base package. A start of 1 then means byte 16, which is
    // what the "inside the tables" case expects.
    const uint32_t block = 16;
    const auto start_block = [&](int table, uint32_t e) {
        return uint32_t(p.file_at[table][e] / block);
    };
    // For faults that a patched number cannot make, such as a missing NUL or a third language
    // entry: the package is laid out anew around the bad content.
    auto built = [](const package_contents &s) { return package_bytes(package(s)); };
    package_contents no_nul;
    // The map holds a 4-byte count, two entries of 8 bytes and "sfx" with its NUL in UTF-16, 8
    // bytes more, so the second name starts at 4 + 16 + 8 = 28. Its four letters end right at byte
    // 32, the end of the map, with no room for a NUL.
    no_nul.languages = {{0, utf16_name(u"sfx")}, {1, text("abcd")}};
    package_contents two_names = contents;
    two_names.languages.push_back({0, byte_name("music")});
    package_contents short_externals = contents;
    short_externals.externals_entry = 20;
    // The language map ends where the first table begins. Used as a name's offset, its size is the
    // first value that lies outside the map.
    const uint32_t map_size = uint32_t(p.tables_at[0] - p.map_at);
    const uint32_t stream_0 = uint32_t(p.file_at[1][0]);
    const uint32_t stream_size = uint32_t(contents.streams[0].data.size());

    // Several values are picked so that 32-bit arithmetic would accept them. 0x20000000 languages
    // of 8 bytes plus 4 wrap to just 4. 0x40000002 streams of 20 bytes plus 4 wrap to 44, the
    // table's true size. A start of 0x10000000 blocks of 16 bytes adds exactly 4 GiB and wraps
    // back to the stream's real place. The messages must show the unwrapped 64-bit numbers.
    struct hostile {
        const char *what;
        bytes input;
        // The function expected to report the fault; the source file to expect is derived from it
        // in the loop below.
        const char *func;
        std::string message;
    } cases[] = {
        {"too short", slice(good, 0, 20), "read_package",
         "header: the package is 20 bytes, too short for its header (24)"},
        {"version", patched({{8, 2}}), "read_package",
         "header: version 0x00000002 is not 1 in either byte order"},
        {"header past the end", patched({{4, uint32_t(good.size())}}),
         "read_package",
         "header: header size " + size + " ends the tables at byte " +
             str(good.size() + 8) + ", past the end of the package (" + size +
             " bytes)"},
        {"header sizes that add up to neither",
         patched({{4, uint32_t(p.tables_end - 8 - 4)}}), "read_package",
         "header: header size " + str(p.tables_end - 12) +
             " fits neither three tables (16 + " +
             str(p.tables_at[2] - p.map_at) + " bytes) nor four (20 + " +
             str(p.tables_end - p.map_at) + " bytes)"},
        {"language count that overflows", patched({{p.map_at, 0x20000000}}),
         "read_languages",
         "language map: 536870912 entries of 8 bytes need 4294967300 bytes, "
         "the map has " + str(map_size)},
        {"name outside the map", patched({{p.map_at + 4, map_size}}),
         "read_languages",
         "language map entry 0 (language id 0): its name at byte " +
             str(map_size) + " lies outside the map (" + str(map_size) +
             " bytes)"},
        {"name without its NUL", built(no_nul), "read_languages",
         "language map entry 1 (language id 1): its name at byte 28 has no "
         "NUL inside the map (32 bytes)"},
        {"one language id, two names", built(two_names), "read_languages",
         "language map entry 2: language id 0 has two names, 'sfx' and "
         "'music'"},
        {"entries that do not fill the table",
         patched({{p.tables_at[0], 2}}), "read_table",
         "bank table: 24 bytes are not 4 + 2 entries of 20 or 24 bytes"},
        {"a count that wraps in 32 bits", patched({{p.tables_at[1], 0x40000002}}),
         "read_table",
         "stream table: 44 bytes are not 4 + 1073741826 entries of 20 or 24 "
         "bytes"},
        {"no entries but bytes", patched({{p.tables_at[0], 0}}), "read_table",
         "bank table: 24 bytes for 0 entries (4 expected)"},
        {"externals of 20 bytes", built(short_externals), "read_table",
         "externals table: entries of 20 bytes, 24 expected (externals have "
         "64-bit ids)"},
        {"unknown language id", patched({{field(1, 0, 4), 9}}), "read_table",
         "stream table entry 0 (id 5): language id 9 is not in the language "
         "map"},
        {"inside the tables", patched({{field(1, 0, 3), 1}}), "read_table",
         "stream table entry 0 (id 5): starts at byte 16, inside the header "
         "and tables (which end at byte " + end + ")"},
        {"past the end", patched({{field(1, 1, 2), 100000}}), "read_table",
         "stream table entry 1 (id 6): bytes " + str(p.file_at[1][1]) +
             " to " + str(p.file_at[1][1] + 100000) +
             " lie past the end of the package (" + size + " bytes)"},
        {"a start that wraps in 32 bits", patched({{field(1, 0, 3), 0x10000000 + start_block(1, 0)}}),
         "read_table",
         "stream table entry 0 (id 5): bytes " +
             str(0x100000000ull + stream_0) + " to " +
             str(0x100000000ull + stream_0 + stream_size) +
             " lie past the end of the package (" + size + " bytes)"},
        {"a size that wraps in 32 bits", patched({{field(1, 0, 2), 0xFFFFFFFF}}),
         "read_table",
         "stream table entry 0 (id 5): bytes " + str(stream_0) + " to " +
             str(stream_0 + 0xFFFFFFFFull) +
             " lie past the end of the package (" + size + " bytes)"},
        {"overlap", patched({{field(1, 1, 3), start_block(1, 0) + 1}}),
         "check_overlaps",
         "stream table entry 1 (id 6): bytes " + str(stream_0 + 16) + " to " +
             str(stream_0 + 16 + contents.streams[1].data.size()) +
             " overlap stream table entry 0 (id 5) (bytes " + str(stream_0) +
             " to " + str(stream_0 + stream_size) + ")"},
        {"a bank that is no bank", patched({{p.file_at[0][0], 0x58585858}}),
         "check_head", "bank table entry 0 (id 100): doesn't start with BKHD"},
        {"a stream that is no .wem", patched({{p.file_at[1][0], 0x58585858}}),
         "check_head",
         "stream table entry 0 (id 5): doesn't start with RIFF or RIFX"},
        {"a stream too short", patched({{field(1, 0, 2), 3}}), "check_head",
         "stream table entry 0 (id 5): 3 bytes, too short to start with RIFF "
         "or RIFX"},
        {"same path, other bytes", patched({{field(1, 1, 0), 5}, {field(1, 1, 4), 0}}),
         "finish_index",
         "stream table entry 0 (id 5) and stream table entry 1 (id 5) both "
         "give sfx/5.wem, with different bytes"},
    };
    for (const hostile &c : cases) {
        SCOPED_TRACE(c.what);
        const unpacked u = unpack(c.input);
        const std::string func = c.func;
        // Overlaps and clashing paths concern the members as a whole and are reported from
        // members.cpp. A case with a function from yet another file needs this choice extended.
        const std::string file = func == "check_overlaps" || func == "finish_index"
                                     ? "members.cpp"
                                     : "package.cpp";
        expect_fault(u.run, file, func, c.message);
        EXPECT_EQ(tree_of(u.dir), (tree{{"input.pck", c.input}}));
        expect_fault(run_unpack({"-l", u.input}), file, func, c.message);
    }
}

// A bank in a package is checked as a bank on its own is, its lines
// naming the package's entry.
TEST(UnpackPackage, BrokenBankInside) {
    const package_contents contents = base_contents(BE, false);
    const package_layout p = package(contents);
    bytes input = package_bytes(p);
    // Built again for its inner offsets, with the arguments that base_contents uses for bank 100.
    // If the two differ, the patch below lands on the wrong bytes.
    const bank_layout inner = bank(BE, 100, {{7, small_wem(BE, 2, 72, 4)},
                                             {8, small_wem(BE, 0x3041, 40, 5)}});
    // Media 8 past the end of DATA.
    put_32_at(input, p.file_at[0][0] + inner.didx_at + 12 + 4, 1000, BE);
    const unpacked u = unpack(input);
    const uint64_t data_size = inner.data.size() - inner.data_at;
    // The package's entry comes in front, and the rest is the line a bank on its own would give.
    // The byte numbers therefore count inside the DATA payload, not from the start of the package.
    expect_fault(u.run, "bank.cpp", "read_bank",
                 "bank table entry 0 (id 100): DIDX entry 1 (media 8): bytes "
                 "1000 to " +
                     str(1000 + small_wem(BE, 0x3041, 40, 5).size()) +
                     " lie past the end of the DATA payload (" +
                     str(data_size) + " bytes; bank version 134)");
    EXPECT_FALSE(fs::exists(native_path(u.out)));
}

// Offsets past 4 GiB: the files of a sparse package beyond it.
TEST(UnpackPackage, PastFourGibibytes) {
    package_contents s = base_contents(LE, true);
    s.block_size = 2048;
    // Files start at 5 GiB + 2048. In blocks of 2048 that is 2621441, which fits a 32-bit field,
    // while the byte offset 5368711168 does not. A reader that multiplied in 32 bits would look at
    // 1 GiB + 2048 instead.
    s.files_at = (uint64_t{5} << 30) + 2048;
    const package_layout p = package(s);
    const std::string dir = temp_dir();
    // Written straight from the layout, as package_bytes would have to hold more than 5 GiB in
    // memory.
    write_package(dir + "/big.pck", p);
    const run_result r = run_unpack({dir + "/big.pck", dir + "/out"});
    expect_success(r);
    const tree t = tree_of(dir + "/out");
    // An ASSERT, since at() below throws for a path that is missing.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t.at("English(US)/100.bnk"), s.banks[0].data);
    EXPECT_EQ(t.at("sfx/5.wem"), s.streams[0].data);
    EXPECT_EQ(t.at("sfx/1311768467463790320.wem"), s.externals[0].data);
    const run_result list = run_unpack({"-l", dir + "/big.pck"});
    // The listing must carry the full offset as well, so a cut-off number there is caught even
    // when the files came out right.
    EXPECT_NE(list.out.find("stream\t5\tsfx\t" + str(p.file_at[1][0]) + "\t"),
              std::string::npos)
        << list.out;
}

// --- Writing --------------------------------------------------------------

// A folder that does not exist yet is made, parents too; the members land
// as whole files, and no .partial is left.
TEST(UnpackTree, NewFoldersAndWholeFiles) {
    const bytes input = package_bytes(package(base_contents(LE, true)));
    const std::string dir = temp_dir();
    write_file(dir + "/in.pck", input);
    // A .partial from an earlier run that failed is replaced.
    fs::create_directories(native_path(dir + "/a/b/c/sfx"));
    write_file(dir + "/a/b/c/sfx/5.wem.partial", {1, 2, 3});
    expect_success(run_unpack({dir + "/in.pck", dir + "/a/b/c"}));
    const tree t = tree_of(dir + "/a/b/c");
    // Six members and nothing else: the planted .partial would be a seventh file had it been left
    // beside the finished 5.wem.
    EXPECT_EQ(t.size(), 6u);
    for (const auto &[path, data] : t)
        EXPECT_EQ(path.find(".partial"), std::string::npos) << path;
}

// Opening an output for writing would empty the input while it is still being read, so
// check_outputs has to refuse before any file is opened.
TEST(UnpackTree, OutputThatIsTheInputItself) {
    const package_contents s = base_contents(LE, true);
    const bytes input = package_bytes(package(s));
    const std::string dir = temp_dir();
    fs::create_directories(native_path(dir + "/out/sfx"));
    // The input where a member would go, and where its .partial would.
    for (const std::string name : {"5.wem", "5.wem.partial"}) {
        const std::string at = dir + "/out/sfx/" + name;
        write_file(at, input);
        // The message names the member's final path, 5.wem, even when it is the .partial name that
        // meets the input.
        expect_fault(run_unpack({at, dir + "/out"}), "tree.cpp", "check_outputs",
                     "input and output are the same file: " + dir + "/out" +
                         std::string(1, path_separator) + "sfx" +
                         std::string(1, path_separator) + "5.wem");
        // The input must keep its bytes, and no other member may have been written before the
        // refusal.
        EXPECT_EQ(tree_of(dir), (tree{{"out/sfx/" + name, input}}));
        // Makes room for the next round, whose expected tree holds a single file.
        fs::remove(native_path(at));
    }
}

// A folder that cannot be made is named, with the system's own error: a
// file in the way of OUT_DIR or of a folder inside it, and a folder the user
// may not write in (as root, one that a run without root's powers over
// permission bits may not write in).
TEST(UnpackTree, FolderThatCannotBeMade) {
    const bytes input = package_bytes(package(base_contents(LE, true)));
    const std::string dir = temp_dir(), sep(1, path_separator);
    write_file(dir + "/in.pck", input);
    write_file(dir + "/file", {});
    fs::create_directories(native_path(dir + "/out2"));
    // An ordinary file under the name of a language folder: OUT_DIR itself is fine here, and the
    // failure comes one level down.
    write_file(dir + "/out2/English(US)", {});
    fs::permissions(native_path(dir + "/out2"), fs::perms::all);
    // The folder named in the message can differ from the OUT_DIR given. For "file/out" the
    // obstacle is "file", the parent, and for out2 it is a folder inside.
    struct folder_case {
        std::string out, folder;
        int error;
        bool locked = false; // run so that the locked folder binds it
    };
    std::vector<folder_case> cases = {
        {dir + "/file", dir + "/file", ENOTDIR},
        {dir + "/file/out", dir + "/file", ENOTDIR},
        {dir + "/out2", dir + "/out2" + sep + "English(US)", ENOTDIR},
    };
#ifndef _WIN32
    // The second value tells whether the lock really binds a run here. If not, the case would
    // succeed and fail the test, so it is left out and the output says so.
    const auto [locked, holds] = make_locked_folder(dir);
    if (holds)
        cases.push_back({locked + "/out", locked + "/out", EACCES, true});
    else
        printf("the folder that cannot be written in is left out: root's "
               "powers over permission bits cannot be dropped here\n");
#endif
    for (folder_case &c : cases) {
        SCOPED_TRACE(c.out);
        // Printed in the system's form.
        std::replace(c.folder.begin(), c.folder.end(), '/', path_separator);
        // Both modes must report the same line from make_folders, so --wav is tried on the same
        // folders. A failed mkdir is a system error, hence expect_fatal and its missing space.
        expect_fatal(run_unpack({dir + "/in.pck", c.out}, c.locked), "output.cpp",
                     "make_folders",
                     "mkdir: " + c.folder + ": " + strerror(c.error));
        expect_fatal(run_unpack({"--wav", dir + "/in.pck", c.out}, c.locked),
                     "output.cpp", "make_folders",
                     "mkdir: " + c.folder + ": " + strerror(c.error));
    }
}

#ifndef _WIN32
// A write that fails half-way (the file-size limit stands for a full
// disk): the members before it stay whole, the one it stopped in is left
// as .partial, and nothing comes after it.
TEST(UnpackTree, WriteThatFailsHalfWay) {
    package_contents s;
    s.languages = {{0, byte_name("sfx")}};
    // The order matters: a small member that fits under the limit, a large one that cannot, and a
    // small one that would fit but must never be started.
    s.streams = {{1, 0, small_wem(LE, 2, 36 * 100, 1)},
                 {2, 0, small_wem(LE, 2, 36 * 10000, 2)},
                 {3, 0, small_wem(LE, 2, 36 * 100, 3)}};
    const bytes input = package_bytes(package(s));
    const std::string dir = temp_dir();
    write_file(dir + "/in.pck", input);
    run_setup limit;
    // Past the first member, and short of the second, which is larger than
    // the output's buffer: its writes fail inside the copy.
    limit.file_size_limit = 20000;
    // Going past a file-size limit on POSIX raises SIGXFSZ, which ends a process by default. The
    // expected status 1 and EFBIG line come about only if the run has that signal ignored.
    const run_result r =
        run_unpack_with({dir + "/in.pck", dir + "/out"}, limit);
    expect_fatal(r, "util.cpp", "dump",
                 std::string("fwrite: fwrite: ") + strerror(EFBIG));
    const tree t = tree_of(dir + "/out");
    // Two files, so the third member left no trace, neither finished nor as .partial.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at("sfx/1.wem"), s.streams[0].data);
    const bytes &partial = t.at("sfx/2.wem.partial");
    // The file fills up to the limit exactly, and what it holds is an unbroken start of the second
    // member, with nothing lost before the failing write.
    EXPECT_EQ(partial.size(), 20000u);
    EXPECT_EQ(partial, slice(s.streams[1].data, 0, partial.size()));
}
#endif

} // namespace

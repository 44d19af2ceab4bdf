// Readable names, end to end: the built unpacker on packages and banks made
// here, with info files (XML and JSON, in the shapes of several schema
// versions, whole and a bank's own) and word lists. Checked: the named
// listing and tree, the rules that make hostile names safe, the choice
// among several names of one id, named paths that collide, and files that
// are broken, hostile, deep or huge, each with its one line and nothing
// written, in memory that does not grow with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixture.hpp"
#include "fixture/names.hpp"

namespace fs = std::filesystem;

namespace {

void write_text(const std::string &path, const std::string &text) {
    write_file(path, bytes(text.begin(), text.end()));
}

std::string str(uint64_t v) { return std::to_string(v); }

// A listing's lines, each split at its tabs.
std::vector<std::vector<std::string>> lines_of(const std::string &listing) {
    std::vector<std::vector<std::string>> lines;
    size_t at = 0;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        std::vector<std::string> fields;
        for (size_t f = 0;;) {
            const size_t tab = line.find('\t', f);
            fields.push_back(line.substr(f, tab - f));
            if (tab == std::string::npos) break;
            f = tab + 1;
        }
        lines.push_back(fields);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// What names change in a listing: each member's PATH and NAME, by its
// KIND and ID.
using names_seen = std::map<std::string, std::pair<std::string, std::string>>;

// The named listing against the plain one: the same members and fields
// but PATH and NAME (eight fields a line); what changed, by member.
names_seen named_fields(const std::string &plain, const std::string &named) {
    const auto a = lines_of(plain), b = lines_of(named);
    EXPECT_EQ(a.size(), b.size());
    names_seen seen;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        EXPECT_EQ(a[i].size(), 8u);
        EXPECT_EQ(b[i].size(), 8u);
        if (a[i].size() != 8 || b[i].size() != 8) continue;
        for (size_t f = 0; f < 6; ++f) EXPECT_EQ(a[i][f], b[i][f]);
        EXPECT_EQ(a[i][7], "-");
        seen[b[i][0] + " " + b[i][1]] = {b[i][6], b[i][7]};
    }
    return seen;
}

// The plain tree with each file at its named path (the listings' PATHs).
tree renamed(const tree &plain, const std::string &plain_listing,
             const std::string &named_listing) {
    const auto a = lines_of(plain_listing), b = lines_of(named_listing);
    tree t;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (plain.count(a[i][6])) t[b[i][6]] = plain.at(a[i][6]);
    return t;
}

void expect_success(const run_result &r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Status 1, nothing on stdout, and the one line "file:LINE:func: message".
void expect_fault(const run_result &r, const std::string &file,
                  const std::string &func, const std::string &message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_diagnostic(r.err, file, func, " " + message))
        << "stderr: " << r.err;
}

// The shapes of XML info files that most tests use.
const info_shape lists_shape = info_shape::xml_lists;
const info_shape nested_shape = info_shape::xml_nested;

// The package most tests name: a bank of two media in English(US), a bank
// of none (Init, whose id is its name's hash), streamed files in both
// languages, one with no record, and an external.
const uint32_t init_id = 1355168291;
const uint64_t external_id = 0x1122334455667788ull;

package_contents base_package() {
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}, {1, byte_name("English(US)")}};
    c.banks = {{300, 1,
                bank(LE, 300, {{11, small_wem(LE, 2, 72, 1)},
                               {12, small_wem(LE, 2, 36, 2)}})
                    .data},
               {init_id, 0, bank(LE, init_id, {}).data}};
    c.streams = {{21, 0, small_wem(LE, 2, 36 * 4, 3)},
                 {22, 1, small_wem(LE, 2, 36 * 5, 4)},
                 {23, 0, small_wem(LE, 2, 36, 5)}};
    c.externals = {{external_id, 0, small_wem(LE, 2, 36, 6)}};
    return c;
}

info_contents base_info() {
    info_contents i;
    i.banks = {{{300, "English(US)", "Voices_EN"},
                {{11, "English(US)", "Voice\\Hello there.wav"},
                 {12, "English(US)", "Voice\\Goodbye.wav"}},
                {{22, "English(US)", "Voice\\Long speech.wav"}}}};
    i.streamed_files = {{21, "SFX", "Music\\Theme.wav"},
                        {22, "English(US)", "Voice\\Long speech.wav"},
                        {external_id, "SFX", "External\\Big.wav"}};
    i.loose_media = {{99, "SFX", "Unused.wav"}};
    return i;
}

// What base_info names in base_package.
const names_seen base_names = {
    {"bank 300", {"English(US)/Voices_EN.bnk", "Voices_EN"}},
    {"media 11",
     {"English(US)/Voices_EN/Voice/Hello there.wem", "Voice\\Hello there.wav"}},
    {"media 12", {"English(US)/Voices_EN/Voice/Goodbye.wem", "Voice\\Goodbye.wav"}},
    {"bank 1355168291", {"sfx/1355168291.bnk", "-"}},
    {"stream 21", {"sfx/Music/Theme.wem", "Music\\Theme.wav"}},
    {"stream 22", {"English(US)/Voice/Long speech.wem", "Voice\\Long speech.wav"}},
    {"stream 23", {"sfx/23.wem", "-"}},
    {"external 1234605616436508552", {"sfx/External/Big.wem", "External\\Big.wav"}},
};

struct named_run {
    std::string dir, input, plain_listing;
    run_result list;
    names_seen names;
};

// The package listed plainly, then with the names files given (written
// into the test's folder under their names), and compared.
named_run list_named(const bytes &input,
                     const std::vector<std::pair<std::string, std::string>> &files) {
    named_run n;
    n.dir = temp_dir();
    n.input = n.dir + "/game.pck";
    write_file(n.input, input);
    const run_result plain = run_unpack({"-l", n.input});
    EXPECT_EQ(plain.status, 0) << plain.err;
    n.plain_listing = plain.out;
    std::vector<std::string> args = {"-l"};
    for (const auto &[name, text] : files) {
        write_text(n.dir + "/" + name, text);
        args.push_back("--names");
        args.push_back(n.dir + "/" + name);
    }
    args.push_back(n.input);
    n.list = run_unpack(args);
    if (n.list.status == 0) n.names = named_fields(plain.out, n.list.out);
    return n;
}

// --- Where names come from ------------------------------------------------

TEST(Names, EveryShapeOfInfoFile) {
    const bytes input = package_bytes(package(base_package()));
    const info_contents info = base_info();
    // A bank's own info file holds its records; the streamed files of no
    // bank then come from the whole file.
    info_contents streamed_only = info;
    streamed_only.banks.clear();
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        {"xml lists", {{"SoundbanksInfo.xml", info_file(info, lists_shape)}}},
        {"xml nested", {{"info.txt", info_file(info, nested_shape)}}},
        {"json media", {{"SoundbanksInfo.json", info_file(info, info_shape::json_media)}}},
        {"json lists", {{"names", info_file(info, info_shape::json_lists)}}},
        {"a bank's own, xml and json",
         {{"Voices_EN.xml", bank_info_file(info.banks[0], lists_shape)},
          {"SoundbanksInfo.json", info_file(streamed_only, info_shape::json_media)}}},
        {"a bank's own, json, and with a BOM and space first",
         {{"Voices_EN.json", bank_info_file(info.banks[0], info_shape::json_lists)},
          {"SoundbanksInfo.xml",
           "\xEF\xBB\xBF \r\n\t" + info_file(streamed_only, nested_shape)}}},
        {"the same records twice",
         {{"a.xml", info_file(info, lists_shape)},
          {"b.json", info_file(info, info_shape::json_lists)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const named_run n = list_named(input, c.files);
        expect_success(n.list);
        EXPECT_EQ(n.names, base_names);
    }
    // A field's text is its own: elements inside it, records too, are read
    // past (their fields are not collected while it is).
    const named_run inside = list_named(
        input, {{"odd.xml", "<a><File Id=\"21\"><ShortName>Out<File Id=\"23\">"
                            "<ShortName>In.wav</ShortName><File Id=\"22\"/>"
                            "</File>side.wav</ShortName></File></a>"}});
    expect_success(inside.list);
    EXPECT_EQ(inside.names.at("stream 21").first, "sfx/Outside.wem");
    EXPECT_EQ(inside.names.at("stream 23").first, "sfx/23.wem");
    // A field's text as XML reads it: references, CDATA and line ends
    // (CR LF as LF) taken, comments not; a declaration of US-ASCII is
    // UTF-8's.
    const named_run text = list_named(
        input, {{"text.xml", "<?xml version='1.0' encoding='us-ascii'?>\n"
                             "<a><File Id='21'><ShortName>A&amp;B<!-- x -->"
                             "<![CDATA[C&amp;]]>&#x44;&#233;\r\nE</ShortName>"
                             "</File></a>"}});
    expect_success(text.list);
    EXPECT_EQ(text.names.at("stream 21"),
              (std::pair<std::string, std::string>("sfx/A&BC&amp;D\xC3\xA9_E.wem",
                                                   "A&BC&amp;D\xC3\xA9 E")));

    // Unpacked: the plain tree, each file at its named path.
    const named_run n = list_named(input, {{"info.json", info_file(info, info_shape::json_media)}});
    const run_result plain_run = run_unpack({n.input, n.dir + "/plain"});
    expect_success(plain_run);
    const run_result named_run =
        run_unpack({"--names", n.dir + "/info.json", n.input, n.dir + "/named"});
    expect_success(named_run);
    EXPECT_EQ(named_run.out, "");
    const tree named = tree_of(n.dir + "/named");
    EXPECT_EQ(named, renamed(tree_of(n.dir + "/plain"), n.plain_listing, n.list.out));
    EXPECT_EQ(named.size(), 8u);
    EXPECT_TRUE(named.count("English(US)/Voices_EN/Voice/Hello there.wem"));
}

TEST(Names, WordListsNameBanksByHash) {
    ASSERT_EQ(fnv1_lower("Init"), init_id);
    package_contents c = base_package();
    const uint32_t music = fnv1_lower("Music_Main");
    c.banks.push_back({music, 1, bank(LE, music, {{51, small_wem(LE, 2, 36, 9)}}).data});
    const bytes input = package_bytes(package(c));
    // A BOM, CR LF, comments, blank lines, spaces around names, names that
    // name nothing here, and names of media ids, which a word list never
    // names.
    const std::string words =
        "\xEF\xBB\xBF# bank names\r\n\r\n  Init  \r\n\tmusic_main\r\nVoices\n"
        "#Music_Main_Old\n21\n   \n11";
    named_run n = list_named(input, {{"banks.txt", words}});
    expect_success(n.list);
    EXPECT_EQ(n.names.at("bank 1355168291"), (std::pair<std::string, std::string>(
                                                 "sfx/Init.bnk", "Init")));
    EXPECT_EQ(n.names.at("bank " + str(music)),
              (std::pair<std::string, std::string>("English(US)/music_main.bnk",
                                                   "music_main")));
    EXPECT_EQ(n.names.at("media 51").first, "English(US)/music_main/51.wem");
    EXPECT_EQ(n.names.at("stream 21").first, "sfx/21.wem");
    EXPECT_EQ(n.names.at("media 11").first, "English(US)/300/11.wem");

    // The info files' name of a bank comes before a word list's; names that
    // differ in letter case alone are one, spelt as the least of them.
    info_contents info;
    info.banks = {{{init_id, "SFX", "Init_From_Info"}, {}, {}}};
    n = list_named(input, {{"banks.txt", "init\nINIT\nInit\nMusic_Main\n"},
                           {"SoundbanksInfo.xml", info_file(info, lists_shape)}});
    expect_success(n.list);
    EXPECT_EQ(n.names.at("bank 1355168291").first, "sfx/Init_From_Info.bnk");
    EXPECT_EQ(n.names.at("bank " + str(music)).first, "English(US)/Music_Main.bnk");

    // Two names of one hash: neither is taken, and a warning says so. A
    // pair is found here by trying names until two hash alike.
    std::unordered_map<uint32_t, std::string> seen;
    std::string first, second;
    for (uint32_t k = 0; second.empty(); ++k) {
        const std::string name = "bank_" + str(k);
        const auto [at, fresh] = seen.emplace(fnv1_lower(name), name);
        if (!fresh) first = at->second, second = name;
    }
    const uint32_t shared = fnv1_lower(first);
    package_contents two = base_package();
    two.banks.push_back({shared, 0, bank(LE, shared, {}).data});
    n = list_named(package_bytes(package(two)),
                   {{"a.txt", second + "\n"}, {"b.txt", "Init\n" + first + "\n"}});
    EXPECT_EQ(n.list.status, 0);
    EXPECT_EQ(n.list.err, "warning: bank table entry 2 (id " + str(shared) +
                              "): the word lists give it 2 names ('" +
                              std::min(first, second) + "' and '" +
                              std::max(first, second) +
                              "'), neither taken; it keeps its id\n");
    EXPECT_EQ(n.names.at("bank " + str(shared)).first, "sfx/" + str(shared) + ".bnk");
    EXPECT_EQ(n.names.at("bank 1355168291").first, "sfx/Init.bnk");
}

// --- Names made safe ------------------------------------------------------

TEST(Names, HostileNamesMadeSafe) {
    const std::string long_latin(10000, 'x');
    std::string long_japanese;
    for (int i = 0; i < 4000; ++i) long_japanese += "\xE6\x97\xA5"; // 日
    const struct {
        std::string short_name, path; // path under sfx/, without ".wem"
    } cases[] = {
        {"..", "_"},
        {".", "_"},
        {".wav", "_"},
        {"..\\..\\..\\escape.wav", "_/_/_/escape"},
        {"\\", "_"},
        {"a/b\\c.wav", "a_b/c"},
        {"C:\\Windows\\System32\\x.wav", "C_/Windows/System32/x"},
        {"\\\\server\\share\\\\x.wav", "server/share/x"},
        {"/etc/passwd", "_etc_passwd"},
        {"CON", "CON_"},
        {"con.txt.wav", "con_.txt"},
        {"Lpt9.wav", "Lpt9_"},
        {"nul .x.wav", "nul_ .x"},
        {"AUX\\prn\\file.wav", "AUX_/prn_/file"},
        {"COM10.wav", "COM10"},
        {"com\xC2\xB9.wav", "com\xC2\xB9_"},
        {"CONSOLE.wav", "CONSOLE"},
        {"<>:\"|?*.wav", "_______"},
        {"tab\there\nnewline\r.wav", "tab_here_newline_"},
        {"bell\x07\x1f\x7f" "c1\xC2\x85.wav", "bell___c1_"},
        {"trailing. . .wav", "trailing"},
        {"folder. \\x.wav", "folder/x"},
        {" leading space.wav", " leading space"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\\\xE5\x8A\xB9\xE6\x9E\x9C\xE9\x9F\xB3.wav",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE5\x8A\xB9\xE6\x9E\x9C\xE9\x9F\xB3"},
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4.wav", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
        {"\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9.wav",
         "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},
        {long_latin + ".wav", std::string(196, 'x')},
        {long_japanese + ".wav", long_japanese.substr(0, 195)},
        {long_latin + "\\y.wav", std::string(200, 'x') + "/y"},
        {std::string(195, 'q') + " tail.wav", std::string(195, 'q')},
    };
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    info_contents info;
    uint64_t id = 1000;
    for (const auto &k : cases) {
        c.streams.push_back({id, 0, small_wem(LE, 2, 36, uint32_t(id))});
        info.streamed_files.push_back({id, "SFX", k.short_name});
        ++id;
    }
    const bytes input = package_bytes(package(c));
    // JSON carries every character; XML all but the controls (as
    // references: tab, newline and carriage return only).
    const named_run n =
        list_named(input, {{"SoundbanksInfo.json", info_file(info, info_shape::json_media)}});
    expect_success(n.list);
    // Names that are made the same take their ids.
    std::map<std::string, int> uses;
    for (const auto &k : cases) ++uses[k.path];
    id = 1000;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        ASSERT_TRUE(n.names.count("stream " + str(id)));
        const auto &[path, name] = n.names.at("stream " + str(id));
        EXPECT_EQ(path, "sfx/" + k.path +
                            (uses[k.path] > 1 ? " (" + str(id) + ")" : "") +
                            ".wem");
        std::string shown = k.short_name;
        for (char &ch : shown)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
        EXPECT_EQ(name, shown);
        ++id;
    }

    // Written where the listing says, and nowhere else: the test's folder
    // holds the input, the names and OUT_DIR's tree alone.
    const std::string out = n.dir + "/out";
    const run_result r =
        run_unpack({"--names", n.dir + "/SoundbanksInfo.json", n.input, out});
    expect_success(r);
    const tree written = tree_of(out);
    EXPECT_EQ(written.size(), std::size(cases));
    for (const auto &[member, named] : n.names)
        EXPECT_TRUE(written.count(named.first)) << named.first;
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(native_path(n.dir)))
        files += e.is_regular_file();
    EXPECT_EQ(files, std::size(cases) + 2);
}

// --- The choice among several names ---------------------------------------

TEST(Names, OneIdWithSeveralNames) {
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")},
                   {1, byte_name("English(US)")},
                   {2, utf16_name(u"Japanese")}};
    c.streams = {{21, 0, small_wem(LE, 2, 36, 1)},
                 {22, 1, small_wem(LE, 2, 36, 2)},
                 {23, 0, small_wem(LE, 2, 36, 3)},
                 {24, 2, small_wem(LE, 2, 36, 4)},
                 {25, 2, small_wem(LE, 2, 36, 5)}};
    std::vector<info_record> records = {
        // One name in each language: the member's language chooses.
        {21, "SFX", "Hit.wav"}, {21, "English(US)", "Hit_en.wav"},
        {22, "Japanese", "Line_ja.wav"}, {22, "English(US)", "Line_en.wav"},
        // Two names in its language: the id stays, with a warning.
        {23, "SFX", "A.wav"}, {23, "SFX", "B.wav"},
        // None in its language and two elsewhere: likewise.
        {24, "SFX", "C.wav"}, {24, "English(US)", "D.wav"},
        // One name in several languages is one name.
        {25, "SFX", "Same.wav"}, {25, "English(US)", "Same.wav"}};
    const std::string warnings =
        "warning: stream table entry 2 (id 23): 2 names in the info files "
        "('A.wav' and 'B.wav'), and not one alone in its language; it keeps "
        "its id\n"
        "warning: stream table entry 3 (id 24): 2 names in the info files "
        "('C.wav' and 'D.wav'), and not one alone in its language; it keeps "
        "its id\n";
    const names_seen want = {
        {"stream 21", {"sfx/Hit.wem", "Hit.wav"}},
        {"stream 22", {"English(US)/Line_en.wem", "Line_en.wav"}},
        {"stream 23", {"sfx/23.wem", "-"}},
        {"stream 24", {"Japanese/24.wem", "-"}},
        {"stream 25", {"Japanese/Same.wem", "Same.wav"}},
    };
    const bytes input = package_bytes(package(c));
    // The records in either order, in one file or two.
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        std::vector<info_record> these = records;
        if (order == 1) std::reverse(these.begin(), these.end());
        info_contents a, b;
        for (size_t i = 0; i < these.size(); ++i)
            (order == 2 && i % 2 ? b : a).streamed_files.push_back(these[i]);
        const named_run n = list_named(
            input, {{"a.xml", info_file(a, lists_shape)},
                    {"b.json", info_file(b, info_shape::json_lists)}});
        EXPECT_EQ(n.list.status, 0);
        EXPECT_EQ(n.list.err, warnings);
        EXPECT_EQ(n.names, want);
    }

    // A bank on its own has no language: only a name that is the one of
    // its id names its medium.
    const bank_layout b = bank(LE, 9, {{21, small_wem(LE, 2, 36, 1)},
                                       {25, small_wem(LE, 2, 36, 2)}});
    info_contents info;
    info.loose_media = records;
    const named_run n = list_named(b.data, {{"i.xml", info_file(info, lists_shape)}});
    EXPECT_EQ(n.list.status, 0);
    EXPECT_EQ(n.list.err,
              "warning: DIDX entry 0 (media 21): 2 names in the info files "
              "('Hit.wav' and 'Hit_en.wav'), and no language to choose by; it "
              "keeps its id\n");
    EXPECT_EQ(n.names, (names_seen{{"media 21", {"21.wem", "-"}},
                                   {"media 25", {"Same.wem", "Same.wav"}}}));
}

// --- Named paths that collide ---------------------------------------------

TEST(Names, CollidingPathsTellTheirIdsApart) {
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    const bytes same = small_wem(LE, 2, 36, 7);
    c.streams = {{31, 0, small_wem(LE, 2, 36, 1)},   // Footstep
                 {32, 0, small_wem(LE, 2, 36, 2)},   // footstep (letter case)
                 {33, 0, same},                      // Same
                 {34, 0, same},                      // Same, same bytes
                 {35, 0, small_wem(LE, 2, 36, 3)},   // Dir.wem\x: a folder
                 {36, 0, small_wem(LE, 2, 36, 4)},   // Dir: that folder's path
                 {37, 0, small_wem(LE, 2, 36, 5)},   // long
                 {38, 0, small_wem(LE, 2, 36, 6)},   // long, other bytes
                 {40, 0, small_wem(LE, 2, 36, 8)}};  // no name: 40.wem
    c.externals = {{41, 0, small_wem(LE, 2, 36, 9)}}; // named 40
    const std::string long_name(300, 'L');
    const std::vector<info_record> records = {
        {31, "SFX", "Footstep.wav"}, {32, "SFX", "footstep.wav"},
        {33, "SFX", "Same.wav"},     {34, "SFX", "Same.wav"},
        {35, "SFX", "Dir.wem\\x.wav"}, {36, "SFX", "Dir.wav"},
        {37, "SFX", long_name + ".wav"}, {38, "SFX", long_name + ".wav"},
        {41, "SFX", "40.wav"}};
    const std::string cut = std::string(200 - 4 - 5, 'L');
    const names_seen want = {
        {"stream 31", {"sfx/Footstep (31).wem", "Footstep.wav"}},
        {"stream 32", {"sfx/footstep (32).wem", "footstep.wav"}},
        {"stream 33", {"sfx/Same.wem", "Same.wav"}},
        {"stream 35", {"sfx/Dir.wem/x.wem", "Dir.wem\\x.wav"}},
        {"stream 36", {"sfx/Dir (36).wem", "Dir.wav"}},
        {"stream 37", {"sfx/" + cut + " (37).wem", long_name + ".wav"}},
        {"stream 38", {"sfx/" + cut + " (38).wem", long_name + ".wav"}},
        {"stream 40", {"sfx/40.wem", "-"}},
        {"external 41", {"sfx/40 (41).wem", "40.wav"}},
    };
    const bytes input = package_bytes(package(c));
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        info_contents info;
        info.streamed_files = records;
        if (reversed)
            std::reverse(info.streamed_files.begin(), info.streamed_files.end());
        const std::string dir = temp_dir();
        write_file(dir + "/game.pck", input);
        write_text(dir + "/names.xml", info_file(info, lists_shape));
        const run_result list =
            run_unpack({"-l", "--names", dir + "/names.xml", dir + "/game.pck"});
        expect_success(list);
        names_seen seen;
        for (const auto &f : lines_of(list.out))
            seen[f[0] + " " + f[1]] = {f[6], f[7]};
        EXPECT_EQ(seen, want); // (stream 34 is a duplicate: listed once)
        const run_result r =
            run_unpack({"--names", dir + "/names.xml", dir + "/game.pck", dir + "/out"});
        expect_success(r);
        const tree t = tree_of(dir + "/out");
        EXPECT_EQ(t.size(), want.size());
        EXPECT_EQ(t.at("sfx/Same.wem"), same);
        EXPECT_EQ(t.at("sfx/40 (41).wem"), c.externals[0].data);
        EXPECT_EQ(t.at("sfx/Footstep (31).wem"), c.streams[0].data);
    }
}

// Folders whose names differ in letter case alone are one folder, spelt as
// the first of them in byte order (VOICE before Voice before voice), in
// the listing and the tree alike, whatever order the records come in; so is
// a bank's folder and a folder of a streamed file's name beside it. A
// folder of one spelling stays as it is.
TEST(Names, FoldersOfOneNameInTwoCasesAreOne) {
    package_contents c;
    c.languages = {{0, utf16_name(u"sfx")}};
    c.streams = {{51, 0, small_wem(LE, 2, 36, 1)},  // Voice\Beep
                 {52, 0, small_wem(LE, 2, 36, 2)},  // voice\BEEP
                 {53, 0, small_wem(LE, 2, 36, 3)},  // VOICE\Deep\a
                 {54, 0, small_wem(LE, 2, 36, 4)},  // voice\deep\b
                 {55, 0, small_wem(LE, 2, 36, 5)},  // music\x: bank Music's
                 {56, 0, small_wem(LE, 2, 36, 6)}}; // Other\y
    c.banks = {{300, 0, bank(LE, 300, {{57, small_wem(LE, 2, 36, 7)}}).data}};
    const std::vector<info_record> records = {
        {51, "SFX", "Voice\\Beep.wav"},    {52, "SFX", "voice\\BEEP.wav"},
        {53, "SFX", "VOICE\\Deep\\a.wav"}, {54, "SFX", "voice\\deep\\b.wav"},
        {55, "SFX", "music\\x.wav"},       {56, "SFX", "Other\\y.wav"}};
    const names_seen want = {
        {"stream 51", {"sfx/VOICE/Beep (51).wem", "Voice\\Beep.wav"}},
        {"stream 52", {"sfx/VOICE/BEEP (52).wem", "voice\\BEEP.wav"}},
        {"stream 53", {"sfx/VOICE/Deep/a.wem", "VOICE\\Deep\\a.wav"}},
        {"stream 54", {"sfx/VOICE/Deep/b.wem", "voice\\deep\\b.wav"}},
        {"stream 55", {"sfx/Music/x.wem", "music\\x.wav"}},
        {"stream 56", {"sfx/Other/y.wem", "Other\\y.wav"}},
        {"bank 300", {"sfx/Music.bnk", "Music"}},
        {"media 57", {"sfx/Music/57.wem", "-"}},
    };
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        info_contents info;
        info.banks = {{{300, "SFX", "Music"}, {}, {}}};
        info.streamed_files = records;
        if (reversed)
            std::reverse(info.streamed_files.begin(), info.streamed_files.end());
        const std::string dir = temp_dir();
        write_file(dir + "/game.pck", package_bytes(package(c)));
        write_text(dir + "/names.xml", info_file(info, lists_shape));
        const run_result list =
            run_unpack({"-l", "--names", dir + "/names.xml", dir + "/game.pck"});
        expect_success(list);
        names_seen seen;
        for (const auto &f : lines_of(list.out))
            seen[f[0] + " " + f[1]] = {f[6], f[7]};
        EXPECT_EQ(seen, want);
        const run_result r =
            run_unpack({"--names", dir + "/names.xml", dir + "/game.pck", dir + "/out"});
        expect_success(r);
        std::set<std::string> paths, wanted;
        for (const auto &[path, data] : tree_of(dir + "/out")) paths.insert(path);
        for (const auto &[member, fields] : want) wanted.insert(fields.first);
        EXPECT_EQ(paths, wanted);
    }
}

// --- Broken and hostile files ---------------------------------------------

std::string repeated(const std::string &s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Names, BrokenFilesAreFaults) {
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
        "]>\n<SoundBanksInfo>&lol3;</SoundBanksInfo>\n";
    const struct {
        std::string text, message; // message: after "FILE:"
    } cases[] = {
        {"<SoundBanksInfo>\n<File Id=\"1\">\n</SoundBanksInfo>\n",
         "3: not well-formed XML: mismatched tag"},
        {"<SoundBanksInfo><File Id=\"1\"><ShortName>caf\xE9</ShortName>",
         "1: not well-formed XML: not well-formed (invalid token)"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a/>",
         "1: declares the encoding 'ISO-8859-1': info files are read as UTF-8 "
         "only"},
        {"<a>\n<File Id=\"12x\"><ShortName>a</ShortName></File></a>",
         "2: the Id '12x' of a medium is not a decimal number of 64 bits"},
        {"<a><File Id=\"\"/></a>",
         "1: the Id '' of a medium is not a decimal number of 64 bits"},
        {"<a><File Id=\"18446744073709551616\"><ShortName>a</ShortName></File></a>",
         "1: the Id '18446744073709551616' of a medium is not a decimal "
         "number of 64 bits"},
        {"<a><SoundBank Id=\"4294967296\"><ShortName>a</ShortName></SoundBank></a>",
         "1: the Id '4294967296' of a bank is not a decimal number of 32 bits"},
        {"<a><SoundBank Id=\" 1\"/></a>",
         "1: the Id ' 1' of a bank is not a decimal number of 32 bits"},
        {laughs, "2: a DOCTYPE: document type declarations are refused (no "
                 "DTD or entity is read)"},
        {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&x;</a>",
         "1: a DOCTYPE: document type declarations are refused (no DTD or "
         "entity is read)"},
        {"<a>&lol;</a>", "1: not well-formed XML: undefined entity"},
        {"<SoundBanksInfo><File", "1: not well-formed XML: unclosed token"},
        {"<a/><b/>", "1: not well-formed XML: junk after document element"},
        {repeated("<a>", 1001), "1: elements nested deeper than 1000"},
        {"<a><!--" + std::string(3 << 20, 'c') + "-->",
         "1: a tag, comment or text run of more than 1048576 bytes"},
        {"<a><File Id=\"1\"><ShortName>" + std::string(1100000, 'n') +
             "</ShortName></File></a>",
         "1: a ShortName of more than 1048576 bytes"},
        // Lines count from the file's first byte, and end with LF, CR LF
        // or CR; a document ends whole; characters, references, comments,
        // attributes and what may follow the root, by XML's rules.
        {"\n\n<a>\n</b>", "4: not well-formed XML: mismatched tag"},
        {"<a>\r\n\r<b>\r</c>", "4: not well-formed XML: mismatched tag"},
        {"<a>\n<b>\n", "3: not well-formed XML: no element found"},
        {"<a>\n<b\nc='1'", "2: not well-formed XML: unclosed token"},
        {"<a>&#0;</a>", "1: not well-formed XML: reference to invalid character number"},
        {"<a x='&lol;'/>", "1: not well-formed XML: undefined entity"},
        {"<a>\x01</a>", "1: not well-formed XML: not well-formed (invalid token)"},
        {"<a>\n\xED\xA0\x80</a>", // a surrogate, in UTF-8
         "2: not well-formed XML: not well-formed (invalid token)"},
        {"<a>\n<!-- a -- b -->\n</a>",
         "2: not well-formed XML: not well-formed (invalid token)"},
        {"<!-- c -->\nx<a/>", "2: not well-formed XML: not well-formed (invalid token)"},
        {"<a/>\n<!-- ok --><?pi ok?>\n<b/>",
         "3: not well-formed XML: junk after document element"},
        {"<a><File Id='1' Id='2'/></a>", "1: not well-formed XML: duplicate attribute"},
        {"<?xml version='1.0' encoding='UTF-16'?><a/>",
         "1: declares the encoding 'UTF-16': info files are read as UTF-8 only"},
        {"{\"a\": [1, 2}\n",
         "1: not well-formed JSON: syntax error while parsing array - "
         "unexpected '}'; expected ']'"},
        {"{\n\"a\": \"\xFF\"}",
         "2: not well-formed JSON: syntax error while parsing value - invalid "
         "string: ill-formed UTF-8 byte"},
        {"{\"SoundBanks\": [{\"Id\": \"-5\", \"ShortName\": \"x\"}]}",
         "1: the Id '-5' of a bank is not a decimal number of 32 bits"},
        {"{\"Media\": [\n{\"Id\": 1.5, \"ShortName\": \"x\"}]}",
         "2: the Id of a medium is neither a string of decimal digits nor a "
         "whole number"},
        {"{\"Media\": [{\"Id\": {}, \"ShortName\": \"x\"}]}",
         "1: the Id of a medium is neither a string of decimal digits nor a "
         "whole number"},
        {"{} {}", "1: not well-formed JSON: syntax error while parsing value - "
                  "unexpected '{'; expected end of input"},
        {"[\"a\",", "1: not well-formed JSON: syntax error while parsing value "
                    "- unexpected end of input; expected '[', '{', or a "
                    "literal"},
        {repeated("[", 1001), "1: arrays and objects nested deeper than 1000"},
        {"[\"" + std::string(3 << 20, 's') + "\"]",
         "1: a value, or a run of space, of more than 1048576 bytes"},
        {"{}" + std::string(2 << 20, ' ') + "junk",
         "1: a value, or a run of space, of more than 1048576 bytes"},
        {"Init\nvalid\n\xFF\xFE\n", "3: not UTF-8 text (a word list is one "
                                    "name a line in UTF-8)"},
        {"\xFF\xFEI\0n\0i\0t\0", "1: not UTF-8 text (a word list is one name "
                                  "a line in UTF-8)"},
        {std::string("Init\nIn\0it\n", 11),
         "2: not UTF-8 text (a word list is one name a line in UTF-8)"},
        {"#\n" + std::string(1100000, 'w'),
         "2: a line of more than 1048576 bytes: not a word list"},
    };
    const bytes input = package_bytes(package(base_package()));
    const std::string dir = temp_dir();
    write_file(dir + "/game.pck", input);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message);
        const std::string names = dir + "/names";
        write_text(names, k.text);
        expect_fault(run_unpack({"-l", "--names", names, dir + "/game.pck"}),
                     "names.cpp", "read_names", names + ":" + k.message);
        // Nothing written: the names are read before the tree.
        const run_result r =
            run_unpack({"--names", names, dir + "/game.pck", dir + "/out"});
        expect_fault(r, "names.cpp", "read_names", names + ":" + k.message);
        EXPECT_FALSE(fs::exists(native_path(dir + "/out")));
    }
    const run_result missing =
        run_unpack({"-l", "--names", dir + "/missing.xml", dir + "/game.pck"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(is_diagnostic(missing.err, "names.cpp", "read_names",
                              "fopen: " + dir + "/missing.xml: " + strerror(ENOENT)))
        << missing.err;
}

// --- Deep and huge files --------------------------------------------------

TEST(Names, DeepAndHugeFilesInBoundedMemory) {
    const std::string dir = temp_dir();
    const std::string input = dir + "/game.pck";
    write_file(input, package_bytes(package(base_package())));
    info_contents small = base_info();

    // 200 MB of info file, streamed out: a record for stream 21 at its end,
    // and before it, SoundBank after SoundBank whose events and paths take
    // the room, one in a thousand a record (which the table keeps).
    const auto write_huge = [&](const std::string &path, bool json) {
        FILE *f = fopen(native_path(path).string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string events = [&] {
            std::string e;
            for (uint64_t i = 0; i < 40; ++i)
                e += json ? "{\"Id\": \"" + str(100000 + i) +
                                "\", \"Name\": \"Play_Something_Long_Enough_" +
                                str(i) + "\", \"ObjectPath\": \"\\\\Events\\\\Default Work Unit\\\\Play_" +
                                str(i) + "\"},\n"
                          : "<Event Id=\"" + str(100000 + i) +
                                "\" Name=\"Play_Something_Long_Enough_" + str(i) +
                                "\" ObjectPath=\"\\Events\\Default Work Unit\\Play_" +
                                str(i) + "\"/>\n";
            return e;
        }();
        const std::string head = json ? "{\"SoundBanksInfo\": {\"SoundBanks\": [\n"
                                      : "<SoundBanksInfo><SoundBanks>\n";
        fwrite(head.data(), 1, head.size(), f);
        size_t written = head.size();
        for (uint64_t b = 0; written < 200'000'000; ++b) {
            const std::string id = str(2000000 + b);
            const std::string name = b % 1000 ? "" : "Bank_" + id;
            const std::string bank =
                json ? "{\"Id\": \"" + id + "\", \"ShortName\": \"" + name +
                           "\", \"IncludedEvents\": [" + events +
                           "{}], \"Media\": [{\"Id\": \"" + id +
                           "\", \"ShortName\": \"" + name + "\"}]},\n"
                     : "<SoundBank Id=\"" + id + "\"><ShortName>" + name +
                           "</ShortName><IncludedEvents>" + events +
                           "</IncludedEvents><IncludedMemoryFiles><File Id=\"" +
                           id + "\"><ShortName>" + name + "</ShortName></File>"
                           "</IncludedMemoryFiles></SoundBank>\n";
            fwrite(bank.data(), 1, bank.size(), f);
            written += bank.size();
        }
        const std::string tail =
            json ? "{\"Id\": \"1\", \"ShortName\": \"Last\", \"Media\": [{\"Id\": "
                   "\"21\", \"ShortName\": \"Found at the end.wav\"}]}]}}\n"
                 : "<SoundBank Id=\"1\"><ShortName>Last</ShortName><IncludedMemoryFiles>"
                   "<File Id=\"21\"><ShortName>Found at the end.wav</ShortName></File>"
                   "</IncludedMemoryFiles></SoundBank></SoundBanks></SoundBanksInfo>\n";
        fwrite(tail.data(), 1, tail.size(), f);
        ASSERT_EQ(fclose(f), 0);
    };

    struct file_case {
        std::string name, text; // text "" : the huge file of that kind
        std::string fault;      // after "FILE:"; "" for success
    };
    std::vector<file_case> files = {
        {"small.json", info_file(small, info_shape::json_media), ""},
        {"deep.json", repeated("{\"a\": [", 50000), "1: arrays and objects nested deeper than 1000"},
        {"deep_arrays.json", repeated("[", 100000), "1: arrays and objects nested deeper than 1000"},
        {"huge.json", "", ""},
    };
    files.insert(files.end(), {
        {"small.xml", info_file(small, info_shape::xml_lists), ""},
        {"deep.xml", repeated("<a>", 100000), "1: elements nested deeper than 1000"},
        {"deep_lines.xml", repeated("<File>\n", 100000), "1001: elements nested deeper than 1000"},
        {"huge.xml", "", ""},
    });
    std::map<std::string, long> peak;
    for (const file_case &k : files) {
        SCOPED_TRACE(k.name);
        const std::string path = dir + "/" + k.name;
        if (k.text.empty())
            write_huge(path, k.name.ends_with(".json"));
        else
            write_text(path, k.text);
        // Under the peak launcher where there is one: it prints the peak
        // as a last line of stdout.
        const bool measured =
#if !defined(_WIN32) && !defined(QUILLMERE_EMULATOR) && defined(PEAK_RSS)
            true;
        setenv("QUILLMERE_WRAPPER", PEAK_RSS, 1);
#else
            false;
#endif
        run_result r = run_unpack({"-l", "--names", path, input});
        if (measured) {
#if !defined(_WIN32)
            unsetenv("QUILLMERE_WRAPPER");
#endif
            const size_t last = r.out.rfind('\n', r.out.size() - 2);
            const size_t at = last == std::string::npos ? 0 : last + 1;
            peak[k.name] = std::atol(r.out.c_str() + at);
            EXPECT_GT(peak[k.name], 0);
            r.out.resize(at);
        }
        if (k.fault.empty()) {
            expect_success(r);
            EXPECT_NE(r.out.find(k.text.empty() ? "\tsfx/Found at the end.wem\t"
                                                : "\tsfx/Music/Theme.wem\t"),
                      std::string::npos);
        } else {
            expect_fault(r, "names.cpp", "read_names", path + ":" + k.fault);
        }
        if (k.text.empty()) fs::remove(native_path(path));
    }
#if !defined(_WIN32) && !defined(QUILLMERE_EMULATOR) && defined(PEAK_RSS)
    // Nesting and size cost no more than a small file does: holding 16
    // bytes a level of the deepest, or a byte in a hundred of the huge
    // files, would pass the margin.
    for (const file_case &k : files) {
        const std::string small_one = k.name.ends_with(".json") ? "small.json" : "small.xml";
        RecordProperty("peak_kib_" + k.name, std::to_string(peak[k.name]));
        EXPECT_LE(peak[k.name], peak[small_one] + 1024) << k.name;
    }
#endif
}

// --- The command line -----------------------------------------------------

TEST(Names, CommandLine) {
    const std::string dir = temp_dir();
    const std::string input = dir + "/game.pck", names = dir + "/n.json";
    write_file(input, package_bytes(package(base_package())));
    write_text(names, info_file(base_info(), info_shape::json_media));
    const run_result usage = run_unpack({"--help"});
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--names"}, "--names takes a FILE"},
        {{"--names", names}, "INPUT and OUT_DIR are missing"},
        {{"--names", names, input}, "OUT_DIR is missing"},
        {{"-l", "--names", names}, "INPUT is missing"},
        {{"-l", "--names", input, "-l", input}, "-l is given twice"},
        {{"--names", names, "-l", "-l", input}, "-l is given twice"},
        {{"-l", input, "--names", names}, "options come before INPUT: --names"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const run_result r = run_unpack(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quillmere-unpack: " + c.why + "\n" + usage.out);
    }
    // -l before or after --names; a FILE that starts with a dash.
    write_text(dir + "/-n.txt", "Init\n");
    const run_result a = run_unpack({"-l", "--names", names, input});
    const run_result b = run_unpack({"--names", names, "-l", input});
    expect_success(a);
    EXPECT_EQ(a.out, b.out);
    const run_result c = run_unpack({"--names", dir + "/-n.txt", "-l", input});
    expect_success(c);
    EXPECT_NE(c.out.find("\tsfx/Init.bnk\tInit\n"), std::string::npos);
    EXPECT_EQ(usage.out.find("usage: quillmere-unpack [--names FILE]... INPUT OUT_DIR\n"),
              usage.out.find("usage: "));
}

} // namespace

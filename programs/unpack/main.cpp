// quillmere-unpack: the .wem files of a Wwise SoundBank (.bnk) or file
// package (.pck), and a package's banks, written out as files.
//
//   quillmere-unpack [--names FILE]... INPUT OUT_DIR
//                                      unpack into OUT_DIR
//   quillmere-unpack -l [--names FILE]... INPUT
//                                      list the members on stdout
//   quillmere-unpack --wav [-j N] INPUT OUT_DIR
//                                      a bank, package, .wem or folder of
//                                      them as WAVE files (wav.cpp)
//
// INPUT is told by its first four bytes: BKHD (a bank) or AKPK (a package).
// The whole index is read and checked before the first file is opened, so
// that an input that breaks a rule of its layout writes nothing. Any fault
// ends the run with one line on stderr and exit status 1 (see util.hpp).
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/wav.hpp"

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif

static const char usage[] =
    "unpack Wwise SoundBanks (.bnk) and file packages (.pck) into .wem "
    "files\n"
    "usage: quillmere-unpack [--names FILE]... INPUT OUT_DIR\n"
    "       quillmere-unpack -l [--names FILE]... INPUT\n"
    "       quillmere-unpack --wav [--names FILE]... [-j N] INPUT OUT_DIR\n"
    "       quillmere-unpack -l --wav [--names FILE]... INPUT\n"
    "       quillmere-unpack --help | --version\n";

// A command line that is none of the usage's: one line that says why
// ("quillmere-unpack: -j takes ..."), then the usage, status 1.
static int usage_error(const std::string &why) {
    print_text(stderr, "quillmere-unpack: %s\n%s", why.c_str(), usage);
    return 1;
}

// Why the words after the options, argv[at] on, are not the operands
// wanted (INPUT, or INPUT OUT_DIR); "" when they are.
static std::string operands_wrong(int argc, char **argv, int at,
                                  bool with_out_dir) {
    const int wanted = with_out_dir ? 2 : 1;
    if (at < argc && argv[at][0] == '-') {
        const std::string word = argv[at];
        if (word == "--names") return "--names takes a FILE";
        if (word == "-j") return "-j takes a number of threads";
        if (word == "-l" || word == "--wav")
            return word + " comes first (-l --wav: in that order)";
        if (word == "--help" || word == "--version")
            return word + " comes alone";
        return "unknown option " + word;
    }
    if (argc - at < wanted)
        return argc == at ? (with_out_dir ? "INPUT and OUT_DIR are missing"
                                          : "INPUT is missing")
                          : "OUT_DIR is missing";
    for (int i = at; i < argc; ++i)
        if (argv[i][0] == '-')
            return std::string("options come before INPUT: ") + argv[i];
    if (argc - at > wanted)
        return std::string("one word too many after ") +
               (with_out_dir ? "INPUT OUT_DIR: " : "INPUT: ") + argv[at + wanted];
    return "";
}

// Text for stdout, whose failure (a closed pipe, a full disk) is a fault
// like any other.
static void print(const char *text) {
    if (fputs(text, stdout) == EOF || fflush(stdout) != 0)
        fatal_stream(stdout, "fwrite");
}

int main(int argc, char **argv) {
    start_command_line(&argc, &argv);
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        print(usage);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print("quillmere-unpack " QUILLMERE_VERSION "\n");
        return 0;
    }
    // --wav, or -l --wav (its plan), with [--names FILE]... [-j N].
    const bool wav_plan = argc >= 3 && strcmp(argv[1], "-l") == 0 &&
                          strcmp(argv[2], "--wav") == 0;
    if (wav_plan || (argc >= 2 && strcmp(argv[1], "--wav") == 0)) {
        unsigned jobs = usable_cores();
        std::vector<const char *> name_files;
        int at = wav_plan ? 3 : 2;
        for (; at + 1 < argc && argv[at][0] == '-'; at += 2) {
            if (strcmp(argv[at], "--names") == 0) {
                name_files.push_back(argv[at + 1]);
                continue;
            }
            if (strcmp(argv[at], "-j") != 0) break;
            char *end = nullptr;
            const unsigned long n = strtoul(argv[at + 1], &end, 10);
            if (*end || !*argv[at + 1] || argv[at + 1][0] == '-' || n < 1 ||
                n > 1024)
                return usage_error(
                    std::string("-j takes a number of threads from 1 to "
                                "1024, not '") +
                    argv[at + 1] + "'");
            jobs = unsigned(n);
        }
        const std::string wrong = operands_wrong(argc, argv, at, !wav_plan);
        if (!wrong.empty()) return usage_error(wrong);
        return unpack_wav(argv[at], wav_plan ? nullptr : argv[at + 1],
                          jobs ? jobs : 1, name_files);
    }
    // [-l] [--names FILE]..., then INPUT [OUT_DIR]. Anything else that
    // starts with a dash is no name but an option this program does not
    // have (a file of such a name: ./-name).
    bool list = false;
    std::vector<const char *> name_files;
    int at = 1;
    for (; at < argc; ++at) {
        if (!list && strcmp(argv[at], "-l") == 0)
            list = true;
        else if (at + 1 < argc && strcmp(argv[at], "--names") == 0)
            name_files.push_back(argv[++at]);
        else
            break;
    }
    if (at < argc && strcmp(argv[at], "-l") == 0)
        return usage_error("-l is given twice");
    const std::string wrong = operands_wrong(argc, argv, at, !list);
    if (!wrong.empty()) return usage_error(wrong);
    const char *input = argv[at];
    const char *out_dir = list ? nullptr : argv[at + 1];

    // The names, each file read whole and checked before anything else.
    name_table names{};
    for (const char *file : name_files)
        read_names(file, &names);

    // The index is read with no buffer of the stream's own: a read of a few
    // bytes at each member fetches those bytes and no more.
    FILE *in = open_file(input, "rb");
    if (!in) fatal_errno((std::string("fopen: ") + input).c_str());
    setvbuf(in, nullptr, _IONBF, 0);
    const int64_t size = stream_size(in);
    uint8_t magic[4] = {};
    if (size >= 4) get_bytes_seek(0, in, magic, 4);
    unpack_index index{};
    if (memcmp(magic, "BKHD", 4) == 0)
        read_bank(in, 0, static_cast<uint64_t>(size), -1, "", &index);
    else if (memcmp(magic, "AKPK", 4) == 0)
        read_package(in, static_cast<uint64_t>(size), &index);
    else
        fatal_message("doesn't start with BKHD or AKPK");
    if (!name_files.empty()) {
        std::vector<std::string> warnings;
        name_members(names, &index, &warnings);
        for (const std::string &line : warnings)
            print_text(stderr, "%s\n", line.c_str());
    }
    finish_index(in, &index);

    if (list) {
        list_members(index, stdout);
        if (fflush(stdout) != 0) fatal_stream(stdout, "fwrite");
    } else {
        check_outputs(in, index, out_dir);
        // The members are copied through a buffer of the stream's own.
        FILE *data = open_file(input, "rb");
        if (!data) fatal_errno((std::string("fopen: ") + input).c_str());
        static char buffer[256 << 10];
        setvbuf(data, buffer, _IOFBF, sizeof buffer);
        write_tree(data, index, out_dir);
        if (fclose(data) != 0) fatal_stream(nullptr, "fclose");
    }
    if (fclose(in) != 0) fatal_stream(nullptr, "fclose");
    return 0;
}

// quillmere-repack: edited sounds put back into the SoundBanks (.bnk), file
// packages (.pck) and .wem files of a game.
//
//   quillmere-repack [--names FILE]... [-n] [-j N] GAME EDITS OUT
//   quillmere-repack original.wem edited.wav new.wem
//
// GAME is what quillmere-unpack --wav takes; EDITS a folder laid out as its
// OUT_DIR, where each .wav or .wem that differs from what --wav wrote
// replaces its member; OUT receives each container and loose .wem that
// changes (or is the new file, when GAME is one). The whole plan is made
// and checked before anything is written (lib/repack.cpp): any fault ends
// the run with one line on stderr, exit status 1, and nothing in OUT.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../lib/repack.hpp"

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif

static const char usage[] =
    "put edited sounds back into Wwise SoundBanks (.bnk), file packages "
    "(.pck) and .wem files\n"
    "usage: quillmere-repack [--names FILE]... [-n] [-j N] GAME EDITS OUT\n"
    "       quillmere-repack original.wem edited.wav new.wem\n"
    "       quillmere-repack --help | --version\n";

// Text for stdout, whose failure (a closed pipe, a full disk) is a fault
// like any other.
static void print(const std::string &text) {
    if (!text.empty())
        put_bytes(stdout, reinterpret_cast<const uint8_t *>(text.data()),
                  static_cast<uint32_t>(text.size()));
    if (fflush(stdout) != 0) fatal_stream(stdout, "fwrite");
}

// A usage error: its reason, then the usage.
static int usage_error(const std::string &reason) {
    print_text(stderr, "quillmere-repack: %s\n%s", reason.c_str(), usage);
    return 1;
}

int main(int argc, char **argv) {
    start_command_line(&argc, &argv);
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        print(usage);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print("quillmere-repack " QUILLMERE_VERSION "\n");
        return 0;
    }
    unsigned jobs = usable_cores();
    bool dry_run = false;
    std::vector<const char *> name_files;
    int at = 1;
    for (; at < argc && argv[at][0] == '-' && argv[at][1] != '\0'; ++at) {
        const std::string option = argv[at];
        if (option == "-n") {
            dry_run = true;
        } else if (option == "--names" || option == "-j") {
            if (at + 1 == argc) return usage_error(option + " needs a value");
            const char *value = argv[++at];
            if (option == "--names") {
                name_files.push_back(value);
                continue;
            }
            char *end = nullptr;
            const unsigned long n = strtoul(value, &end, 10);
            if (*end || !*value || value[0] == '-' || n < 1 || n > 1024)
                return usage_error(std::string("-j takes a number of threads "
                                               "from 1 to 1024, not '") +
                                   value + "'");
            jobs = unsigned(n);
        } else {
            return usage_error("no option " + option);
        }
    }
    if (argc - at != 3)
        return usage_error(argc - at < 3 ? "GAME, EDITS and OUT are needed"
                                         : "only GAME, EDITS and OUT follow "
                                           "the options");

    repack_plan plan;
    plan_repack(argv[at], argv[at + 1], argv[at + 2], name_files, jobs, &plan);
    for (const std::string &line : plan.warnings)
        print_text(stderr, "%s\n", line.c_str());
    if (dry_run) {
        print(repack_plan_text(plan));
        close_plan(&plan.game);
        return 0;
    }
    write_repack(plan, jobs);
    if (stderr_is_terminal()) {
        uint64_t encoded = 0, put_in = 0, refreshed = 0;
        for (const repack_change &c : plan.changes) {
            encoded += c.what == repack_encoded;
            put_in += c.what == repack_put_in;
            refreshed += c.what == repack_refreshed;
        }
        print_text(stderr,
                "%llu encoded, %llu put in, %llu prefetch copies refreshed, "
                "%llu edits the same as their members; %zu %s written\n",
                static_cast<unsigned long long>(encoded),
                static_cast<unsigned long long>(put_in),
                static_cast<unsigned long long>(refreshed),
                static_cast<unsigned long long>(plan.edits_unchanged),
                plan.outputs.size(), plan.outputs.size() == 1 ? "file" : "files");
    }
    close_plan(&plan.game);
    return 0;
}

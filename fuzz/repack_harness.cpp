// In-process fuzzing of the repacker with libFuzzer: every input is a game
// and one edit, given to the repacker's own main inside the fuzzer's
// process (in_process.hpp). The input:
//
//   2 bytes   n, little-endian: the length of the edit's path
//   n bytes   the edit's path under EDITS ('/' between folders; its
//             extension .wav or .wem); none: the single-file form, GAME a
//             .wem and EDITS the edit itself
//   4 bytes   m, little-endian: the length of GAME
//   m bytes   GAME: a bank or package (a .wem in the single-file form)
//   the rest  the edit's bytes
//
// The plan is printed (-n) when the last byte is odd; else OUT is written,
// and emptied after each run. Hostile containers and hostile edits alike.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "in_process.hpp"

int repack_main(int argc, char **argv);

namespace {
std::string game_path, single_path, edits_dir, out_path;

void remove_files() {
    std::error_code ignored;
    std::filesystem::remove(game_path, ignored);
    std::filesystem::remove(single_path, ignored);
    std::filesystem::remove_all(edits_dir, ignored);
    std::filesystem::remove(edits_dir + ".wav", ignored); // the single form's
    std::filesystem::remove_all(out_path, ignored);
}

uint32_t read_le(const uint8_t *p, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    game_path = scratch_path(".pck");
    single_path = scratch_path(".wem");
    edits_dir = scratch_path(".edits");
    out_path = scratch_path(".out");
    atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const size_t path_size = read_le(data, 2);
    if (2 + path_size + 4 > size) return 0;
    const std::string path(reinterpret_cast<const char *>(data + 2), path_size);
    // A path that the walk of EDITS can find, and no more: one inside the
    // folder, of plain components.
    for (size_t from = 0; from <= path.size() && !path.empty();) {
        const size_t to = std::min(path.find('/', from), path.size());
        const std::string part = path.substr(from, to - from);
        if (part.empty() || part == "." || part == ".." ||
            part.find('\0') != std::string::npos)
            return 0;
        from = to + 1;
    }
    const size_t game_size = read_le(data + 2 + path_size, 4);
    const size_t game_at = 2 + path_size + 4;
    if (game_size > size - game_at) return 0;
    const uint8_t *edit = data + game_at + game_size;
    const size_t edit_size = size - game_at - game_size;
    remove_files();
    const bool single = path.empty();
    const std::string &game = single ? single_path : game_path;
    write_input(game, data + game_at, game_size);
    std::string edit_path = edits_dir + (single ? ".wav" : "/" + path);
    // (A path whose folders the fuzzer made a file of is passed over.)
    std::error_code error;
    std::filesystem::create_directories(
        std::filesystem::path(edit_path).parent_path(), error);
    FILE *f = error ? nullptr : fopen(edit_path.c_str(), "wb");
    if (!f) return 0;
    const bool written = fwrite(edit, 1, edit_size, f) == edit_size;
    if (fclose(f) != 0 || !written) return 0;
    const std::string edits = single ? edit_path : edits_dir;

    char name[] = "quillmere-repack", plan[] = "-n", jobs[] = "-j", one[] = "1";
    std::string g = game, e = edits, o = out_path;
    char *write_args[] = {name, jobs, one, g.data(), e.data(), o.data(), nullptr};
    char *plan_args[] = {name, plan, jobs, one, g.data(), e.data(), o.data(), nullptr};
    const bool planning = size != 0 && (data[size - 1] & 1);
    run_in_process(repack_main, planning ? 7 : 6, planning ? plan_args : write_args);
    remove_files();
    return 0;
}

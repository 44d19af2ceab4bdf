// In-process fuzzing of the unpacker's readers of names with libFuzzer:
// every input is written to a names file (an info file in XML or JSON, or a
// word list: the reader tells which by its first bytes) and given, with a
// package whose members the seeds name (fuzz/corpus/names.pck, written by
// make_seeds), to the unpacker's own main inside the fuzzer's process
// (in_process.hpp): listed (quillmere-unpack -l --names FILE PACKAGE) when
// the input's last byte is odd, else unpacked into a scratch folder, which
// is emptied after each run, so that the names made safe are written too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "in_process.hpp"

int unpack_main(int argc, char **argv);

namespace {
std::string names_path, package_path, out_dir;

void remove_files() {
    remove(names_path.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(out_dir, ignored);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    names_path = scratch_path(".names");
    out_dir = scratch_path(".out");
    package_path = QUILLMERE_NAMES_PACKAGE;
    if (!std::filesystem::exists(package_path)) {
        fprintf(stderr, "fuzz harness: no package at %s (make_seeds writes it)\n",
                package_path.c_str());
        abort();
    }
    atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_input(names_path, data, size);
    char name[] = "quillmere-unpack", list[] = "-l", names[] = "--names";
    const bool listing = size != 0 && (data[size - 1] & 1);
    char *unpack_args[] = {name,
                           names,
                           names_path.data(),
                           package_path.data(),
                           out_dir.data(),
                           nullptr};
    char *list_args[] = {name, list, names, names_path.data(),
                         package_path.data(), nullptr};
    run_in_process(unpack_main, 5, listing ? list_args : unpack_args);
    std::error_code ignored;
    std::filesystem::remove_all(out_dir, ignored);
    return 0;
}

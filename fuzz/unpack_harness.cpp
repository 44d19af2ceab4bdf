// In-process fuzzing of the unpacker with libFuzzer: every input is written
// to a file and given to the unpacker's own main inside the fuzzer's
// process (in_process.hpp): listed (quillmere-unpack -l) when its last byte
// is odd, else unpacked into a scratch folder, which is emptied after each
// run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "in_process.hpp"

int unpack_main(int argc, char **argv);

namespace {
std::string input_path, out_dir;

void remove_files() {
    remove(input_path.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(out_dir, ignored);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    input_path = scratch_path(".pck");
    out_dir = scratch_path(".out");
    atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_input(input_path, data, size);
    char name[] = "quillmere-unpack", list[] = "-l";
    const bool listing = size != 0 && (data[size - 1] & 1);
    char *unpack_args[] = {name, input_path.data(), out_dir.data(), nullptr};
    char *list_args[] = {name, list, input_path.data(), nullptr};
    run_in_process(unpack_main, 3, listing ? list_args : unpack_args);
    std::error_code ignored;
    std::filesystem::remove_all(out_dir, ignored);
    return 0;
}

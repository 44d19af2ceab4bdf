// In-process fuzzing of the converter with libFuzzer: every input is written
// to a file and converted by the tool's own main, into a small output file
// (a full disk for an input whose last byte is 0xFF), inside the fuzzer's
// process, so that an input costs no process start (in_process.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "in_process.hpp"

int quillmere_main(int argc, char **argv);

namespace {
std::string input_path, output_path;
bool has_full;

void remove_files() {
    remove(input_path.c_str());
    remove(output_path.c_str());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    input_path = scratch_path(".wem");
    output_path = scratch_path(".wav");
    atexit(remove_files);
    has_full = access("/dev/full", W_OK) == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_input(input_path, data, size);
    // Now and then a full disk instead of the file (POSIX's /dev/full), so
    // that the failing header writes, block writes and closes run too.
    static char full[] = "/dev/full";
    const bool to_full = size != 0 && data[size - 1] == 0xFF && has_full;
    char name[] = "quillmere";
    char *argv[] = {name, input_path.data(),
                    to_full ? full : output_path.data(), nullptr};
    run_in_process(quillmere_main, 3, argv);
    return 0;
}

// in_process: one of the product's programs run by its own main inside the
// fuzzer's process, as often as the fuzzer likes. The product's exits come
// back here (the fuzz build links with --wrap=exit, --wrap=fopen,
// --wrap=fopen64, --wrap=fclose; fuzz/CMakeLists.txt), and what a run that
// ended in a diagnostic left open or allocated is closed and freed, so that
// the next run starts as a process would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs main_of with the arguments; its exit status, from a return or from
// exit(). Aborts on any status but 0 and 1.
int run_in_process(int (*main_of)(int, char **), int argc, char **argv);

// Writes the fuzzer's input to path (outside any run); aborts if it cannot.
void write_input(const std::string &path, const uint8_t *data, size_t size);

// A scratch path for the harness's files: on a tmpfs where there is one
// (no disk under the runs' writes), named after the process.
std::string scratch_path(const char *suffix);

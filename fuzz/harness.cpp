// In-process fuzzing of the converter with libFuzzer: every input is written
// to a file and converted by the tool's own main, into a small output file
// (a full disk for an input whose last byte is 0xFF), inside the fuzzer's
// process, so that an input costs no process start.
//
// The fuzz build compiles quillmere.cpp with its main renamed to
// quillmere_main and links with --wrap=exit, --wrap=fopen (and fopen64),
// --wrap=fclose (fuzz/CMakeLists.txt); nothing in the product changes. A
// diagnostic ends the tool with exit(1): the wrapper jumps back here
// instead, and closes the streams and frees the memory that the run left
// behind.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

int quillmere_main(int argc, char **argv);

extern "C" {
[[noreturn]] void __real_exit(int status);
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fopen64(const char *path, const char *mode);
int __real_fclose(FILE *stream);
}

namespace {

// What one run of the tool holds: its streams and its allocations. A run
// has two streams and two buffers; the room is generous.
constexpr int most_held = 64;
bool in_run;
jmp_buf run_end;
FILE *streams[most_held];
int stream_count;
void *blocks[most_held];
int block_count;

template <typename T> void hold(T **list, int *count, T *item) {
    if (*count == most_held) {
        fputs("fuzz harness: a run holds more than it should\n", stderr);
        abort();
    }
    list[(*count)++] = item;
}

template <typename T> void release(T **list, int *count, T *item) {
    for (int i = 0; i < *count; ++i)
        if (list[i] == item) {
            list[i] = list[--*count];
            return;
        }
}

std::string input_path, output_path;
bool has_full;

} // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (in_run) {
        in_run = false;
        longjmp(run_end, status + 1); // never 0, so that setjmp tells it
    }
    __real_exit(status);
}

extern "C" FILE *__wrap_fopen(const char *path, const char *mode) {
    FILE *stream = __real_fopen(path, mode);
    if (in_run && stream) hold(streams, &stream_count, stream);
    return stream;
}

extern "C" FILE *__wrap_fopen64(const char *path, const char *mode) {
    FILE *stream = __real_fopen64(path, mode);
    if (in_run && stream) hold(streams, &stream_count, stream);
    return stream;
}

extern "C" int __wrap_fclose(FILE *stream) {
    release(streams, &stream_count, stream);
    return __real_fclose(stream);
}

// Allocations go to malloc as ever; those made during a run are noted.
static void *allocate(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (in_run) hold(blocks, &block_count, p);
    return p;
}
static void deallocate(void *p) {
    if (!p) return;
    release(blocks, &block_count, p);
    free(p);
}
void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    void *p = malloc(size ? size : 1);
    if (p && in_run) hold(blocks, &block_count, p);
    return p;
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    deallocate(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    deallocate(p);
}
void operator delete(void *p) noexcept { deallocate(p); }
void operator delete[](void *p) noexcept { deallocate(p); }
void operator delete(void *p, size_t) noexcept { deallocate(p); }
void operator delete[](void *p, size_t) noexcept { deallocate(p); }

static void remove_files() {
    remove(input_path.c_str());
    remove(output_path.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") +
                      "/quillmere-fuzz-" + std::to_string(getpid());
    if (access("/dev/shm", W_OK) == 0) // no disk under the output's writes
        dir = "/dev/shm/quillmere-fuzz-" + std::to_string(getpid());
    input_path = dir + ".wem";
    output_path = dir + ".wav";
    atexit(remove_files);
    has_full = access("/dev/full", W_OK) == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = __real_fopen(input_path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || __real_fclose(f) != 0) {
        perror("fuzz harness: writing the input");
        abort();
    }
    // Now and then a full disk instead of the file (POSIX's /dev/full), so
    // that the failing header writes, block writes and closes run too.
    static char full[] = "/dev/full";
    const bool to_full = size != 0 && data[size - 1] == 0xFF && has_full;
    char name[] = "quillmere";
    char *argv[] = {name, input_path.data(),
                    to_full ? full : output_path.data(), nullptr};
    stream_count = block_count = 0;
    in_run = true;
    const int jumped = setjmp(run_end);
    // volatile: kept apart from what the jump may leave in registers.
    volatile int status = jumped ? jumped - 1 : quillmere_main(3, argv);
    in_run = false;
    if (status != 0 && status != 1) {
        fprintf(stderr, "fuzz harness: exit status %d\n", status);
        abort();
    }
    // After a jump: what the run did not get to close or free.
    while (stream_count) __wrap_fclose(streams[stream_count - 1]);
    while (block_count) deallocate(blocks[block_count - 1]);
    return 0;
}

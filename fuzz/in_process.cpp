// in_process: the product's main run inside the fuzzer's process (see
// in_process.hpp). A diagnostic ends the product with exit(1): the wrapper
// jumps back into run_in_process, which then closes the streams and frees
// the memory that the run left behind.
#include "in_process.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <unistd.h>

extern "C" {
[[noreturn]] void __real_exit(int status);
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fopen64(const char *path, const char *mode);
int __real_fclose(FILE *stream);
}

namespace {

bool in_run;
jmp_buf run_end;

// The streams a run opened: a run has a few; the room is generous.
constexpr int most_streams = 64;
FILE *streams[most_streams];
int stream_count;

void hold(FILE *stream) {
    if (stream_count == most_streams) {
        fputs("fuzz harness: a run holds more streams than it should\n",
              stderr);
        abort();
    }
    streams[stream_count++] = stream;
}

void release(FILE *stream) {
    for (int i = 0; i < stream_count; ++i)
        if (streams[i] == stream) {
            streams[i] = streams[--stream_count];
            return;
        }
}

// Every allocation carries a header; those made during a run are linked in
// a list, so that what a run leaves is freed in one pass however much it
// allocated.
struct alignas(std::max_align_t) header {
    header *prev, *next;
    bool linked;
};
header run_blocks = {&run_blocks, &run_blocks, false};

void *allocate(size_t size, bool nothrow) {
    auto *h = static_cast<header *>(malloc(sizeof(header) + size));
    if (!h) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    h->linked = in_run;
    if (in_run) {
        h->prev = run_blocks.prev;
        h->next = &run_blocks;
        run_blocks.prev->next = h;
        run_blocks.prev = h;
    }
    return h + 1;
}

void deallocate(void *p) {
    if (!p) return;
    header *h = static_cast<header *>(p) - 1;
    if (h->linked) {
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    free(h);
}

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
    if (in_run && stream) hold(stream);
    return stream;
}

extern "C" FILE *__wrap_fopen64(const char *path, const char *mode) {
    FILE *stream = __real_fopen64(path, mode);
    if (in_run && stream) hold(stream);
    return stream;
}

extern "C" int __wrap_fclose(FILE *stream) {
    release(stream);
    return __real_fclose(stream);
}

void *operator new(size_t size) { return allocate(size, false); }
void *operator new[](size_t size) { return allocate(size, false); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return allocate(size, true);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate(size, true);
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

int run_in_process(int (*main_of)(int, char **), int argc, char **argv) {
    stream_count = 0;
    in_run = true;
    const int jumped = setjmp(run_end);
    // volatile: kept apart from what the jump may leave in registers.
    volatile int status = jumped ? jumped - 1 : main_of(argc, argv);
    in_run = false;
    if (status != 0 && status != 1) {
        fprintf(stderr, "fuzz harness: exit status %d\n", status);
        abort();
    }
    // After a jump: what the run did not get to close or free.
    while (stream_count) __wrap_fclose(streams[stream_count - 1]);
    while (run_blocks.next != &run_blocks) deallocate(run_blocks.next + 1);
    return status;
}

void write_input(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror("fuzz harness: writing the input");
        abort();
    }
}

std::string scratch_path(const char *suffix) {
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp");
    if (access("/dev/shm", W_OK) == 0) dir = "/dev/shm";
    return dir + "/quillmere-fuzz-" + std::to_string(getpid()) + suffix;
}

// peak_rss COMMAND [ARGS...]: runs the command and prints its peak resident
// memory in KiB on stdout; exits with the command's status.
//
// Linux counts a process's peak from before its exec too, so the peak of a
// child forked from a large test process would be the test's own. This
// launcher is linked statically (where the platform can) and allocates
// nothing, so what it passes on is small, and below the peak of any real
// program.
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return 2;
#ifdef __APPLE__
    const long kib = usage.ru_maxrss / 1024; // in bytes there
#else
    const long kib = usage.ru_maxrss; // in KiB
#endif
    std::printf("%ld\n", kib);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// wav: a game's sounds as WAVE files (quillmere-unpack --wav), and the plan
// of that, which the programs that put edited sounds back read too: every
// container of INPUT indexed and named, and each output under OUT_DIR with
// what becomes of its member.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "index.hpp"

// What becomes of a member: converted (IMA ADPCM, 16-bit PCM) or kept as it
// is; a prefetch copy whose whole sound is not there is kept, and counted
// apart; one whose whole sound is there is skipped.
enum wav_action : uint8_t {
    to_wav,
    pcm_to_wav,
    keep,
    keep_prefetch,
    skip_prefetch
};

// The plan's words for them (-l --wav).
extern const char *const wav_action_words[];

struct wav_input {
    std::string path;     // as opened, UTF-8
    std::string relative; // under INPUT, '/' between folders; "" for INPUT
    FILE *in = nullptr;   // unbuffered, read with preads; null when its
                          // index could not be read
    bool loose = false;   // a .wem of its own
    unpack_index index{};
};

struct wav_task {
    uint32_t input;
    uint32_t member; // in its input's index; loose: 0
    uint64_t offset, size;
    wav_action what;
    std::string relative; // the output under OUT_DIR, '/' between folders
    int32_t codec = -1;   // the format tag of its "fmt " chunk (-l's
                          // CODEC); -1: none found
};

struct wav_plan {
    bool folder = false;            // INPUT is a folder
    std::string input;              // INPUT as given
    std::vector<wav_input> inputs;  // in the order of their paths
    std::vector<wav_task> tasks;    // in plan order, skipped copies too
    std::vector<std::string> lines; // for stderr: warnings, then the line
                                    // of each container left out
    bool failed = false;            // a container was left out
};

// The plan of INPUT (a bank, a package, a .wem, or a folder walked for all
// three at any depth, the folders in leave_out left out). The names of
// name_files are read first, and with a folder every SoundbanksInfo.xml and
// .json found in it; a fault in one of them ends the run. A container whose
// index breaks a rule is one line in plan->lines, and is left out; when
// INPUT is that container, its fault ends the run.
void plan_wav(const char *input, const std::vector<std::string> &leave_out,
              const std::vector<const char *> &name_files, wav_plan *plan);
// Closes the plan's inputs.
void close_plan(wav_plan *plan);

// The regular files under a folder, at any depth, in the order of their
// paths under it; the folders of leave_out left out where they lie inside.
// A folder that cannot be read is a fault.
struct found_file {
    std::string path;     // as opened, the system's separators
    std::string relative; // under the folder, '/' between folders
};
std::vector<found_file> files_under(const std::string &folder,
                                    const std::vector<std::string> &leave_out);

// The action of a .wem, from its codec (m.codec, as listing finds it); for
// the PCM tags, its whole "fmt " payload is looked at.
wav_action action_of(FILE *in, const member &m);

// One output of the plan written to path, its faults contained when the
// thread contains them (contain_faults): converted, its loop points and
// markers kept (convert_keeping_loops: the texts of those left out go to
// warnings, unless it is null), or copied as it is. The streams are closed
// whatever happens.
void write_output(const wav_plan &plan, const wav_task &t,
                  const std::string &path,
                  std::vector<std::string> *warnings = nullptr);

// Lower case of ASCII letters: extensions and ids are matched so.
std::string folded(std::string text);

// The path with its last extension replaced ("" removes it).
std::string with_extension(const std::string &path, const char *extension);

// Runs job(0) ... job(count - 1) on jobs threads (the calling one alone
// for 1), each with its faults contained. On a terminal (stderr), the
// calling thread shows one progress line instead, at once and then five
// times a second, of the items done and their bytes (sizes[i] each)
// against the whole, the rate of the last ten seconds and the time left at
// it, and clears it at the end.
void run_jobs(size_t count, unsigned jobs, const std::vector<uint64_t> &sizes,
              const char *items, void (*job)(void *context, size_t i),
              void *context);

// progress.cpp: the progress line's parts.
// The rate of the last ten seconds: the bytes done at each time the line is
// drawn (seconds from the start), ten seconds of them kept.
struct rate_window {
    std::deque<std::pair<double, uint64_t>> samples{{0.0, 0}};
};
// Notes that bytes were done at seconds: the bytes a second since the
// oldest sample kept (the start, in the first ten seconds); 0 for none.
double recent_rate(rate_window *w, double seconds, uint64_t bytes);
// The seconds that bytes_left take at rate: 0 when none is left, -1 when it
// cannot be told (nothing done of late: the first items, or a large one,
// under way).
double time_left(uint64_t bytes_left, double rate);
// "1234/10000 members, 120.5 of 980.2 MiB, 410.3 MiB/s, 3 s left": items
// done of count, their bytes of the whole, the rate (bytes a second), and
// the time left rounded up to whole seconds, not shown when it is below 0.
std::string progress_text(size_t done, size_t count, const char *items,
                          uint64_t bytes_done, uint64_t total_bytes,
                          double rate, double left);
// What draws line over the one shown before (*shown characters long, then
// line's): a carriage return and the line, then the erase sequence ESC [ K
// where the terminal takes it (erases), else as many spaces as the line
// before was longer.
std::string redrawn(const std::string &line, bool erases, size_t *shown);
// What clears the line shown (shown characters long).
std::string cleared(bool erases, size_t shown);

// Inside a job of run_jobs: bytes more of its size are done, for the
// progress line (the rest is counted when the job ends). Elsewhere, nothing.
void report_progress(uint64_t bytes);

// Whether stderr is a terminal, which gets progress and a summary.
bool stderr_is_terminal();

// The cores this process may run on: under taskset or a container's CPU
// limit, fewer than the machine has. The default number of threads.
unsigned usable_cores();

// --wav, INPUT as WAVE files under out_dir, converted on jobs threads; with
// out_dir null (-l --wav), the plan of that on stdout instead. The exit
// status.
int unpack_wav(const char *input, const char *out_dir, unsigned jobs,
               const std::vector<const char *> &name_files);

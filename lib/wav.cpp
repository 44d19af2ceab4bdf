// wav: quillmere-unpack --wav, a whole game's sounds as WAVE files.
//
// INPUT is a bank, a package, a .wem, or a folder walked for all three.
// Every container's index is read and checked first (one that breaks a rule
// gets its line and is left out, the others go on); then every output is
// known, checked and given its folders, and the members are converted on a
// pool of threads, each conversion with its faults contained (util.hpp), so
// that a member that fails ends only itself and stays as <path>.wav.partial.
//
// Each member becomes <path>.wav where the converter's conversion applies
// (IMA ADPCM, codec 0x0002) or the 16-bit PCM one does (wem_is_pcm), and is
// kept as <path>.wem otherwise. Banks in packages are not written: their
// media are. A prefetch copy is left out when its whole sound is there too.
#if defined(__linux__)
#include <sched.h>
#endif
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <quillmere/convert.hpp>

#include "platform.hpp"
#include "quillmere.hpp"
#include "wav.hpp"

#if defined(_WIN32)
#include <io.h>
#define QUILLMERE_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define QUILLMERE_ISATTY(fd) isatty(fd)
#endif

namespace fs = std::filesystem;

const char *const wav_action_words[] = {"convert", "pcm", "keep",
                                        "keep-prefetch", "skip-prefetch"};

std::string folded(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool stderr_is_terminal() { return QUILLMERE_ISATTY(fileno(stderr)) != 0; }

unsigned usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

namespace {

// UTF-8 paths to the library's paths and back (wide on Windows).
fs::path native(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string utf8_of(const fs::path &path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

std::string joined(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + '/' + b;
}

// Copies size bytes of *in to *out, then closes both as convert_wem does:
// out first, each set to null once closed.
void copy_stream(FILE **in, FILE **out, uint64_t size) {
    static thread_local uint8_t piece[1 << 16];
    for (uint64_t left = size; left != 0;) {
        const uint32_t n = left < sizeof piece ? uint32_t(left) : sizeof piece;
        read_or_die(*in, piece, n, QUILLMERE_HERE);
        write_or_die(*out, piece, n, QUILLMERE_HERE);
        left -= n;
    }
    const int out_closed = fclose(*out);
    *out = nullptr;
    if (out_closed != 0) fatal_stream(nullptr, "fclose");
    fclose(*in);
    *in = nullptr;
}

struct result {
    bool failed = false;
    std::string line;
    std::vector<std::string> warnings; // of its loop points and markers
};

// One output: its .partial written, closed, and renamed once whole. A fault
// ends only this output, whose .partial stays.
result run_task(const wav_plan &plan, const wav_task &t,
                const std::string &out_dir) {
    const std::string path = full_path(out_dir, t.relative);
    const std::string partial = path + ".partial";
    result r;
    try {
        write_output(plan, t, partial, &r.warnings);
        if (rename_file(partial.c_str(), path.c_str()) != 0)
            fatal_errno(("rename: " + partial).c_str());
    } catch (const contained_fault &caught) {
        r.failed = true;
        r.line = t.relative + ": " + caught.line;
    }
    return r;
}

// A fault's line without the place of its check ("names.cpp:209:read_names:
// " or "...:fopen: "), which never holds ": ".
std::string without_place(const std::string &line) {
    const size_t at = line.find(": ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// Reads and checks the index of a bank or package; a loose .wem is one
// member. Faults are contained: the caller reports them.
void read_input(wav_input *f, const name_table *names,
                std::vector<std::string> *warnings) {
    f->in = open_file(f->path.c_str(), "rb");
    if (!f->in) fatal_errno(("fopen: " + f->path).c_str());
    setvbuf(f->in, nullptr, _IONBF, 0);
    const int64_t size = stream_size(f->in);
    uint8_t magic[4] = {};
    if (size >= 4) get_bytes_seek(0, f->in, magic, 4);
    if (f->loose) {
        // Kept as it is, as any .wem of another codec, but said.
        if (memcmp(magic, "RIFF", 4) != 0 && memcmp(magic, "RIFX", 4) != 0)
            warnings->push_back("warning: " + f->path +
                                ": doesn't start with RIFF or RIFX, so it is "
                                "no .wem; kept as it is");
        return;
    }
    if (memcmp(magic, "BKHD", 4) == 0)
        read_bank(f->in, 0, uint64_t(size), -1, "", &f->index);
    else if (memcmp(magic, "AKPK", 4) == 0)
        read_package(f->in, uint64_t(size), &f->index);
    else
        fatal_message("doesn't start with BKHD or AKPK");
    if (names) {
        std::vector<std::string> said;
        name_members(*names, &f->index, &said);
        warnings->insert(warnings->end(), said.begin(), said.end());
    }
    finish_index(f->in, &f->index);
}

// The files of a folder to go through, in the order of their paths: .bnk,
// .pck and .wem in any letter case; the info files apart.
std::vector<wav_input> walk_folder(const std::string &folder,
                                   const std::vector<std::string> &leave_out,
                                   std::vector<std::string> *info_files) {
    std::vector<wav_input> found;
    for (const found_file &file : files_under(folder, leave_out)) {
        const fs::path path = native(file.relative);
        const std::string file_name = folded(utf8_of(path.filename()));
        if (file_name == "soundbanksinfo.xml" ||
            file_name == "soundbanksinfo.json") {
            info_files->push_back(file.path);
            continue;
        }
        const std::string extension = folded(utf8_of(path.extension()));
        if (extension != ".bnk" && extension != ".pck" && extension != ".wem")
            continue;
        wav_input f;
        f.path = file.path;
        f.relative = file.relative;
        f.loose = extension == ".wem";
        found.push_back(std::move(f));
    }
    return found;
}

} // namespace

std::vector<found_file> files_under(const std::string &folder,
                                    const std::vector<std::string> &leave_out) {
    std::vector<found_file> found;
    std::error_code error;
    std::vector<fs::path> out;
    for (const std::string &path : leave_out) out.push_back(native(path));
    fs::recursive_directory_iterator it(native(folder), error), end;
    if (error) {
        errno = error.value();
        fatal_errno(("opendir: " + folder).c_str());
    }
    for (; it != end; it.increment(error)) {
        if (error) break;
        std::error_code ignored;
        if (it->is_directory(ignored)) {
            for (const fs::path &o : out)
                if (fs::equivalent(it->path(), o, ignored))
                    it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ignored)) continue;
        std::string path = utf8_of(it->path());
        if (path_separator != '/')
            std::replace(path.begin(), path.end(), '/', path_separator);
        found.push_back(
            {std::move(path), utf8_of(it->path().lexically_relative(native(folder)))});
    }
    if (error) {
        errno = error.value();
        fatal_errno(("readdir: " + folder).c_str());
    }
    std::sort(found.begin(), found.end(), [](const found_file &a, const found_file &b) {
        return a.relative < b.relative;
    });
    return found;
}

wav_action action_of(FILE *in, const member &m) {
    if (m.codec == 0x0002) return to_wav;
    if (m.codec != 0x0001 && m.codec != 0xFFFE) return keep;
    uint8_t head[head_bytes];
    const uint32_t got = read_head(in, m, head);
    fmt_place place{};
    codec_of(in, m, head, got, &place);
    uint8_t fmt[64];
    const uint32_t fmt_size = place.size < 64 ? place.size : 64;
    read_at(in, m.offset + place.at, fmt, fmt_size);
    return wem_is_pcm(fmt, fmt_size, place.big_endian) ? pcm_to_wav : keep;
}

std::string with_extension(const std::string &path, const char *extension) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + extension;
    return path.substr(0, dot) + extension;
}

void write_output(const wav_plan &plan, const wav_task &t,
                  const std::string &path,
                  std::vector<std::string> *warnings) {
    std::vector<std::string> unheard;
    if (!warnings) warnings = &unheard;
    static thread_local char in_buffer[stream_buffer_size];
    static thread_local char out_buffer[stream_buffer_size];
    FILE *in = nullptr, *out = nullptr;
    try {
        // A loose .wem is the whole file, opened again: no window, which
        // where the C library has no streams of its own making is a copy
        // of the file (Windows, the browser's build).
        const wav_input &f = plan.inputs[t.input];
        in = f.loose ? open_file(f.path.c_str(), "rb")
                     : open_window(f.in, int64_t(t.offset), int64_t(t.size));
        if (!in) fatal_errno("fopen");
        out = open_file(path.c_str(), "wb");
        if (!out) fatal_errno(("fopen: " + path).c_str());
        setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
        setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
        if (t.what == to_wav || t.what == pcm_to_wav) {
            convert_keeping_loops(&in, &out, t.what == pcm_to_wav, warnings);
        } else {
            copy_stream(&in, &out, t.size);
        }
    } catch (const contained_fault &) {
        if (out) fclose(out);
        if (in) fclose(in);
        throw;
    }
}

void plan_wav(const char *input, const std::vector<std::string> &leave_out,
              const std::vector<const char *> &name_files, wav_plan *plan) {
    plan->input = input;
    const std::string &in_path = plan->input;
    std::error_code ignored;
    plan->folder = fs::is_directory(native(in_path), ignored);
    std::vector<wav_input> &inputs = plan->inputs;
    std::vector<std::string> info_files;
    if (plan->folder) {
        inputs = walk_folder(in_path, leave_out, &info_files);
    } else {
        wav_input f;
        f.path = in_path;
        f.loose = folded(utf8_of(native(in_path).extension())) == ".wem";
        inputs.push_back(std::move(f));
    }

    // The names, every file read whole and checked before any index: those
    // given, then the info files found in the folder.
    std::vector<std::string> &lines = plan->lines;
    name_table names{};
    for (const char *file : name_files) read_names(file, &names);
    for (const std::string &file : info_files) {
        // One that cannot be read names nothing, and its line says why; the
        // run goes on (a file given with --names is a fault).
        contain_faults(true);
        try {
            read_names(file.c_str(), &names);
        } catch (const contained_fault &caught) {
            lines.push_back("warning: " + without_place(caught.line) +
                            "; its names are not used");
        }
        contain_faults(false);
    }
    const bool named = !names.records.empty();

    // The indexes, each checked whole; a container that breaks a rule is
    // one line and is left out. The input given alone is as today: its
    // fault ends the run.
    contain_faults(plan->folder);
    for (wav_input &f : inputs) {
        try {
            read_input(&f, named ? &names : nullptr, &lines);
        } catch (const contained_fault &caught) {
            lines.push_back(f.path + ": " + caught.line);
            plan->failed = true;
            if (f.in) fclose(f.in);
            f.in = nullptr;
        }
    }
    contain_faults(false);

    // The loose <id>.wem files: whole sounds for the prefetch copies.
    std::set<std::string> loose_names;
    for (const wav_input &f : inputs)
        if (f.in && f.loose) {
            const size_t slash = f.relative.rfind('/');
            loose_names.insert(folded(
                slash == std::string::npos ? f.relative
                                           : f.relative.substr(slash + 1)));
        }

    // The outputs.
    std::vector<wav_task> &tasks = plan->tasks;
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        wav_input &f = inputs[i];
        if (!f.in) continue;
        if (f.loose) {
            const uint64_t size = uint64_t(stream_size(f.in));
            uint8_t head[head_bytes] = {};
            member m{0, 0, uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size),
                     member_stream, 0, -1, -1, -1, false, false};
            m.codec = codec_of(f.in, m, head, read_head(f.in, m, head));
            const wav_action a = action_of(f.in, m);
            const std::string name =
                plan->folder ? f.relative : utf8_of(native(in_path).filename());
            tasks.push_back(
                {i, 0, 0, size, a,
                 with_extension(name, a == keep ? ".wem" : ".wav"), m.codec});
            continue;
        }
        const std::string sub = with_extension(f.relative, "");
        std::set<uint64_t> streamed;
        for (const member &m : f.index.members)
            if (m.kind == member_stream) streamed.insert(m.id);
        for (uint32_t k : written_order(f.index)) {
            const member &m = f.index.members[k];
            if (m.kind == member_bank) continue;
            const wav_action a =
                !m.prefetch ? action_of(f.in, m)
                : streamed.count(m.id) ||
                        loose_names.count(std::to_string(m.id) + ".wem")
                    ? skip_prefetch
                    : keep_prefetch;
            const std::string relative = member_path(f.index, m, '/');
            tasks.push_back({i, k, m.offset, m.size, a,
                             joined(sub, a == to_wav || a == pcm_to_wav
                                             ? with_extension(relative, ".wav")
                                             : relative),
                             m.codec});
        }
    }
    // Folders that differ in letter case alone, across the inputs too (a
    // loose folder beside a bank's): one, spelt as the first in byte order.
    std::vector<std::string> paths;
    for (const wav_task &t : tasks) paths.push_back(t.relative);
    const folder_spellings spellings = spellings_of(paths);
    if (!spellings.empty())
        for (wav_task &t : tasks) respell(spellings, &t.relative, 0, '/');
}

void close_plan(wav_plan *plan) {
    for (wav_input &f : plan->inputs)
        if (f.in) fclose(f.in);
    for (wav_input &f : plan->inputs) f.in = nullptr;
}

// The bytes of the job that a thread runs that it has said are done, and
// where run_jobs counts them.
static thread_local std::atomic<uint64_t> *job_progress = nullptr;
static thread_local uint64_t job_reported = 0;

void report_progress(uint64_t bytes) {
    if (!job_progress) return;
    *job_progress += bytes;
    job_reported += bytes;
}

void run_jobs(size_t count, unsigned jobs, const std::vector<uint64_t> &sizes,
              const char *items, void (*job)(void *context, size_t i),
              void *context) {
    std::atomic<size_t> next{0}, done{0};
    std::atomic<uint64_t> bytes_done{0};
    const auto work = [&] {
        contain_faults(true);
        job_progress = &bytes_done;
        for (size_t i; (i = next++) < count;) {
            job_reported = 0;
            job(context, i);
            bytes_done += sizes[i] - std::min(job_reported, sizes[i]);
            ++done;
        }
        job_progress = nullptr;
        contain_faults(false);
    };
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < count; ++i) total_bytes += sizes[i];
    const bool terminal = stderr_is_terminal();
    const auto started = std::chrono::steady_clock::now();
    if (jobs < 1) jobs = 1;
    if (jobs > count) jobs = unsigned(count ? count : 1);
    // On a terminal the calling thread shows the progress line while the
    // pool works; else it works too. Where no thread can be started (a
    // build without threads), it works alone.
    std::vector<std::thread> pool;
    try {
        while (pool.size() < (terminal ? jobs : jobs - 1)) pool.emplace_back(work);
    } catch (const std::system_error &) {
    }
    if (terminal && !pool.empty()) {
        // The line is drawn at once (whatever is done by then), then every
        // 200 ms. The time left is
        // that of the bytes still to do at the rate of the last ten seconds
        // (recent_rate): a run whose first items differ from its last,
        // large streams before thousands of short sounds whose time goes to
        // their files more than to their bytes, is given the time of what
        // is left at the speed it now goes, not at the whole run's.
        const bool erases = platform_start_erasing(stderr);
        size_t shown = 0;
        rate_window recent;
        for (unsigned tick = 0; tick == 0 || done < count; ++tick) {
            if (tick != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (tick % 10 != 0) continue;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                              started)
                    .count();
            const uint64_t bytes = bytes_done;
            const double rate = recent_rate(&recent, seconds, bytes);
            const std::string line =
                progress_text(size_t(done), count, items, bytes, total_bytes,
                              rate, time_left(total_bytes - bytes, rate));
            const std::string drawn = redrawn(line, erases, &shown);
            print_text(stderr, "%s", drawn.c_str());
            fflush(stderr);
        }
        print_text(stderr, "%s", cleared(erases, shown).c_str());
        platform_end_erasing(stderr);
    } else {
        work();
    }
    for (std::thread &t : pool) t.join();
}

namespace {

// A codec kept, as the summary names it: -l's CODEC, and the name of the
// codecs games use most, where it is one of them.
std::string codec_words(int32_t codec) {
    if (codec < 0) return "no codec found";
    char tag[8];
    snprintf(tag, sizeof tag, "0x%04x", unsigned(codec) & 0xffff);
    const char *name = codec == 0xFFFF                     ? " Vorbis"
                       : codec == 0x3040 || codec == 0x3041 ? " Opus"
                       : codec == 0x0165                   ? " XMA"
                       : codec == 0x0166                   ? " XMA2"
                       : codec == 0x0001 || codec == 0xFFFE
                           ? " PCM, not 16-bit"
                           : "";
    return tag + std::string(name);
}

// The job of one output of --wav.
struct wav_run {
    const wav_plan *plan;
    const std::string *out_dir;
    std::vector<result> *results;
};

void wav_job(void *context, size_t t) {
    const wav_run &run = *static_cast<wav_run *>(context);
    (*run.results)[t] = run_task(*run.plan, run.plan->tasks[t], *run.out_dir);
}

} // namespace

int unpack_wav(const char *input, const char *out_dir, unsigned jobs,
               const std::vector<const char *> &name_files) {
    const bool list = out_dir == nullptr;
    const std::string out_path = list ? "" : out_dir;
    wav_plan plan;
    plan_wav(input, list ? std::vector<std::string>{}
                         : std::vector<std::string>{out_path},
             name_files, &plan);
    const std::vector<wav_input> &inputs = plan.inputs;
    std::vector<wav_task> &tasks = plan.tasks;
    std::vector<std::string> &lines = plan.lines;
    const bool failed = plan.failed;

    if (list) {
        // The plan, one line an output: what is done, from which input
        // (its path under INPUT), where, and to which path under OUT_DIR.
        std::string text;
        for (const wav_task &t : tasks) {
            const wav_input &f = inputs[t.input];
            text += wav_action_words[t.what];
            text += '\t';
            text += plan.folder ? f.relative
                                : utf8_of(native(plan.input).filename());
            text += '\t' + std::to_string(t.offset) + '\t' + std::to_string(t.size) +
                    '\t' + t.relative + '\n';
        }
        for (const std::string &line : lines)
            print_text(stderr, "%s\n", line.c_str());
        put_bytes(stdout, reinterpret_cast<const uint8_t *>(text.data()),
                  static_cast<uint32_t>(text.size()));
        if (fflush(stdout) != 0) fatal_stream(stdout, "fwrite");
        close_plan(&plan);
        return failed ? 1 : 0;
    }
    // Skipped prefetch copies are not written.
    uint64_t prefetch_skipped = 0;
    std::erase_if(tasks, [&](const wav_task &t) {
        prefetch_skipped += t.what == skip_prefetch;
        return t.what == skip_prefetch;
    });

    // Check first: no two outputs of one path (letter case aside), none the
    // input's own file; then the folders.
    {
        std::vector<std::pair<std::string, uint32_t>> paths;
        for (uint32_t t = 0; t < tasks.size(); ++t)
            paths.push_back({folded(tasks[t].relative), t});
        std::sort(paths.begin(), paths.end());
        for (size_t p = 1; p < paths.size(); ++p)
            if (paths[p].first == paths[p - 1].first)
                fault("%s and %s both give %s",
                      inputs[tasks[paths[p - 1].second].input].path.c_str(),
                      inputs[tasks[paths[p].second].input].path.c_str(),
                      tasks[paths[p].second].relative.c_str());
        for (const wav_task &t : tasks) {
            const std::string path = full_path(out_path, t.relative);
            if (same_file(inputs[t.input].in, path.c_str()) ||
                same_file(inputs[t.input].in, (path + ".partial").c_str()))
                fault("input and output are the same file: %s", path.c_str());
        }
        std::set<std::string> made;
        for (const wav_task &t : tasks) make_folders(out_path, t.relative, &made);
    }

    // The conversions, on jobs threads.
    std::vector<result> results(tasks.size());
    std::vector<uint64_t> sizes;
    for (const wav_task &t : tasks) sizes.push_back(t.size);
    wav_run run{&plan, &out_path, &results};
    run_jobs(tasks.size(), jobs, sizes, "members", wav_job, &run);

    uint64_t converted = 0, kept = 0, prefetch_kept = 0, failures = 0;
    for (size_t t = 0; t < tasks.size(); ++t) {
        for (const std::string &warning : results[t].warnings)
            lines.push_back("warning: " + tasks[t].relative + ": " + warning);
        if (results[t].failed) {
            ++failures;
            lines.push_back(results[t].line);
        } else if (tasks[t].what == keep_prefetch) {
            ++prefetch_kept;
        } else if (tasks[t].what == keep) {
            ++kept;
        } else {
            ++converted;
        }
    }
    for (const std::string &line : lines)
        print_text(stderr, "%s\n", line.c_str());
    if (stderr_is_terminal()) {
        // The codecs kept, the most first, and the containers not read,
        // which the status counts too.
        // (By tag, none found last.)
        std::map<uint32_t, uint64_t> by_codec;
        for (size_t t = 0; t < tasks.size(); ++t)
            if (!results[t].failed && tasks[t].what == keep)
                ++by_codec[uint32_t(tasks[t].codec)];
        std::vector<std::pair<uint64_t, int32_t>> codecs;
        for (const auto &[codec, n] : by_codec)
            codecs.push_back({n, int32_t(codec)});
        std::stable_sort(codecs.begin(), codecs.end(),
                         [](const auto &a, const auto &b) { return a.first > b.first; });
        std::string codec_part;
        for (const auto &[n, codec] : codecs)
            codec_part += (codec_part.empty() ? " (" : ", ") +
                          codec_words(codec) + ": " + std::to_string(n);
        if (!codec_part.empty())
            codec_part += "; left as .wem, for a decoder of their codec)";
        std::vector<std::string> unread;
        for (const wav_input &f : inputs)
            if (!f.in) unread.push_back(f.path);
        std::string unread_part;
        if (!unread.empty()) {
            unread_part = ", " + std::to_string(unread.size()) +
                          (unread.size() == 1 ? " container" : " containers") +
                          " not read (";
            for (size_t i = 0; i < unread.size() && i < 3; ++i)
                unread_part += (i ? ", " : "") + unread[i];
            if (unread.size() > 3)
                unread_part += " and " + std::to_string(unread.size() - 3) + " more";
            unread_part += ")";
        }
        print_text(stderr,
                   "%llu converted, %llu kept by codec%s, %llu prefetch copies "
                   "skipped, %llu prefetch copies kept, %llu failed%s\n",
                   static_cast<unsigned long long>(converted),
                   static_cast<unsigned long long>(kept), codec_part.c_str(),
                   static_cast<unsigned long long>(prefetch_skipped),
                   static_cast<unsigned long long>(prefetch_kept),
                   static_cast<unsigned long long>(failures),
                   unread_part.c_str());
    }
    close_plan(&plan);
    return failed || failures ? 1 : 0;
}

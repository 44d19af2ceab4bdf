// progress: the line that a run on a pool of threads shows on a terminal
// (run_jobs, wav.cpp): its text, the time left, and how it is drawn over
// the one before.
#include <cmath>
#include <cstdio>

#include "wav.hpp"

double recent_rate(rate_window *w, double seconds, uint64_t bytes) {
    auto &s = w->samples;
    // The oldest sample kept is the last of those ten seconds old or more.
    while (s.size() > 1 && seconds - s[1].first >= 10) s.pop_front();
    const double window = seconds - s.front().first;
    const uint64_t done = bytes - s.front().second;
    s.emplace_back(seconds, bytes);
    return window > 0 ? double(done) / window : 0;
}

double time_left(uint64_t bytes_left, double rate) {
    if (bytes_left == 0) return 0;
    if (!(rate > 0)) return -1;
    return double(bytes_left) / rate;
}

std::string progress_text(size_t done, size_t count, const char *items,
                          uint64_t bytes_done, uint64_t total_bytes,
                          double rate, double left) {
    char text[200];
    int n = snprintf(text, sizeof text, "%zu/%zu %s, %.1f of %.1f MiB, %.1f MiB/s",
                     done, count, items, double(bytes_done) / 1048576.0,
                     double(total_bytes) / 1048576.0, rate / 1048576.0);
    // Whole seconds, rounded up: work still to do never shows as 0 s.
    if (left >= 0 && n > 0 && size_t(n) < sizeof text)
        snprintf(text + n, sizeof text - size_t(n), ", %.0f s left",
                 std::ceil(left));
    return text;
}

std::string redrawn(const std::string &line, bool erases, size_t *shown) {
    std::string out = "\r" + line;
    if (erases)
        out += "\033[K";
    else if (*shown > line.size())
        out.append(*shown - line.size(), ' ');
    *shown = line.size();
    return out;
}

std::string cleared(bool erases, size_t shown) {
    if (erases) return "\r\033[K";
    std::string out(shown + 2, ' ');
    out.front() = out.back() = '\r';
    return out;
}

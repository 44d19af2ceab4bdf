// The progress line of a run on a pool of threads (lib/progress.cpp): its
// text, the time left from the bytes still to do at the rate of the last
// ten seconds, and how it is drawn where a terminal takes the erase
// sequence and where it does not.
#include <gtest/gtest.h>

#include "wav.hpp"

namespace {

constexpr uint64_t mib = 1 << 20;

// The rate after bytes done at a steady pace, a sample each 200 ms, from
// `from` to `to` seconds, starting at bytes and growing by per_second.
double run_for(rate_window *w, double from, double to, uint64_t *bytes,
               uint64_t per_second) {
    double rate = 0;
    for (int i = 1; from + i * 0.2 <= to + 1e-9; ++i) {
        *bytes += per_second / 5;
        rate = recent_rate(w, from + i * 0.2, *bytes);
    }
    return rate;
}

} // namespace

// A game of large streams first, then thousands of short sounds: after the
// streams, the rate is the short sounds' own, and so is the time left.
// (The rate of the whole run would give 2 s for what takes 90.)
TEST(Progress, TimeLeftAtTheRateOfTheLastTenSeconds) {
    rate_window w;
    uint64_t bytes = 0;
    const uint64_t total = 1000 * mib + mib / 2;
    EXPECT_NEAR(run_for(&w, 0, 9, &bytes, 100 * mib), 100.0 * mib, 1);
    EXPECT_NEAR(time_left(total - bytes, 100.0 * mib), 1.005, 1e-6);
    // Eleven seconds later, the window holds the short sounds alone.
    const double rate = run_for(&w, 9, 20, &bytes, 1 * mib);
    EXPECT_NEAR(rate, 1.0 * mib, 0.01 * mib);
    EXPECT_NEAR(time_left(total - bytes, rate), 89.5, 0.01);
    EXPECT_EQ(progress_text(7017, 10000, "members", bytes, total, rate,
                            time_left(total - bytes, rate)),
              "7017/10000 members, 911.0 of 1000.5 MiB, 1.0 MiB/s, 90 s left");
}

// Nothing done of late (the first items, or a large one, under way): no
// time is shown, rather than 0 s. What is left below a second shows as
// 1 s; nothing left, as 0 s.
TEST(Progress, TimeLeftUnknownRoundedUpAndNone) {
    rate_window w;
    EXPECT_EQ(recent_rate(&w, 0, 0), 0);
    EXPECT_EQ(time_left(5 * mib, 0), -1);
    EXPECT_EQ(progress_text(0, 8, "members", 0, 5 * mib, 0, -1),
              "0/8 members, 0.0 of 5.0 MiB, 0.0 MiB/s");
    uint64_t bytes = 0;
    run_for(&w, 0, 4, &bytes, 10 * mib);
    // Twelve seconds of a large member under way.
    double rate = 0;
    for (int i = 1; i <= 60; ++i) rate = recent_rate(&w, 4 + i * 0.2, bytes);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(time_left(mib, rate), -1);
    EXPECT_EQ(progress_text(7017, 10000, "members", 700 * mib, 1000 * mib,
                            100.0 * mib, time_left(30 * mib, 100.0 * mib)),
              "7017/10000 members, 700.0 of 1000.0 MiB, 100.0 MiB/s, 1 s left");
    EXPECT_EQ(time_left(0, 0), 0);
}

// With the erase sequence, each line ends with it; without (a console
// whose virtual-terminal processing cannot be turned on), a shorter line
// is followed by spaces over what is left of the longer one, and the
// line is cleared with spaces.
TEST(Progress, RedrawnWithOrWithoutTheEraseSequence) {
    size_t shown = 0;
    EXPECT_EQ(redrawn("10/20 members", true, &shown), "\r10/20 members\033[K");
    EXPECT_EQ(redrawn("9/20", true, &shown), "\r9/20\033[K");
    EXPECT_EQ(cleared(true, shown), "\r\033[K");
    shown = 0;
    EXPECT_EQ(redrawn("10/20 members", false, &shown), "\r10/20 members");
    EXPECT_EQ(shown, 13u);
    EXPECT_EQ(redrawn("9/20", false, &shown), "\r9/20         ");
    EXPECT_EQ(redrawn("11/20 members, more", false, &shown),
              "\r11/20 members, more");
    EXPECT_EQ(cleared(false, shown), "\r" + std::string(19, ' ') + "\r");
}

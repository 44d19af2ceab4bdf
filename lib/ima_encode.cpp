// ima_encode: the IMA ADPCM block encoder (ima_encode.hpp). Each channel's
// part of each block is searched on its own, by a pruned search over the
// decoder's states (predictor, step index), sample by sample: the error of
// every path is the decoder's, computed with its exact arithmetic, and the
// path with the least squared error gives the part's step index and codes.
// The codes that each state tries are worked out eight states at a time in
// SIMD lanes (SSE2 on x86-64, NEON on 64-bit Arm), or one state at a time in
// the portable form, which gives the same numbers and so the same bytes.
#include "ima_encode.hpp"
#include "ima_tables.hpp"
#include "vector_set.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <quillmere/util.hpp>

namespace {

inline int32_t clamp_16(int32_t v) {
    return v < -32768 ? -32768 : v > 32767 ? 32767 : v;
}

// ---------------------------------------------------------------------------
// The search over one part
//
// A state is what the decoder holds between two samples: the predictor
// (the last sample) and the step index. From the header the decoder starts
// at the header sample and the part's step index, any of 89: the search
// starts from all 89 states. At each following sample every state kept is
// followed by the two codes whose differences lie either side of the
// input's (the nearest one among them), and by the largest code towards
// the input (the largest step next), each giving a new state and its
// path's squared error so far; where one of the two reaches a rail, the
// largest code towards that rail lands on the same sample and is followed
// too. Paths that reach states that differ by less than about a hundredth
// of their step (the same step index, predictors in the same bucket of
// 2^merge_shift) are merged, the one with the lesser error kept: whatever
// follows, both go on alike, and the beam keeps different paths rather
// than near copies of one. Then the beam states of least error are kept,
// and at each step index that has none of them, its state of least error:
// a path that has grown its step ahead of a sudden loud sound costs more
// than the others until the sound comes, and would otherwise be dropped
// before it pays. At the part's end the path of least error is traced
// back.
//
// Only the codes tried within twice the last sample's spread (the beam-th
// error) of the least are merged and ranked for the beam; the others can
// only be kept as their step index's least. Where those within make no
// more than beam candidates, every code tried is merged.
//
// The beam's history (each kept state's parent and code) is held for up to
// window samples. A longer part is committed half a window at a time: the
// codes of the best path so far, up to half a window back, are written, and
// the states that do not descend from it are dropped (after that many
// samples, the kept paths nearly always share that start).

constexpr uint32_t beam = 128;
constexpr uint32_t window = 4096;
constexpr uint32_t seeds = 89;
// The beam, and one state more at each step index (the seeds fit too).
constexpr uint32_t kept_most = beam + 89;
// The states are tried eight at a time (a group): the last group's states
// past the ones kept are padding, whose codes are not counted.
constexpr uint32_t group = 8;
constexpr uint32_t groups_most = (kept_most + group - 1) / group;
constexpr uint32_t states_most = groups_most * group;
// Each group's codes tried: its eight states' nearer code, their farther
// one, their largest code up and their largest code down, in that order
// (a code that is not tried holds its place, marked).
constexpr uint32_t candidates_most = 4 * states_most;
static_assert(kept_most <= 4096, "a history entry holds the parent in 12 bits");

// Predictors merge in buckets of 2^merge_shift[i] at step index i: between
// step / 128 and step / 64 wide, at least 1. A bucket is the predictor + 32768
// with its low merge_shift bits cleared.
constexpr std::array<uint32_t, 89> merge_shift = [] {
    std::array<uint32_t, 89> m{};
    for (uint32_t i = 0; i < 89; ++i) {
        uint32_t sh = 0;
        while ((step_table[i] >> (sh + 1)) >= 64) ++sh;
        m[i] = sh;
    }
    return m;
}();

// A state's bucket and step index, in 23 bits; bit 31 marks a code not
// tried.
constexpr uint32_t not_tried = uint32_t{1} << 31;
inline uint32_t merge_key(int32_t pred, uint32_t index) {
    const uint32_t low = (uint32_t{1} << merge_shift[index]) - 1;
    return (static_cast<uint32_t>(pred + 32768) & ~low) << 7 | index;
}

// A candidate's rank: its error, then its merge key, in one 64-bit number
// (41 + 23 bits) that orders the candidates (distinct keys give distinct
// ranks); a code not tried ranks last of all. Errors are kept relative to
// the best path's and capped, so that the next sample's (at most 2^32 more)
// fit in 41 bits: a path that far behind never comes back.
constexpr uint64_t error_cap = (uint64_t{1} << 41) - (uint64_t{1} << 32);
constexpr uint64_t no_rank = ~uint64_t{0};

// The hash table that merges paths: open addressing, in each entry the
// number of a candidate (1 to m), 0 for none; emptied after each sample.
constexpr uint32_t table_bits = [] {
    uint32_t bits = 0;
    while ((uint32_t{1} << bits) < 2 * candidates_most) ++bits;
    return bits;
}();

// The bins that the selection counts errors in.
constexpr uint32_t bins = 64;

struct search_space {
    // The kept states (padded to whole groups): predictor, step index and
    // its step, error.
    std::vector<int16_t> pred, index, step;
    std::vector<uint64_t> error;
    // This sample's codes tried (raw candidates), group by group as above:
    // the predictor each reaches, its merge key (which holds the step
    // index), its squared miss of the input, where it came from (the kept
    // state's slot | the code << 12), and its rank.
    std::vector<int16_t> r_pred;
    std::vector<uint32_t> r_key, r_square;
    std::vector<uint16_t> r_from;
    std::vector<uint64_t> r_rank;
    // The raw candidates that are merged, and the candidates once merged,
    // 1 to m: the raw candidate of least rank at each merge key, its rank,
    // the key and its entry in the table, and the selection's bin.
    std::vector<uint16_t> inside, c_raw;
    std::vector<uint64_t> c_rank;
    std::vector<uint32_t> c_key, c_entry;
    std::vector<uint8_t> c_bin;
    std::vector<uint16_t> table;
    std::vector<uint64_t> boundary;
    // history[row * kept_most + slot]: a kept state's parent and code; the
    // number of states kept in each row.
    std::vector<uint16_t> history, row_live;
    std::vector<uint8_t> mark, next_mark;
    // The part: its input samples, then its codes (code j for sample j).
    std::vector<int32_t> target;
    std::vector<uint8_t> codes;

    explicit search_space(uint32_t part_samples)
        : pred(states_most), index(states_most), step(states_most),
          error(states_most), r_pred(candidates_most),
          r_key(candidates_most), r_square(candidates_most),
          r_from(candidates_most), r_rank(candidates_most),
          inside(candidates_most), c_raw(candidates_most + 1),
          c_rank(candidates_most + 1), c_key(candidates_most + 1),
          c_entry(candidates_most + 1), c_bin(candidates_most + 1),
          table(size_t{1} << table_bits), boundary(candidates_most),
          history(size_t{std::min(part_samples - 1, window)} * kept_most),
          row_live(std::min(part_samples - 1, window)),
          mark(kept_most), next_mark(kept_most), target(part_samples),
          codes(part_samples) {
        c_key[0] = ~uint32_t{0};
    }
};

// ---------------------------------------------------------------------------
// The codes tried from each state
//
// For a state (predictor p, step s) and the input x, d = x - p: the codes
// towards the input have its sign (negative where d <= 0). Their
// differences, by magnitude m, grow with m: s/8 + (m & 4: s) + (m & 2: s/2)
// + (m & 1: s/4). The number c of the 16 differences that lie on the input's
// side of d (those below d where d > 0, those at or below |d| in magnitude
// where d <= 0), less the 8 of the other side, is 0 where |d| - s/8 (less 1
// where d > 0) is negative, else 1 + the largest m whose difference less s/8
// is at most that: the greedy quantizer's three steps find it. The two
// codes either side of d are then the magnitudes min(c, 7) and one less
// towards the input, where min(c, 7) is 0 the magnitude 0 away from it.

// The four codes tried from the state in slot k (in lane k % 8 of its
// group), in the portable form.
void try_state(search_space &s, uint32_t k, uint32_t live, int32_t x) {
    const int32_t p = s.pred[k], st = s.step[k];
    const auto i = static_cast<uint32_t>(s.index[k]);
    const int32_t d = x - p;
    const bool above = d > 0;
    int32_t w = (above ? d : -d) - (st >> 3) - above;
    uint32_t c = 0;
    if (w >= 0) {
        uint32_t m = 0;
        if (w >= st) m = 4, w -= st;
        if (w >= st >> 1) m |= 2, w -= st >> 1;
        if (w >= st >> 2) m |= 1;
        c = m + 1;
    }
    const uint32_t towards = above ? 0 : 8;
    const uint32_t far = towards | std::min(c, 7u);
    const uint32_t near = c == 0 ? towards ^ 8 : towards | (std::min(c, 7u) - 1);
    const uint32_t base = (k / group) * 4 * group + k % group;
    auto code = [&](uint32_t kind, uint32_t n, bool tried) {
        const uint32_t r = base + kind * group;
        const int32_t np = clamp_16(p + code_diff(st, n));
        const int32_t miss = np - x;
        s.r_pred[r] = static_cast<int16_t>(np);
        s.r_key[r] = merge_key(np, next_index(i, n)) | (tried ? 0 : not_tried);
        s.r_square[r] = static_cast<uint32_t>(miss) * static_cast<uint32_t>(miss);
        s.r_from[r] = static_cast<uint16_t>(k | n << 12);
        return np;
    };
    const bool state = k < live;
    const int32_t near_p = code(0, near, state), far_p = code(1, far, state);
    // The one of the two with the greater difference, and the lesser.
    const int32_t upper = above ? far_p : near_p, lower = above ? near_p : far_p;
    code(2, 7, state && far != 7 && (d >= 0 || upper == 32767));
    code(3, 15, state && far != 15 && (d < 0 || lower == -32768));
}

#if defined(QUILLMERE_SSE2) || defined(QUILLMERE_NEON)
#include "search_lanes.hpp"

// shift_from[b]: the first step index whose merge_shift is more than b.
constexpr uint32_t shift_bits = 8;
constexpr std::array<int16_t, shift_bits> shift_from = [] {
    std::array<int16_t, shift_bits> f{};
    for (uint32_t b = 0; b < shift_bits; ++b) {
        uint32_t i = 0;
        while (i < 89 && merge_shift[i] <= b) ++i;
        f[b] = static_cast<int16_t>(i);
    }
    return f;
}();
static_assert(merge_shift[88] <= shift_bits);

// The same for the eight states of group g, one in each lane.
void try_group(search_space &s, uint32_t g, uint32_t live, int32_t x) {
    const v16 zero = splat_v16(0), one = splat_v16(1), bias = splat_v16(-32768);
    const v16 p = load_v16(&s.pred[g * group]);
    const v16 st = load_v16(&s.step[g * group]);
    const v16 i = load_v16(&s.index[g * group]);
    const v16 xs = splat_v16(static_cast<int16_t>(x));
    // Predictors and the input as unsigned (+ 32768): d where d > 0, -d
    // where d < 0, |d|.
    const v16 pu = xor_v16(p, bias), xu = xor_v16(xs, bias);
    const v16 d_up = sub_or_zero_v16(xu, pu), d_down = sub_or_zero_v16(pu, xu);
    const v16 not_above = equal_v16(d_up, zero);
    const v16 a = or_v16(d_up, d_down);
    const v16 s8 = shift_right_v16<3>(st), s2 = shift_right_v16<1>(st),
              s4 = shift_right_v16<2>(st);
    const v16 less = add_v16(s8, and_not_v16(one, not_above));
    const v16 counted = equal_v16(sub_or_zero_v16(less, a), zero);
    v16 w = sub_or_zero_v16(a, less);
    const v16 b4 = equal_v16(sub_or_zero_v16(st, w), zero);
    w = sub_v16(w, and_v16(b4, st));
    const v16 b2 = equal_v16(sub_or_zero_v16(s2, w), zero);
    w = sub_v16(w, and_v16(b2, s2));
    const v16 b1 = equal_v16(sub_or_zero_v16(s4, w), zero);
    const v16 m = or_v16(or_v16(and_v16(b4, splat_v16(4)), and_v16(b2, splat_v16(2))),
                         and_v16(b1, one));
    const v16 seven = splat_v16(7), eight = splat_v16(8);
    const v16 far_m = min_v16(and_v16(add_v16(m, one), counted), seven);
    const v16 near_m = sub_or_zero_v16(far_m, one);
    const v16 away = equal_v16(far_m, zero);
    const v16 near_negative = xor_v16(not_above, away);
    const v16 slots = count_v16(static_cast<int16_t>(g * group));
    const v16 state = greater_v16(splat_v16(static_cast<int16_t>(live)), slots);
    const size_t base = size_t{g} * 4 * group;

    // The bucket mask's low bits at step index ni: merge_shift[ni] of them.
    auto low_bits = [&](v16 ni) {
        v16 low = zero;
        for (uint32_t b = 0; b < shift_bits; ++b)
            low = or_v16(low, and_v16(greater_v16(ni, splat_v16(static_cast<int16_t>(shift_from[b] - 1))),
                                      splat_v16(static_cast<int16_t>(1 << b))));
        return low;
    };
    // One code for each lane: its predictor from the two parts of its
    // difference (each within 16 bits, of one sign, so that two saturated
    // additions clamp as one would), its next step index and the mask of
    // lanes where it is tried.
    auto write = [&](uint32_t kind, v16 np, v16 n, v16 ni, v16 tried) {
        const size_t r = base + kind * group;
        store_v16(&s.r_pred[r], np);
        const v16 npu = xor_v16(np, bias);
        const v16 bucket = and_not_v16(npu, low_bits(ni));
        const v16 key_lo = or_v16(shift_left_v16<7>(bucket), ni);
        const v16 key_hi = or_v16(shift_right_v16<9>(bucket),
                                  and_not_v16(bias, tried));
        store_32(&s.r_key[r], key_lo, key_hi);
        store_squares(&s.r_square[r], or_v16(sub_or_zero_v16(npu, xu),
                                             sub_or_zero_v16(xu, npu)));
        store_v16(reinterpret_cast<int16_t *>(&s.r_from[r]),
                  or_v16(slots, shift_left_v16<12>(n)));
    };
    auto negate = [](v16 v, v16 negative) {
        return sub_v16(xor_v16(v, negative), negative);
    };
    auto magnitude = [&](v16 mag, v16 negative, v16 &np, v16 &n, v16 &ni) {
        const v16 two = splat_v16(2), four = splat_v16(4);
        const v16 part = add_v16(add_v16(s8, and_v16(equal_v16(and_v16(mag, two), two), s2)),
                                 and_v16(equal_v16(and_v16(mag, one), one), s4));
        const v16 big = and_v16(equal_v16(and_v16(mag, four), four), st);
        np = add_saturated_v16(add_saturated_v16(p, negate(part, negative)),
                               negate(big, negative));
        n = or_v16(mag, and_v16(negative, eight));
        // index_table: -1 below magnitude 4, then 2, 4, 6, 8.
        const v16 move = or_v16(sub_v16(add_v16(mag, mag), splat_v16(6)),
                                greater_v16(four, mag));
        ni = min_v16(max_v16(add_v16(i, move), zero), splat_v16(88));
    };
    v16 near_p, near_n, near_i, far_p, far_n, far_i;
    magnitude(near_m, near_negative, near_p, near_n, near_i);
    magnitude(far_m, not_above, far_p, far_n, far_i);
    write(0, near_p, near_n, near_i, state);
    write(1, far_p, far_n, far_i, state);
    const v16 upper = or_v16(and_v16(not_above, near_p), and_not_v16(far_p, not_above));
    const v16 lower = or_v16(and_v16(not_above, far_p), and_not_v16(near_p, not_above));
    const v16 largest = add_v16(add_v16(s8, s2), s4);
    const v16 top_i = min_v16(add_v16(i, eight), splat_v16(88));
    const v16 up_p = add_saturated_v16(add_saturated_v16(p, largest), st);
    const v16 down_p = sub_saturated_v16(sub_saturated_v16(p, largest), st);
    // Tried where the two either side hold no such code, and where the
    // input is that way or one of the two is at that rail.
    const v16 up = and_not_v16(and_v16(state, or_v16(equal_v16(d_down, zero),
                                                     equal_v16(upper, splat_v16(32767)))),
                               equal_v16(far_n, seven));
    const v16 down = and_not_v16(
        and_not_v16(state, and_not_v16(equal_v16(d_down, zero), equal_v16(lower, bias))),
        equal_v16(far_n, splat_v16(15)));
    write(2, up_p, seven, top_i, up);
    write(3, down_p, splat_v16(15), top_i, down);
}
#endif

// ---------------------------------------------------------------------------
// The search

inline uint32_t parent_of(uint16_t entry) { return entry & 0xfffu; }
inline uint8_t code_of(uint16_t entry) {
    return static_cast<uint8_t>(entry >> 12);
}

// Merges the raw candidates s.inside[0 .. count - 1] into candidates 1 to
// m, the one of least rank kept at each merge key; returns m. The table is
// left empty.
uint32_t merge(search_space &s, uint32_t count) {
    const uint32_t mask = (uint32_t{1} << table_bits) - 1;
    uint16_t *const table = s.table.data();
    uint32_t m = 0;
    for (uint32_t at = 0; at < count; ++at) {
        const uint32_t r = s.inside[at];
        const uint32_t key = s.r_key[r];
        const uint64_t rank = s.r_rank[r];
        uint32_t h = (key * 2654435761u) >> (32 - table_bits);
        uint32_t slot = table[h];
        // Past other keys' entries to this key's or an empty one, in one
        // test (c_key[0] matches no key): they are few, the table being
        // mostly empty.
        while (uint64_t{s.c_key[slot] ^ key} * slot != 0) {
            h = (h + 1) & mask;
            slot = table[h];
        }
        // A new candidate (slot 0) or one merged into, written alike
        // (without branches: which of the two comes is not to be
        // foreseen).
        const uint32_t empty = slot == 0;
        const uint32_t j = slot | ((0u - empty) & (m + 1));
        const uint64_t better = uint64_t{0} - (empty | (rank < s.c_rank[j]));
        s.c_raw[j] = static_cast<uint16_t>((r & better) | (s.c_raw[j] & ~better));
        s.c_rank[j] = (rank & better) | (s.c_rank[j] & ~better);
        s.c_key[j] = key;
        s.c_entry[j] = h;
        table[h] = static_cast<uint16_t>(j);
        m += empty;
    }
    for (uint32_t j = 1; j <= m; ++j) table[s.c_entry[j]] = 0;
    return m;
}

// Commits the first half of a full window (see above): writes the codes of
// the best path's first half, drops the kept states that do not descend
// from it, and moves the window on. Returns the slot that the committed
// path leaves from in the row before the window (from the first window:
// the start's step index).
uint32_t commit_half(search_space &s, uint32_t &live, uint32_t &rows,
                     uint32_t &first_sample) {
    const uint32_t half = rows / 2;
    uint32_t best = 0;
    for (uint32_t k = 1; k < live; ++k)
        if (s.error[k] < s.error[best]) best = k;
    uint32_t at = best;
    for (uint32_t r = rows; r-- > half;)
        at = parent_of(s.history[size_t{r} * kept_most + at]);
    const uint32_t ancestor = at;
    for (uint32_t r = half; r-- > 0;) {
        const uint16_t h = s.history[size_t{r} * kept_most + at];
        s.codes[first_sample + r] = code_of(h);
        at = parent_of(h);
    }
    // Which kept states descend from the committed path, row by row.
    std::fill(s.mark.begin(), s.mark.end(), uint8_t{0});
    s.mark[ancestor] = 1;
    for (uint32_t r = half; r < rows; ++r) {
        const uint16_t *row = &s.history[size_t{r} * kept_most];
        for (uint32_t k = 0; k < s.row_live[r]; ++k)
            s.next_mark[k] = s.mark[parent_of(row[k])];
        std::swap(s.mark, s.next_mark);
    }
    uint16_t *last = &s.history[size_t{rows - 1} * kept_most];
    uint32_t kept = 0;
    for (uint32_t k = 0; k < live; ++k)
        if (s.mark[k]) {
            s.pred[kept] = s.pred[k];
            s.index[kept] = s.index[k];
            s.step[kept] = s.step[k];
            s.error[kept] = s.error[k];
            last[kept] = last[k];
            ++kept;
        }
    live = kept;
    s.row_live[rows - 1] = static_cast<uint16_t>(kept);
    std::memmove(s.history.data(), s.history.data() + size_t{half} * kept_most,
                 size_t{rows - half} * kept_most * sizeof(uint16_t));
    std::memmove(s.row_live.data(), s.row_live.data() + half,
                 (rows - half) * sizeof(uint16_t));
    rows -= half;
    first_sample += half;
    return at;
}

// Searches the part held in s.target (n samples, n >= 2): its codes go to
// s.codes[1 .. n - 1]; returns its step index. portable: the portable form
// of the codes tried, where there is a vector one.
uint32_t search_part(search_space &s, uint32_t n, bool portable) {
    const int32_t *const x = s.target.data();
    uint32_t live = seeds;
    for (uint32_t i = 0; i < seeds; ++i) {
        s.pred[i] = static_cast<int16_t>(x[0]);
        s.index[i] = static_cast<int16_t>(i);
        s.step[i] = static_cast<int16_t>(step_table[i]);
        s.error[i] = 0;
    }
    const uint16_t *const c_raw = s.c_raw.data();
    const uint64_t *const c_rank = s.c_rank.data();
    int64_t start = -1;
    uint32_t rows = 0, first_sample = 1;
    uint64_t spread = 0; // the beam-th error kept, relative to the least
    for (uint32_t t = 1; t < n; ++t) {
        if (rows == window) {
            const uint32_t from = commit_half(s, live, rows, first_sample);
            if (start < 0) start = from;
        }
        const int32_t xt = x[t];
        // The padding past the states kept: any state will do.
        const uint32_t groups = (live + group - 1) / group;
        for (uint32_t k = live; k < groups * group; ++k) {
            s.pred[k] = 0;
            s.index[k] = 0;
            s.step[k] = static_cast<int16_t>(step_table[0]);
            s.error[k] = 0;
        }
#if defined(QUILLMERE_SSE2) || defined(QUILLMERE_NEON)
        if (!portable)
            for (uint32_t g = 0; g < groups; ++g) try_group(s, g, live, xt);
        else
#endif
            for (uint32_t k = 0; k < groups * group; ++k)
                try_state(s, k, live, xt);
        (void)portable;
        const uint32_t raw = groups * 4 * group;
        // The least error: one of the two codes either side of the input.
        uint64_t least = no_rank;
        for (uint32_t k = 0; k < live; ++k) {
            const size_t r = (k / group) * 4 * group + k % group;
            least = std::min(least, s.error[k] + std::min(s.r_square[r],
                                                          s.r_square[r + group]));
        }
        // Each raw candidate's rank, each step index's least, and those
        // within the limit.
        const uint64_t limit = std::min(least + spread + spread + 64, error_cap);
        const uint64_t top = limit << 23 | 0x7fffff;
        uint64_t index_least[89];
        uint16_t index_raw[89];
        std::fill(index_least, index_least + 89, no_rank);
        uint32_t within = 0;
        for (uint32_t g = 0; g < groups; ++g)
            for (uint32_t kind = 0; kind < 4; ++kind) {
                const uint32_t first = (g * 4 + kind) * group;
                const uint64_t *const e = &s.error[g * group];
                for (uint32_t lane = 0; lane < group; ++lane) {
                    const uint32_t r = first + lane;
                    const uint32_t key = s.r_key[r];
                    const uint64_t rank =
                        ((e[lane] + s.r_square[r]) << 23 | key) |
                        (uint64_t{0} - (key >> 31));
                    s.r_rank[r] = rank;
                    // (Without branches: whether a rank is the least so
                    // far is not to be foreseen.)
                    const uint32_t i = key & 127;
                    const uint64_t was = index_least[i];
                    const uint64_t less = uint64_t{0} - (rank < was);
                    index_least[i] = (rank & less) | (was & ~less);
                    index_raw[i] = static_cast<uint16_t>(
                        (r & less) | (index_raw[i] & ~less));
                    s.inside[within] = static_cast<uint16_t>(r);
                    within += rank <= top;
                }
            }
        uint32_t m = merge(s, within);
        if (m <= beam) {
            uint32_t tried = 0;
            for (uint32_t r = 0; r < raw; ++r) {
                s.inside[tried] = static_cast<uint16_t>(r);
                tried += s.r_rank[r] != no_rank;
            }
            if (tried > within) m = merge(s, tried);
        }
        uint32_t kept = 0;
        uint16_t *const row = &s.history[size_t{rows} * kept_most];
        auto keep = [&](uint32_t r, uint64_t rank) {
            const uint32_t i = s.r_key[r] & 127;
            s.pred[kept] = s.r_pred[r];
            s.index[kept] = static_cast<int16_t>(i);
            s.step[kept] = static_cast<int16_t>(step_table[i]);
            s.error[kept] = std::min((rank >> 23) - least, error_cap);
            row[kept] = s.r_from[r];
            ++kept;
        };
        if (m > beam) {
            // The beam-th rank, among the candidates merged: their
            // errors counted in bins whose width follows the last
            // sample's spread, and only the bin that holds the beam-th
            // ordered.
            const uint32_t width =
                static_cast<uint32_t>(std::bit_width(spread / (bins / 2)));
            uint32_t count[bins] = {};
            for (uint32_t j = 1; j <= m; ++j) {
                const uint64_t b = ((c_rank[j] >> 23) - least) >> width;
                s.c_bin[j] = static_cast<uint8_t>(b < bins ? b : bins - 1);
                ++count[s.c_bin[j]];
            }
            uint32_t edge = 0, below = 0;
            while (below + count[edge] < beam) below += count[edge++];
            uint32_t held = 0;
            for (uint32_t j = 1; j <= m; ++j)
                if (s.c_bin[j] == edge) s.boundary[held++] = c_rank[j];
            const uint32_t need = beam - below;
            const auto nth = static_cast<std::ptrdiff_t>(need - 1);
            const auto end = static_cast<std::ptrdiff_t>(held);
            std::nth_element(s.boundary.begin(), s.boundary.begin() + nth,
                             s.boundary.begin() + end);
            const uint64_t last = s.boundary[need - 1];
            // (Each written, and counted where it is kept.)
            for (uint32_t j = 1; j <= m; ++j) {
                const uint32_t at = kept;
                keep(c_raw[j], c_rank[j]);
                kept = at + (c_rank[j] <= last);
            }
            // Each step index's least, where it is not among the beam.
            for (uint32_t i = 0; i < 89; ++i)
                if (index_least[i] != no_rank && index_least[i] > last)
                    keep(index_raw[i], index_least[i]);
            spread = (last >> 23) - least;
        } else {
            spread = 0;
            for (uint32_t j = 1; j <= m; ++j) {
                keep(c_raw[j], c_rank[j]);
                spread = std::max(spread, (c_rank[j] >> 23) - least);
            }
        }
        live = kept;
        s.row_live[rows++] = static_cast<uint16_t>(kept);
    }
    uint32_t best = 0;
    for (uint32_t k = 1; k < live; ++k)
        if (s.error[k] < s.error[best]) best = k;
    uint32_t at = best;
    for (uint32_t r = rows; r-- > 0;) {
        const uint16_t h = s.history[size_t{r} * kept_most + at];
        s.codes[first_sample + r] = code_of(h);
        at = parent_of(h);
    }
    return start < 0 ? at : static_cast<uint32_t>(start);
}

// ---------------------------------------------------------------------------
// Blocks

struct geometry {
    uint32_t channels, block_size, bytes_per_channel, samples;
};

// The decoder's checks of a geometry, with its lines.
geometry check_geometry(uint32_t channels, uint32_t block_size) {
    if (channels == 0 || block_size == 0)
        fatal_message("zero channels or block size");
    if (block_size % channels != 0)
        fatal_message("block size doesn't divide evenly by channels");
    const uint32_t bytes_per_channel = block_size / channels;
    if (bytes_per_channel % 4 != 0)
        fatal_message("expected multiple of 4 bytes per channel");
    if (bytes_per_channel == 4)
        fatal_message("expected more than 4 bytes per channel");
    return {channels, block_size, bytes_per_channel,
            2 * (bytes_per_channel - 4)};
}

// Encodes block b's part of channel c into out (the block's part), and
// returns the squared error of its decoded samples over the frames given.
uint64_t encode_part(search_space &s, const geometry &g, const int16_t *pcm,
                     uint64_t frames, uint64_t b, uint32_t c, bool big_endian,
                     bool portable, uint8_t *out) {
    const uint32_t n = g.samples;
    const uint64_t first = b * n;
    const uint64_t given = std::min<uint64_t>(n, frames - first);
    for (uint32_t f = 0; f < n; ++f) {
        const uint64_t frame = first + std::min<uint64_t>(f, given - 1);
        s.target[f] = pcm[frame * g.channels + c];
    }
    // Only the samples given are searched: the padding of a last block that
    // they do not fill counts for nothing, and a block of a huge size for a
    // short input would otherwise cost the search of all of it.
    const auto searched = static_cast<uint32_t>(std::max<uint64_t>(given, 2));
    const uint32_t step_index = search_part(s, searched, portable);
    const auto header = static_cast<uint16_t>(s.target[0]);
    if (big_endian)
        write_16_be(header, out);
    else
        write_16_le(header, out);
    out[2] = static_cast<uint8_t>(step_index);
    out[3] = 0;
    uint8_t *const codes = out + 4;
    std::memset(codes, 0, g.bytes_per_channel - 4);
    // The samples decoded from the codes written, against the input's.
    int32_t pred = s.target[0];
    uint32_t index = step_index;
    uint64_t error = 0;
    for (uint32_t j = 1; j < n; ++j) {
        // Past them, codes 0 and 8 in turn: the smallest difference, up
        // and down, while the step shrinks, so that the padding stays
        // about the last sample.
        const uint32_t code = j < searched ? s.codes[j] : (j - searched) % 2 * 8;
        codes[(j - 1) / 2] |= static_cast<uint8_t>(j % 2 ? code : code << 4);
        pred = clamp_16(pred + code_diff(step_table[index], code));
        index = next_index(index, code);
        const int64_t miss = pred - s.target[j];
        if (j < given) error += static_cast<uint64_t>(miss * miss);
    }
    return error;
}

} // namespace

uint32_t ms_ima_frames_per_block(uint32_t channels, uint32_t block_size) {
    return check_geometry(channels, block_size).samples;
}

bool ms_ima_search_has_lanes() {
#if defined(QUILLMERE_SSE2) || defined(QUILLMERE_NEON)
    return true;
#else
    return false;
#endif
}

uint64_t ms_ima_blocks(uint64_t frames, uint32_t channels,
                       uint32_t block_size) {
    const uint32_t n = check_geometry(channels, block_size).samples;
    return frames / n + (frames % n != 0);
}

uint64_t encode_ms_ima(const int16_t *pcm, uint64_t frames, uint32_t channels,
                       uint32_t block_size, bool big_endian, uint8_t *out,
                       unsigned jobs, ima_search search) {
    const bool portable = search == ima_search::portable;
    const geometry g = check_geometry(channels, block_size);
    const uint64_t blocks = frames / g.samples + (frames % g.samples != 0);
    if (blocks == 0) return 0;
    // The workers, each with its own search space, made here so that a
    // worker allocates nothing; blocks are handed out one at a time.
    const size_t workers =
        static_cast<size_t>(std::min<uint64_t>(jobs == 0 ? 1 : jobs, blocks));
    std::vector<search_space> spaces;
    spaces.reserve(workers);
    for (size_t w = 0; w < workers; ++w) spaces.emplace_back(g.samples);
    std::vector<uint64_t> errors(workers, 0);
    std::atomic<uint64_t> next_block{0};
    auto work = [&](size_t w) {
        for (;;) {
            const uint64_t b = next_block.fetch_add(1);
            if (b >= blocks) return;
            uint8_t *const block = out + b * g.block_size;
            for (uint32_t c = 0; c < g.channels; ++c)
                errors[w] += encode_part(spaces[w], g, pcm, frames, b, c,
                                         big_endian, portable,
                                         block + size_t{c} * g.bytes_per_channel);
        }
    };
    // Threads that cannot be started leave their blocks to the others.
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (const std::system_error &) {
            break;
        }
    }
    work(0);
    for (std::thread &t : threads) t.join();
    uint64_t error = 0;
    for (const uint64_t e : errors) error += e;
    return error;
}

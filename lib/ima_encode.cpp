// ima_encode: the IMA ADPCM block encoder (ima_encode.hpp). Each channel's
// part of each block is searched on its own, by a pruned search over the
// decoder's states (predictor, step index), sample by sample: the error of
// every path is the decoder's, computed with its exact arithmetic, and the
// path with the least squared error gives the part's step index and codes.
#include "ima_encode.hpp"
#include "ima_tables.hpp"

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

// ---------------------------------------------------------------------------
// The decoder's arithmetic (ima_tables.hpp), as the search needs it

// The sixteen codes of a step index in the order of their differences, the
// lowest first: 15, 14, ... 8 (the negative ones, largest first), then 0,
// 1, ... 7. A difference never decreases along that order, so the codes
// that land nearest a sample lie around the place the sample takes in it.
constexpr uint32_t code_at(uint32_t position) {
    return position < 8 ? 15 - position : position - 8;
}

struct level_tables {
    int32_t diff[89][16];  // by position
    uint8_t next[89][16];  // the step index a position's code leaves
};

constexpr level_tables make_level_tables() {
    level_tables t{};
    for (uint32_t i = 0; i < 89; ++i)
        for (uint32_t p = 0; p < 16; ++p) {
            t.diff[i][p] = code_diff(step_table[i], code_at(p));
            t.next[i][p] = static_cast<uint8_t>(next_index(i, code_at(p)));
        }
    return t;
}

constexpr level_tables levels = make_level_tables();

static_assert(levels.diff[0][0] == -11 && levels.diff[0][7] == 0 &&
              levels.diff[0][8] == 0 && levels.diff[88][15] == 61436);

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
// merge_shift) are merged, the one with the lesser error kept: whatever
// follows, both go on alike, and the beam keeps different paths rather
// than near copies of one. Then the beam states of least error are kept,
// and at each step index that has none of them, its state of least error:
// a path that has grown its step ahead of a sudden loud sound costs more
// than the others until the sound comes, and would otherwise be dropped
// before it pays. At the part's end the path of least error is traced
// back.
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
// Four codes at most for each state kept.
constexpr uint32_t candidates_most = 4 * kept_most;
static_assert(kept_most <= 4096, "a history entry holds the parent in 12 bits");

// Predictors merge in buckets of 2^merge_shift[i] at step index i: between
// step / 128 and step / 64 wide, at least 1.
constexpr std::array<uint32_t, 89> merge_shift = [] {
    std::array<uint32_t, 89> m{};
    for (uint32_t i = 0; i < 89; ++i) {
        uint32_t sh = 0;
        while ((step_table[i] >> (sh + 1)) >= 64) ++sh;
        m[i] = sh;
    }
    return m;
}();

// A state's bucket and step index, in 23 bits.
inline uint32_t merge_key(int32_t pred, uint32_t index) {
    return (static_cast<uint32_t>(pred + 32768) >> merge_shift[index]) << 7 |
           index;
}

// An error that a path cannot come back from: errors are kept relative to
// the best path's and capped here, so that an error and a merge key fit in
// one 64-bit key (41 + 23 bits) that orders the candidates.
constexpr uint64_t error_cap = (uint64_t{1} << 41) - 1;

// The hash table that merges paths: open addressing, in each entry the
// number of a candidate (1 to m), 0 for none; cleared after each sample.
constexpr uint32_t table_bits = [] {
    uint32_t bits = 0;
    while ((uint32_t{1} << bits) < 2 * candidates_most) ++bits;
    return bits;
}();

// The bins that the selection counts errors in.
constexpr uint32_t bins = 64;

struct search_space {
    // The kept states.
    std::vector<int32_t> pred;
    std::vector<uint32_t> index;
    std::vector<uint64_t> error;
    // This sample's codes tried, as they come (raw): predictor, merge key
    // (which holds the step index), error, where each came from (the kept
    // state's slot | the code << 12), and rank (see search_part).
    std::vector<int32_t> r_pred;
    std::vector<uint32_t> r_key;
    std::vector<uint64_t> r_error, r_rank;
    std::vector<uint16_t> r_from;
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
        : pred(kept_most), index(kept_most), error(kept_most),
          // (A state's last codes are written past the ones counted.)
          r_pred(candidates_most + 4), r_key(candidates_most + 4),
          r_error(candidates_most + 4), r_rank(candidates_most + 4),
          r_from(candidates_most + 4), inside(candidates_most + 1),
          c_raw(candidates_most + 1), c_rank(candidates_most + 1),
          c_key(candidates_most + 1), c_entry(candidates_most + 1),
          c_bin(candidates_most + 1), table(size_t{1} << table_bits),
          boundary(candidates_most),
          history(size_t{std::min(part_samples - 1, window)} * kept_most),
          row_live(std::min(part_samples - 1, window)),
          mark(kept_most), next_mark(kept_most), target(part_samples),
          codes(part_samples) {}
};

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
        for (;;) {
            const uint32_t slot = table[h];
            if (slot == 0) {
                ++m;
                table[h] = static_cast<uint16_t>(m);
                s.c_raw[m] = static_cast<uint16_t>(r);
                s.c_rank[m] = rank;
                s.c_key[m] = key;
                s.c_entry[m] = h;
                break;
            }
            if (s.c_key[slot] == key) {
                if (rank < s.c_rank[slot]) {
                    s.c_raw[slot] = static_cast<uint16_t>(r);
                    s.c_rank[slot] = rank;
                }
                break;
            }
            h = (h + 1) & mask;
        }
    }
    for (uint32_t j = 1; j <= m; ++j) table[s.c_entry[j]] = 0;
    return m;
}

inline uint32_t parent_of(uint16_t entry) { return entry & 0xfffu; }
inline uint8_t code_of(uint16_t entry) {
    return static_cast<uint8_t>(entry >> 12);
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
// s.codes[1 .. n - 1]; returns its step index.
uint32_t search_part(search_space &s, uint32_t n) {
    const int32_t *const x = s.target.data();
    uint32_t live = seeds;
    for (uint32_t i = 0; i < seeds; ++i) {
        s.pred[i] = x[0];
        s.index[i] = i;
        s.error[i] = 0;
    }
    int32_t *const pred = s.pred.data();
    uint32_t *const index = s.index.data();
    uint64_t *const error = s.error.data();
    int32_t *const r_pred = s.r_pred.data();
    uint32_t *const r_key = s.r_key.data();
    uint64_t *const r_error = s.r_error.data(), *const r_rank = s.r_rank.data();
    uint16_t *const r_from = s.r_from.data();
    const uint16_t *const c_raw = s.c_raw.data();
    const uint64_t *const c_rank = s.c_rank.data();
    int64_t start = -1;
    uint32_t rows = 0, first_sample = 1;
    uint64_t spread = 0; // the greatest error kept, relative to the least
    for (uint32_t t = 1; t < n; ++t) {
        if (rows == window) {
            const uint32_t from = commit_half(s, live, rows, first_sample);
            if (start < 0) start = from;
        }
        const int32_t xt = x[t];
        // Each kept state's codes, one after the other (raw candidates).
        uint32_t raw = 0;
        uint64_t least = ~uint64_t{0};
        for (uint32_t k = 0; k < live; ++k) {
            const int32_t p = pred[k];
            const uint32_t i = index[k];
            const uint64_t e = error[k];
            const int32_t *const lv = levels.diff[i];
            const int32_t d = xt - p;
            // The number of differences below d (15 for 15 or 16), then
            // the positions either side of it.
            uint32_t q = lv[7] < d ? 8 : 0;
            q += lv[q + 3] < d ? 4 : 0;
            q += lv[q + 1] < d ? 2 : 0;
            q += lv[q] < d ? 1 : 0;
            const uint32_t first = q == 0 ? 0 : q > 15 ? 14 : q - 1;
            // The largest code towards the input, and towards a rail that
            // the other side's nearer code reaches: each written, and
            // counted where it is not one of the two.
            const bool up = first + 1 < 15 && (d >= 0 || p + lv[first + 1] >= 32767);
            const bool down = first > 0 && (d < 0 || p + lv[first] <= -32768);
            const uint32_t tried[4] = {first, first + 1, 15, 0};
            const bool counted[4] = {true, true, up, down};
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t pos = tried[c];
                const int32_t np = clamp_16(p + lv[pos]);
                const uint32_t ni = levels.next[i][pos];
                const int64_t miss = np - xt;
                r_pred[raw] = np;
                r_key[raw] = merge_key(np, ni);
                r_error[raw] = e + static_cast<uint64_t>(miss * miss);
                // (The two codes either side land nearest.)
                if (c < 2) least = std::min(least, r_error[raw]);
                r_from[raw] = static_cast<uint16_t>(k | code_at(pos) << 12);
                raw += counted[c];
            }
        }
        // Each raw candidate's rank (its error, made relative to the
        // least, then its merge key: distinct keys give distinct ranks),
        // each step index's least rank, and the candidates within twice
        // the last sample's spread of the least: only those are merged.
        // Where they make more than beam candidates, the beam-th is among
        // them, and a candidate outside is kept only as its step index's
        // least; where they do not, every candidate is merged.
        const uint64_t limit = spread + spread + 64;
        uint64_t index_least[89];
        uint16_t index_raw[89];
        std::fill(index_least, index_least + 89, ~uint64_t{0});
        uint32_t within = 0;
        for (uint32_t r = 0; r < raw; ++r) {
            const uint64_t rel = std::min(r_error[r] - least, error_cap);
            const uint64_t rank = rel << 23 | r_key[r];
            r_rank[r] = rank;
            const uint32_t i = r_key[r] & 127;
            if (rank < index_least[i]) {
                index_least[i] = rank;
                index_raw[i] = static_cast<uint16_t>(r);
            }
            s.inside[within] = static_cast<uint16_t>(r);
            within += rel <= limit;
        }
        uint32_t m = merge(s, within);
        const bool all_in = within == raw;
        if (m <= beam && !all_in) {
            for (uint32_t r = 0; r < raw; ++r) s.inside[r] = static_cast<uint16_t>(r);
            m = merge(s, raw);
        }
        uint32_t kept = 0;
        uint16_t *const row = &s.history[size_t{rows} * kept_most];
        auto keep = [&](uint32_t r, uint64_t rank) {
            pred[kept] = r_pred[r];
            index[kept] = r_key[r] & 127;
            error[kept] = rank >> 23;
            row[kept] = r_from[r];
            ++kept;
        };
        if (m > beam) {
            // The beam-th rank, among the candidates merged: their
            // errors counted in bins whose width follows the last
            // sample's spread (the beam-th error), and only the bin that
            // holds the beam-th ordered.
            const uint32_t width =
                static_cast<uint32_t>(std::bit_width(spread / (bins / 2)));
            uint32_t count[bins] = {};
            for (uint32_t j = 1; j <= m; ++j) {
                const uint64_t b = (c_rank[j] >> 23) >> width;
                s.c_bin[j] = static_cast<uint8_t>(b < bins ? b : bins - 1);
                ++count[s.c_bin[j]];
            }
            uint32_t edge = 0, below = 0;
            while (below + count[edge] < beam) below += count[edge++];
            uint32_t held = 0;
            for (uint32_t j = 1; j <= m; ++j)
                if (s.c_bin[j] == edge) s.boundary[held++] = c_rank[j];
            const uint32_t need = beam - below;
            std::nth_element(s.boundary.begin(),
                             s.boundary.begin() + (need - 1),
                             s.boundary.begin() + held);
            const uint64_t last = s.boundary[need - 1];
            for (uint32_t j = 1; j <= m; ++j)
                if (c_rank[j] <= last) keep(c_raw[j], c_rank[j]);
            // Each step index's least, where it is not among the beam.
            for (uint32_t i = 0; i < 89; ++i)
                if (index_least[i] != ~uint64_t{0} && index_least[i] > last)
                    keep(index_raw[i], index_least[i]);
            spread = last >> 23;
        } else {
            spread = 0;
            for (uint32_t j = 1; j <= m; ++j) {
                keep(c_raw[j], c_rank[j]);
                spread = std::max(spread, c_rank[j] >> 23);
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
                     uint8_t *out) {
    const uint32_t n = g.samples;
    const uint64_t first = b * n;
    const uint64_t given = std::min<uint64_t>(n, frames - first);
    for (uint32_t f = 0; f < n; ++f) {
        const uint64_t frame = first + std::min<uint64_t>(f, given - 1);
        s.target[f] = pcm[frame * g.channels + c];
    }
    const uint32_t step_index = search_part(s, n);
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
        const uint32_t code = s.codes[j];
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

uint64_t ms_ima_blocks(uint64_t frames, uint32_t channels,
                       uint32_t block_size) {
    const uint32_t n = check_geometry(channels, block_size).samples;
    return frames / n + (frames % n != 0);
}

uint64_t encode_ms_ima(const int16_t *pcm, uint64_t frames, uint32_t channels,
                       uint32_t block_size, bool big_endian, uint8_t *out,
                       unsigned jobs) {
    const geometry g = check_geometry(channels, block_size);
    const uint64_t blocks = frames / g.samples + (frames % g.samples != 0);
    if (blocks == 0) return 0;
    // The workers, each with its own search space, made here so that a
    // worker allocates nothing; blocks are handed out one at a time.
    const uint64_t workers =
        std::min<uint64_t>(jobs == 0 ? 1 : jobs, blocks);
    std::vector<search_space> spaces;
    spaces.reserve(workers);
    for (uint64_t w = 0; w < workers; ++w) spaces.emplace_back(g.samples);
    std::vector<uint64_t> errors(workers, 0);
    std::atomic<uint64_t> next_block{0};
    auto work = [&](size_t w) {
        for (;;) {
            const uint64_t b = next_block.fetch_add(1);
            if (b >= blocks) return;
            uint8_t *const block = out + b * g.block_size;
            for (uint32_t c = 0; c < g.channels; ++c)
                errors[w] += encode_part(spaces[w], g, pcm, frames, b, c,
                                         big_endian,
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

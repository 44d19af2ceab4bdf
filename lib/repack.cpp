// repack: the plan of putting edited sounds back, and its writing.
//
// 1. GAME is read as --wav reads it (plan_wav), EDITS and OUT left out of
//    its walk. Each output of --wav, skipped prefetch copies included, is a
//    key: its path under OUT_DIR without extension, letter case aside.
// 2. Each .wav and .wem of EDITS is matched to its key. A file that matches
//    none is a fault, and so is a member given twice. Other files are left
//    alone.
// 3. Each edit is read, on jobs threads: a .wem equal to its member, or a
//    .wav equal to what --wav writes for it, is no edit. A .wem is checked
//    to be a WAVE file and put in; a .wav is read as 16-bit samples and
//    encoded on the member's own header (IMA ADPCM) or stored in it (16-bit
//    PCM).
// 4. Each prefetch copy of a whole sound replaced becomes the first bytes of
//    the new sound.
// 5. Each container with a member that changes is laid out anew, and its
//    size known; then the outputs are checked against the inputs.
// Only then is anything written.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include <quillmere/convert.hpp>

#include "ima_encode.hpp"
#include "repack.hpp"

namespace fs = std::filesystem;

const char *const repack_action_words[] = {"encoded", "put-in", "refreshed"};

namespace {

fs::path native(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string utf8_of(const fs::path &path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}
// A path as the system spells it, from one with '/' separators.
std::string system_path(std::string path) {
    if (path_separator != '/')
        std::replace(path.begin(), path.end(), '/', path_separator);
    return path;
}

// The first bytes of a file, at most most of them, and its size.
std::vector<uint8_t> read_head(const std::string &path, uint64_t most,
                               uint64_t *size) {
    FILE *f = open_file(path.c_str(), "rb");
    if (!f) fatal_errno(("fopen: " + path).c_str());
    setvbuf(f, nullptr, _IONBF, 0);
    std::vector<uint8_t> bytes;
    try {
        *size = uint64_t(stream_size(f));
        bytes.resize(size_t(std::min(*size, most)));
        for (size_t done = 0; done < bytes.size();) {
            const size_t n = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
            get_bytes_at(int64_t(done), f, bytes.data() + done, uint32_t(n));
            done += n;
        }
    } catch (const contained_fault &) {
        fclose(f);
        throw;
    }
    fclose(f);
    return bytes;
}

// A whole file, read into memory.
std::vector<uint8_t> read_whole(const std::string &path) {
    uint64_t size;
    return read_head(path, UINT64_MAX, &size);
}

// Whether a file holds the size bytes at offset of in, read piece by piece.
bool file_holds(const std::string &path, FILE *in, uint64_t offset, uint64_t size) {
    FILE *f = open_file(path.c_str(), "rb");
    if (!f) fatal_errno(("fopen: " + path).c_str());
    setvbuf(f, nullptr, _IONBF, 0);
    static thread_local uint8_t a[1 << 16], b[1 << 16];
    bool same = true;
    try {
        same = uint64_t(stream_size(f)) == size;
        for (uint64_t done = 0; same && done < size;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(size - done, sizeof a));
            get_bytes_at(int64_t(done), f, a, n);
            get_bytes_at(int64_t(offset + done), in, b, n);
            same = memcmp(a, b, n) == 0;
            done += n;
        }
    } catch (const contained_fault &) {
        fclose(f);
        throw;
    }
    fclose(f);
    return same;
}

// The first count bytes of a change's new member.
std::vector<uint8_t> first_bytes(const repack_change &c, uint64_t count) {
    if (count <= c.bytes.size())
        return std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + ptrdiff_t(count));
    uint64_t size;
    return read_head(c.edit, count, &size);
}

// The bytes of a member of an input.
std::vector<uint8_t> member_bytes_of(FILE *in, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> bytes(size_t(size), 0);
    for (uint64_t done = 0; done < size;) {
        const uint64_t left = size - done;
        const uint32_t n = left < (1u << 30) ? uint32_t(left) : 1u << 30;
        get_bytes_at(int64_t(offset + done), in, bytes.data() + done, n);
        done += n;
    }
    return bytes;
}

// A .wem's chunks as the converter walks them (from byte 12, back to back,
// within its RIFF size and its bytes): the ones the repacker reads.
struct wem_chunks {
    bool big_endian = false;
    const uint8_t *fmt = nullptr;
    uint32_t fmt_size = 0;
    uint64_t data_at = 0, data_size = 0; // the first "data" payload
    uint32_t data_chunks = 0;
    const uint8_t *smpl = nullptr, *cue = nullptr;
    uint32_t smpl_size = 0, cue_size = 0;
};

uint16_t read_16(const uint8_t *bytes, bool big_endian) {
    return big_endian ? read_16_be(bytes) : read_16_le(bytes);
}

// False when the bytes are no RIFF or RIFX container of form WAVE.
bool walk_chunks(const std::vector<uint8_t> &wem, wem_chunks *c) {
    if (wem.size() < 12 || memcmp(wem.data() + 8, "WAVE", 4) != 0) return false;
    c->big_endian = memcmp(wem.data(), "RIFX", 4) == 0;
    if (!c->big_endian && memcmp(wem.data(), "RIFF", 4) != 0) return false;
    const uint64_t riff_end = uint64_t{read_32(wem.data() + 4, c->big_endian)} + 8;
    const uint64_t end = riff_end < wem.size() ? riff_end : wem.size();
    for (uint64_t at = 12; at + 8 <= end;) {
        const uint8_t *chunk = wem.data() + at;
        const uint32_t size = read_32(chunk + 4, c->big_endian);
        const uint64_t payload_end = at + 8 + uint64_t{size};
        const uint32_t held =
            payload_end <= end ? size : uint32_t(end - (at + 8));
        if (memcmp(chunk, "fmt ", 4) == 0 && !c->fmt) {
            c->fmt = chunk + 8;
            c->fmt_size = held;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (c->data_chunks++ == 0) {
                c->data_at = at + 8;
                c->data_size = held;
            }
        } else if (memcmp(chunk, "smpl", 4) == 0 && !c->smpl) {
            c->smpl = chunk + 8;
            c->smpl_size = held;
        } else if (memcmp(chunk, "cue ", 4) == 0 && !c->cue) {
            c->cue = chunk + 8;
            c->cue_size = held;
        }
        at = payload_end;
    }
    return true;
}

// The format a .wem's "fmt " gives: codec, channels, sample rate.
struct wem_format {
    int32_t codec = -1;
    uint32_t channels = 0, sample_rate = 0, block_align = 0;
};
wem_format format_of(const wem_chunks &c) {
    wem_format f;
    if (!c.fmt || c.fmt_size < 14) return f;
    f.codec = read_16(c.fmt, c.big_endian);
    f.channels = read_16(c.fmt + 2, c.big_endian);
    f.sample_rate = read_32(c.fmt + 4, c.big_endian);
    f.block_align = read_16(c.fmt + 12, c.big_endian);
    return f;
}

std::string channels_text(uint32_t channels) {
    return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

// What a file of EDITS becomes, found by its job.
struct edit_result {
    bool unchanged = false;
    std::vector<uint8_t> bytes; // the new member (a .wem's: its head)
    uint64_t size = 0;          // of the new member
    repack_action what = repack_put_in;
    std::vector<std::string> warnings;
    std::string failed; // a contained fault's line, "" for none
};

struct edit {
    std::string path;     // as opened
    std::string relative; // under EDITS, '/' between folders
    bool wav;
    uint32_t task; // in game.tasks
    edit_result result;
};

// The samples of a new member's length (in frames) after which its loop
// points and markers would fall: a warning for each.
void check_markers(const wem_chunks &c, uint64_t frames, const std::string &name,
                   std::vector<std::string> *warnings) {
    if (c.smpl && c.smpl_size >= 36) {
        const uint32_t loops = read_32(c.smpl + 28, c.big_endian);
        for (uint64_t k = 0; k < loops && 36 + 24 * (k + 1) <= c.smpl_size; ++k) {
            const uint8_t *loop = c.smpl + 36 + 24 * k;
            const uint32_t start = read_32(loop + 8, c.big_endian);
            const uint32_t end = read_32(loop + 12, c.big_endian);
            if (end >= frames || start >= frames)
                warnings->push_back(
                    "warning: " + name + ": the loop from sample " +
                    std::to_string(start) + " to " + std::to_string(end) +
                    " lies past the end of the new sound (" +
                    std::to_string(frames) + " samples)");
        }
    }
    if (c.cue && c.cue_size >= 4) {
        const uint32_t points = read_32(c.cue, c.big_endian);
        for (uint64_t k = 0; k < points && 4 + 24 * (k + 1) <= c.cue_size; ++k) {
            const uint8_t *point = c.cue + 4 + 24 * k;
            const uint32_t id = read_32(point, c.big_endian);
            const uint32_t at = read_32(point + 20, c.big_endian);
            if (at >= frames)
                warnings->push_back(
                    "warning: " + name + ": cue point " + std::to_string(id) +
                    " at sample " + std::to_string(at) +
                    " lies past the end of the new sound (" +
                    std::to_string(frames) + " samples)");
        }
    }
}

// A .wav in place of an IMA ADPCM or 16-bit PCM member: the member's bytes
// with its "data" payload replaced by the samples, encoded or stored in the
// member's byte order, and the RIFF and data sizes made to fit.
std::vector<uint8_t> wav_into(const std::vector<uint8_t> &wav_bytes,
                              const std::vector<uint8_t> &old, bool ima,
                              const std::string &edit_path, unsigned jobs,
                              std::vector<std::string> *warnings) {
    wem_chunks c;
    walk_chunks(old, &c);
    const wem_format f = format_of(c);
    if (c.data_chunks != 1)
        fault("its member holds %u data chunks, and only a .wem of one can "
              "take a WAV",
              c.data_chunks);
    wave_samples wave;
    read_wave_samples(wav_bytes.data(), wav_bytes.size(), &wave);
    if (wave.channels != f.channels || wave.sample_rate != f.sample_rate)
        fault("%s at %u Hz, its member has %s at %u Hz: convert it with sox "
              "\"%s\" -r %u -c %u -b 16 \"fixed.wav\"",
              channels_text(wave.channels).c_str(), wave.sample_rate,
              channels_text(f.channels).c_str(), f.sample_rate,
              edit_path.c_str(), f.sample_rate, f.channels);
    std::vector<uint8_t> payload;
    uint64_t frames = wave.frames;
    if (ima) {
        const uint64_t blocks = ms_ima_blocks(wave.frames, f.channels, f.block_align);
        const uint64_t size = blocks * f.block_align;
        if (size > 0x7fffffffu - c.data_at)
            fault("its %llu frames encode to %llu bytes, more than a .wem "
                  "can hold",
                  static_cast<unsigned long long>(wave.frames),
                  static_cast<unsigned long long>(size));
        payload.resize(size_t(size));
        encode_ms_ima(wave.samples.data(), wave.frames, f.channels,
                      f.block_align, c.big_endian, payload.data(), jobs);
        frames = blocks * ms_ima_frames_per_block(f.channels, f.block_align);
    } else {
        const uint64_t size = uint64_t(wave.samples.size()) * 2;
        if (size > 0x7fffffffu - c.data_at)
            fault("its %llu frames are %llu bytes, more than a .wem can hold",
                  static_cast<unsigned long long>(wave.frames),
                  static_cast<unsigned long long>(size));
        payload.resize(size_t(size));
        for (size_t i = 0; i < wave.samples.size(); ++i) {
            const uint16_t s = uint16_t(wave.samples[i]);
            if (c.big_endian)
                write_16_be(s, payload.data() + 2 * i);
            else
                write_16_le(s, payload.data() + 2 * i);
        }
    }
    check_markers(c, frames, edit_path, warnings);
    // Everything before the payload and after it, as it was.
    const size_t tail = size_t(c.data_at + c.data_size);
    std::vector<uint8_t> bytes(old.begin(), old.begin() + ptrdiff_t(c.data_at));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.insert(bytes.end(), old.begin() + ptrdiff_t(tail), old.end());
    const int64_t grown = int64_t(payload.size()) - int64_t(c.data_size);
    write_32(uint32_t(payload.size()), bytes.data() + c.data_at - 4,
                 c.big_endian);
    write_32(uint32_t(int64_t(read_32(old.data() + 4, c.big_endian)) + grown),
                 bytes.data() + 4, c.big_endian);
    return bytes;
}

// A file name made for this process's comparisons, in the system's
// temporary folder.
std::string temporary_path() {
    static std::atomic<uint64_t> counter{0};
    // A name no other run takes: the time this one began, and chance.
    static const uint64_t start =
        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (uint64_t(std::random_device{}()) << 32);
    std::error_code ignored;
    const fs::path folder = fs::temp_directory_path(ignored);
    return utf8_of(folder / native("quillmere-" + std::to_string(start) + "-" +
                                   std::to_string(counter++) + ".wav"));
}

// Whether what --wav writes for task t is the file bytes.
bool same_as_wav(const wav_plan &game, const wav_task &t,
                 const std::vector<uint8_t> &bytes) {
    const std::string path = system_path(temporary_path());
    bool same = false;
    try {
        write_output(game, t, path);
        const std::vector<uint8_t> written = read_whole(path);
        same = written == bytes;
    } catch (const contained_fault &) {
        // A member that --wav cannot convert has no WAV to be equal to.
        same = false;
    }
    std::error_code ignored;
    fs::remove(native(path), ignored);
    return same;
}

struct plan_run {
    const repack_plan *plan;
    std::vector<edit> *edits;
    unsigned jobs;
};

[[noreturn]] void prefetch_fault(const wav_task &t) {
    fault("%s is a prefetch copy, only the first bytes of a streamed "
          "sound: it is not replaced on its own, but refreshed from its "
          "whole sound when that is replaced",
          t.relative.c_str());
}

// One file of EDITS: what it becomes.
void read_edit(const repack_plan &plan, edit *e, unsigned jobs) {
    const wav_task &t = plan.game.tasks[e->task];
    const wav_input &f = plan.game.inputs[t.input];
    edit_result &r = e->result;
    if (!e->wav) {
        // A .wem is read no further than its head, for its format, and, when
        // it has its member's size, compared with it; its bytes are copied
        // from the file as the container is written.
        const std::vector<uint8_t> head = read_head(e->path, 4096, &r.size);
        if (r.size == t.size && file_holds(e->path, f.in, t.offset, t.size)) {
            r.unchanged = true;
            return;
        }
        if (t.what == keep_prefetch || t.what == skip_prefetch)
            prefetch_fault(t);
        const std::vector<uint8_t> old =
            member_bytes_of(f.in, t.offset, std::min<uint64_t>(t.size, 4096));
        wem_chunks c, old_chunks;
        if (!walk_chunks(head, &c))
            fault("not a .wem: it doesn't start with RIFF or RIFX and WAVE");
        walk_chunks(old, &old_chunks);
        const wem_format now = format_of(c), was = format_of(old_chunks);
        if (now.codec != was.codec || now.channels != was.channels ||
            now.sample_rate != was.sample_rate) {
            char text[400];
            snprintf(text, sizeof text,
                     "warning: %s: codec 0x%04x, %s at %u Hz, in place of "
                     "codec 0x%04x, %s at %u Hz: a game may play it as "
                     "silence, or stop",
                     e->path.c_str(), unsigned(now.codec) & 0xffff,
                     channels_text(now.channels).c_str(), now.sample_rate,
                     unsigned(was.codec) & 0xffff,
                     channels_text(was.channels).c_str(), was.sample_rate);
            r.warnings.push_back(text);
        }
        if (r.size > 0xFFFFFFFFu)
            fault("%llu bytes, more than a member can hold (4 GiB)",
                  static_cast<unsigned long long>(r.size));
        r.bytes = head;
        r.what = repack_put_in;
        return;
    }
    const std::vector<uint8_t> given = read_whole(e->path);
    if (t.what == keep_prefetch || t.what == skip_prefetch) prefetch_fault(t);
    if (t.what != to_wav && t.what != pcm_to_wav)
        fault("%s is kept as a .wem by its codec: only IMA ADPCM and 16-bit "
              "PCM members can take a WAV; give a .wem",
              t.relative.c_str());
    if (same_as_wav(plan.game, t, given)) {
        r.unchanged = true;
        return;
    }
    const std::vector<uint8_t> old = member_bytes_of(f.in, t.offset, t.size);
    r.bytes = wav_into(given, old, t.what == to_wav, e->path, jobs, &r.warnings);
    r.size = r.bytes.size();
    r.what = repack_encoded;
}

void edit_job(void *context, size_t i) {
    plan_run &run = *static_cast<plan_run *>(context);
    edit &e = (*run.edits)[i];
    try {
        read_edit(*run.plan, &e, run.jobs);
    } catch (const contained_fault &caught) {
        e.result.failed = e.path + ": " + caught.line;
    }
}

// The files of EDITS that may be edits, in the order of their paths: .wav,
// .wem and .bnk, at any depth; OUT left out where it lies inside.
std::vector<edit> walk_edits(const std::string &folder, const std::string &out,
                             std::vector<std::string> *banks) {
    std::vector<edit> found;
    for (const found_file &file : files_under(folder, {out})) {
        const std::string extension = folded(utf8_of(native(file.relative).extension()));
        if (extension == ".bnk") banks->push_back(file.relative);
        if (extension == ".wav" || extension == ".wem")
            found.push_back({file.path, file.relative, extension == ".wav", 0, {}});
    }
    return found;
}

// A whole sound's name for the prefetch copies: the id of a package's
// stream or external; a loose .wem's file name, when it is one.
bool whole_sound_id(const wav_input &f, const member &m, uint64_t *id) {
    if (!f.loose) {
        if (m.kind != member_stream && m.kind != member_external) return false;
        *id = m.id;
        return true;
    }
    std::string name = f.relative.empty() ? f.path : f.relative;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    name = folded(with_extension(name, ""));
    if (name.empty() || name.size() > 20 ||
        name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = std::stoull(name);
    return true;
}

std::string container_name(const repack_plan &plan, uint32_t input) {
    const wav_input &f = plan.game.inputs[input];
    return plan.game.folder ? f.relative : utf8_of(native(f.path).filename());
}

// A member of an input: the input's number and the member's.
struct change_of {
    uint32_t input, member;
};
// The members that change, by input and member: their change's number.
using change_index = std::map<std::pair<uint32_t, uint32_t>, size_t>;

// Prefetch copies: every copy of a whole sound that changes becomes its
// new first bytes, a change of its own (a bank that holds one is written
// for it). A copy belongs to the whole sounds of its id whose first bytes
// it holds, or, when it holds none's, to the one whole sound of its id.
void refresh_prefetch_copies(repack_plan *plan, change_index *changed_members) {
    const wav_plan &g = plan->game;
    change_index &changed = *changed_members;
    std::map<uint64_t, std::vector<change_of>> wholes;
    for (uint32_t i = 0; i < g.inputs.size(); ++i) {
        const wav_input &f = g.inputs[i];
        if (!f.in) continue;
        if (f.loose) {
            uint64_t id;
            member m{};
            if (whole_sound_id(f, m, &id)) wholes[id].push_back({i, 0});
            continue;
        }
        for (uint32_t k = 0; k < f.index.members.size(); ++k) {
            uint64_t id;
            if (!f.index.members[k].duplicate &&
                whole_sound_id(f, f.index.members[k], &id))
                wholes[id].push_back({i, k});
        }
    }
    const auto size_of = [&](const change_of &w) {
        const wav_input &f = g.inputs[w.input];
        return f.loose ? uint64_t(stream_size(f.in)) : f.index.members[w.member].size;
    };
    const auto offset_of = [&](const change_of &w) {
        const wav_input &f = g.inputs[w.input];
        return f.loose ? uint64_t{0} : f.index.members[w.member].offset;
    };
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> task_at;
    for (uint32_t t = 0; t < g.tasks.size(); ++t)
        task_at[{g.tasks[t].input, g.tasks[t].member}] = t;
    for (uint32_t i = 0; i < g.inputs.size(); ++i) {
        const wav_input &f = g.inputs[i];
        if (!f.in || f.loose) continue;
        for (uint32_t k = 0; k < f.index.members.size(); ++k) {
            const member &copy = f.index.members[k];
            if (!copy.prefetch || copy.duplicate) continue;
            const auto found = wholes.find(copy.id);
            if (found == wholes.end()) continue;
            bool any_changed = false;
            for (const change_of &w : found->second)
                any_changed |= changed.count({w.input, w.member}) != 0;
            if (!any_changed) continue;
            const std::vector<uint8_t> bytes =
                member_bytes_of(f.in, copy.offset, copy.size);
            std::vector<change_of> owners;
            for (const change_of &w : found->second)
                if (size_of(w) >= copy.size &&
                    member_bytes_of(g.inputs[w.input].in, offset_of(w), copy.size) ==
                        bytes)
                    owners.push_back(w);
            if (owners.empty() && found->second.size() == 1)
                owners = found->second;
            // (Used before the list grows below.)
            const repack_change *from = nullptr;
            std::vector<uint8_t> start;
            for (const change_of &w : owners) {
                const auto c = changed.find({w.input, w.member});
                if (c == changed.end()) continue;
                const repack_change &now = plan->changes[c->second];
                std::vector<uint8_t> its = first_bytes(now, copy.size);
                if (from && its != start)
                    fault("%s: %s is a prefetch copy of both %s and %s, which "
                          "now begin differently",
                          container_name(*plan, i).c_str(),
                          member_name(f.index, copy).c_str(), from->edit.c_str(),
                          now.edit.c_str());
                if (!from) {
                    from = &now;
                    start = std::move(its);
                }
            }
            if (!from) continue;
            if (from->new_size < copy.size)
                fault("%s is %llu bytes, shorter than its prefetch copy %s in "
                      "%s (%u bytes), which cannot then hold its first bytes",
                      from->edit.c_str(),
                      static_cast<unsigned long long>(from->new_size),
                      member_name(f.index, copy).c_str(),
                      container_name(*plan, i).c_str(), copy.size);
            const auto t = task_at.find({i, k});
            repack_change refreshed{
                i, k, repack_refreshed, from->edit,
                t == task_at.end() ? member_path(f.index, copy, '/')
                                   : g.tasks[t->second].relative,
                copy.size, copy.size, std::move(start), {}};
            changed[{i, k}] = plan->changes.size();
            plan->changes.push_back(std::move(refreshed));
        }
    }
}

// The outputs: each input with a change, laid out anew; GAME itself when
// it is a file, whose new form OUT is, with a change or without.
void lay_out_outputs(repack_plan *plan) {
    const wav_plan &g = plan->game;
    std::map<uint32_t, std::vector<const repack_change *>> by_input;
    for (const repack_change &c : plan->changes) by_input[c.input].push_back(&c);
    if (!g.folder && !g.inputs.empty() && g.inputs[0].in) by_input[0];
    plan->outputs.reserve(by_input.size());
    for (const auto &[i, list] : by_input) {
        const wav_input &f = g.inputs[i];
        repack_output o;
        o.input = i;
        o.relative = g.folder ? f.relative : "";
        const uint64_t input_size = uint64_t(stream_size(f.in));
        if (f.loose) {
            o.loose = list.empty() ? nullptr : &list.front()->now;
            o.size = o.loose ? o.loose->size : input_size;
            plan->outputs.push_back(std::move(o));
            continue;
        }
        // Each change on its member and its duplicates.
        o.with.assign(f.index.members.size(), nullptr);
        std::map<std::string, const new_member *> by_path;
        for (const repack_change *c : list) {
            o.with[c->member] = &c->now;
            by_path[folded(member_path(f.index, f.index.members[c->member], '/'))] =
                &c->now;
        }
        for (uint32_t k = 0; k < f.index.members.size(); ++k)
            if (f.index.members[k].duplicate && !o.with[k]) {
                const auto p = by_path.find(
                    folded(member_path(f.index, f.index.members[k], '/')));
                if (p != by_path.end()) o.with[k] = p->second;
            }
        uint8_t magic[4];
        get_bytes_at(0, f.in, magic, 4);
        if (memcmp(magic, "BKHD", 4) == 0) {
            o.bank_alone = true;
            o.banks.resize(1);
            lay_out_bank(f.in, f.index, -1, 0, input_size, o.with, &o.banks[0]);
            o.size = o.banks[0].new_size;
        } else {
            o.banks.reserve(f.index.members.size());
            o.bank_of.assign(f.index.members.size(), nullptr);
            for (uint32_t k = 0; k < f.index.members.size(); ++k) {
                const member &m = f.index.members[k];
                if (m.kind != member_bank) continue;
                bank_layout l;
                lay_out_bank(f.in, f.index, int32_t(k), m.offset, m.size, o.with, &l);
                if (!l.changed) continue;
                o.banks.push_back(std::move(l));
                o.bank_of[k] = &o.banks.back();
            }
            lay_out_package(f.in, f.index, o.with, o.bank_of, input_size, &o.package);
            o.size = o.package.new_size;
        }
        plan->outputs.push_back(std::move(o));
    }
    std::sort(plan->outputs.begin(), plan->outputs.end(),
              [](const repack_output &a, const repack_output &b) {
                  return a.relative < b.relative;
              });

}

} // namespace

void plan_repack(const char *game, const char *edits_path, const char *out,
                 const std::vector<const char *> &name_files, unsigned jobs,
                 repack_plan *plan) {
    plan->out = out;
    const std::string edits_given = edits_path;
    std::error_code ignored;
    const bool edits_folder = fs::is_directory(native(edits_given), ignored);
    plan_wav(game, {edits_given, plan->out}, name_files, &plan->game);
    wav_plan &g = plan->game;
    if (!edits_folder && (g.folder || !g.inputs[0].loose))
        fault("EDITS must be a folder, laid out as quillmere-unpack --wav "
              "lays out its OUT_DIR: %s is none",
              edits_path);
    if (g.folder && fs::exists(native(plan->out), ignored) &&
        !fs::is_directory(native(plan->out), ignored))
        fault("OUT must be a folder when GAME is one: %s is a file", out);
    if (g.folder && fs::equivalent(native(game), native(plan->out), ignored))
        fault("OUT is GAME itself: %s", out);

    // The keys of the outputs of --wav, and of the banks of packages.
    std::map<std::string, uint32_t> task_of;
    for (uint32_t t = 0; t < g.tasks.size(); ++t)
        task_of[folded(with_extension(g.tasks[t].relative, ""))] = t;
    std::map<std::string, std::pair<uint32_t, uint32_t>> bank_of;
    for (uint32_t i = 0; i < g.inputs.size(); ++i) {
        const wav_input &f = g.inputs[i];
        if (!f.in) continue;
        const std::string sub = with_extension(f.relative, "");
        for (uint32_t k : written_order(f.index))
            if (f.index.members[k].kind == member_bank) {
                const std::string path = member_path(f.index, f.index.members[k], '/');
                bank_of[folded(with_extension(sub.empty() ? path : sub + "/" + path, ""))] = {i, k};
            }
    }
    // The folders of containers that could not be read: an edit inside one
    // is a fault, and without one the container is left alone.
    std::vector<std::pair<std::string, uint32_t>> unread;
    for (uint32_t i = 0; i < g.inputs.size(); ++i)
        if (!g.inputs[i].in)
            unread.push_back({folded(with_extension(g.inputs[i].relative, "")) + "/", i});

    // The files of EDITS, each matched to its member.
    std::vector<edit> edits;
    std::vector<std::string> bank_files;
    if (edits_folder) {
        edits = walk_edits(edits_given, plan->out, &bank_files);
    } else {
        edits.push_back({edits_given, "", folded(edits_given).ends_with(".wav"), 0, {}});
        if (!g.tasks.empty()) edits[0].task = 0;
    }
    std::map<uint32_t, size_t> given;
    for (size_t k = 0; k < edits.size() && edits_folder; ++k) {
        edit &e = edits[k];
        const std::string key = folded(with_extension(e.relative, ""));
        for (const auto &[folder, input] : unread)
            if (key.starts_with(folder)) {
                std::string why;
                for (const std::string &line : g.lines)
                    if (line.starts_with(g.inputs[input].path + ": "))
                        why = line;
                fault("%s is an edit of a container that cannot be read: %s",
                      e.path.c_str(), why.c_str());
            }
        const auto found = task_of.find(key);
        if (found == task_of.end())
            fault("%s matches no member of %s (its path, less the extension, "
                  "is none that quillmere-unpack --wav writes)",
                  e.path.c_str(), game);
        e.task = found->second;
        const auto [at, fresh] = given.insert({e.task, k});
        if (!fresh)
            fault("%s and %s both give %s", edits[at->second].path.c_str(),
                  e.path.c_str(), g.tasks[e.task].relative.c_str());
    }
    if (!edits_folder && g.tasks.empty())
        fault("%s holds no sound to replace", game);
    // A bank file of EDITS is its bank as it was, or a fault: banks are
    // rebuilt from their media.
    for (const std::string &relative : bank_files) {
        const std::string path = system_path(edits_given + "/" + relative);
        const auto found = bank_of.find(folded(with_extension(relative, "")));
        if (found == bank_of.end()) continue; // not a member: left alone
        const wav_input &f = g.inputs[found->second.first];
        const member &m = f.index.members[found->second.second];
        contain_faults(true);
        bool same = false;
        try {
            same = file_holds(path, f.in, m.offset, m.size);
        } catch (const contained_fault &caught) {
            contain_faults(false);
            fatal_line((path + ": " + caught.line).c_str());
        }
        contain_faults(false);
        if (!same)
            fault("%s is not its bank as it was: a bank is rebuilt from its "
                  "media, so edit those in %s instead",
                  path.c_str(), with_extension(relative, "").c_str());
    }

    // Each edit read, checked and encoded, on jobs threads; the first fault
    // in the order of the files ends the run.
    {
        // The pool shares the edits, each encoded on one thread; a single
        // edit has every thread for its blocks instead.
        plan_run run{plan, &edits, edits.size() == 1 ? jobs : 1};
        std::vector<uint64_t> sizes;
        for (const edit &e : edits) sizes.push_back(g.tasks[e.task].size);
        run_jobs(edits.size(), edits.size() == 1 ? 1 : jobs, sizes, "edits",
                 edit_job, &run);
    }
    for (const edit &e : edits)
        if (!e.result.failed.empty()) fatal_line(e.result.failed.c_str());
    for (const edit &e : edits)
        plan->warnings.insert(plan->warnings.end(), e.result.warnings.begin(),
                              e.result.warnings.end());

    // The changes, each on its member and on the members that duplicate it
    // (the same path and bytes, written once by --wav).
    change_index changed;
    for (edit &e : edits) {
        if (e.result.unchanged) {
            ++plan->edits_unchanged;
            continue;
        }
        const wav_task &t = g.tasks[e.task];
        changed[{t.input, t.member}] = plan->changes.size();
        plan->changes.push_back({t.input, t.member, e.result.what, e.path, t.relative,
                                 t.size, e.result.size, std::move(e.result.bytes), {}});
    }

    refresh_prefetch_copies(plan, &changed);
    std::stable_sort(plan->changes.begin(), plan->changes.end(),
                     [](const repack_change &a, const repack_change &b) {
                         return a.input != b.input ? a.input < b.input
                                                   : a.member < b.member;
                     });
    // Where each change's bytes are, now that the list stays as it is.
    for (repack_change &c : plan->changes)
        c.now = c.what == repack_put_in ? new_member{c.new_size, nullptr, &c.edit}
                                        : new_member{c.new_size, c.bytes.data(), nullptr};

    lay_out_outputs(plan);

    // Containers left out, with no edit inside: left alone, with a warning.
    std::vector<std::string> first;
    for (const std::string &line : g.lines)
        first.push_back(line.starts_with("warning: ")
                            ? line
                            : "warning: " + line + " (left alone)");
    plan->warnings.insert(plan->warnings.begin(), first.begin(), first.end());

    // No output may be an input, by whatever name.
    for (const repack_output &o : plan->outputs) {
        const std::string path =
            g.folder ? full_path(plan->out, o.relative) : plan->out;
        for (const wav_input &f : g.inputs)
            if (f.in && (same_file(f.in, path.c_str()) ||
                         same_file(f.in, (path + ".partial").c_str())))
                fault("input and output are the same file: %s", path.c_str());
    }
}

std::string repack_plan_text(const repack_plan &plan) {
    std::string text;
    for (const repack_change &c : plan.changes) {
        text += repack_action_words[c.what];
        text += '\t' + container_name(plan, c.input) + '\t' + c.relative + '\t' +
                std::to_string(c.old_size) + '\t' +
                std::to_string(c.new_size) + '\n';
    }
    return text;
}

namespace {

// The pieces of one output, each of its containers laid out anew.
std::vector<file_piece> pieces_of(const repack_plan &plan, const repack_output &o) {
    const wav_input &f = plan.game.inputs[o.input];
    std::vector<file_piece> pieces;
    if (f.loose && o.loose)
        member_pieces(*o.loose, 0, &pieces);
    else if (f.loose)
        pieces.push_back({0, o.size, 0, nullptr});
    else if (o.bank_alone)
        bank_pieces(o.banks[0], 0, &pieces);
    else
        package_pieces(o.package, &pieces);
    // Old bytes that follow old bytes in both files go in one copy.
    std::vector<file_piece> joined;
    for (const file_piece &p : pieces) {
        file_piece *last = joined.empty() ? nullptr : &joined.back();
        if (last && !p.bytes && !last->bytes && !p.file && !last->file &&
            last->at + last->size == p.at &&
            last->from + last->size == p.from)
            last->size += p.size;
        else
            joined.push_back(p);
    }
    return joined;
}

struct write_run {
    const repack_plan *plan;
    std::vector<std::string> *faults; // by output
};

std::string output_path(const repack_plan &plan, const repack_output &o) {
    return plan.game.folder ? full_path(plan.out, o.relative) : plan.out;
}

FILE *open_partial(const std::string &path) {
    const std::string partial = path + ".partial";
    FILE *out = open_file(partial.c_str(), "wb");
    if (!out) fatal_errno(("fopen: " + partial).c_str());
    return out;
}

void close_whole(FILE *out, const std::string &path) {
    const std::string partial = path + ".partial";
    if (fclose(out) != 0) fatal_errno(("fclose: " + partial).c_str());
    if (rename_file(partial.c_str(), path.c_str()) != 0)
        fatal_errno(("rename: " + partial).c_str());
}

// One output, written by one thread: the file systems lock a file for
// each write into it, so that threads that share one wait for one another
// (on tmpfs they spin), and a file is written fastest alone.
void write_job(void *context, size_t k) {
    const write_run &run = *static_cast<write_run *>(context);
    const repack_plan &plan = *run.plan;
    const repack_output &o = plan.outputs[k];
    const std::string path = output_path(plan, o);
    FILE *out = nullptr;
    try {
        out = open_partial(path);
        const std::vector<file_piece> pieces = pieces_of(plan, o);
        write_pieces(plan.game.inputs[o.input].in, pieces.data(), pieces.size(), out,
                     path + ".partial");
        FILE *done = out;
        out = nullptr;
        close_whole(done, path);
    } catch (const contained_fault &caught) {
        if (out) fclose(out);
        (*run.faults)[k] = caught.line;
    }
}

} // namespace

void write_repack(const repack_plan &plan, unsigned jobs) {
    std::set<std::string> made;
    if (plan.game.folder)
        for (const repack_output &o : plan.outputs)
            make_folders(plan.out, o.relative, &made);
    std::vector<std::string> faults(plan.outputs.size());
    std::vector<uint64_t> sizes;
    for (const repack_output &o : plan.outputs) sizes.push_back(o.size);
    write_run run{&plan, &faults};
    run_jobs(plan.outputs.size(), jobs, sizes, "files", write_job, &run);
    for (const std::string &line : faults)
        if (!line.empty()) fatal_line(line.c_str());
}

// convert_members: the members of a bank or package, in memory, converted
// as quillmere-unpack --wav converts them, for the browser's build.
//
// The page reads a container's members in pieces and knows each one's
// action from the plan (-l --wav: convert or pcm). Running the unpacker's
// main() over a folder of them costs a fresh instance, a file system of
// paths and a file opened, sized, written and renamed for each member,
// which costs more than converting it. Here the same conversion
// (convert_keeping_loops, the one write_output runs) reads each member
// from memory and writes its WAVE file into one buffer, the outputs back to
// back, through streams of the C library's own making (fopencookie) that
// behave as files do: a seek anywhere at or past the start succeeds, a
// read past the end reads nothing, a write past the end fills the gap
// with zeros. Each member's fault is contained to it, with the line that
// --wav gives it.
//
// Called from JavaScript, one run after another in one instance, which
// keeps its memory (and the output buffer) from run to run:
//   members_input(bytes, count): room for count inputs of bytes in all:
//     count sizes (uint32), count actions (uint32: 0 IMA ADPCM, 1 16-bit
//     PCM), then the inputs back to back, 4-byte aligned; 0 when there is
//     no memory for it.
//   convert_members(count): converts them; returns the table of the run:
//     the output buffer's address and end, the text's address and size,
//     then for each input: failed (0 or 1), its output's place (at, size:
//     a failed one's bytes are not kept), and its text (at, size: the
//     fault's line for a failed one; else its warnings, each "warning: "
//     and its text, a line each, without the output's name).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>

#include <quillmere/convert.hpp>
#include <quillmere/util.hpp>

#include "quillmere.hpp"

namespace {

// An input: size bytes at bytes, read from position on.
struct source {
    const uint8_t *bytes;
    off_t size, position;
};

ssize_t source_read(void *cookie, char *buffer, size_t len) {
    auto *s = static_cast<source *>(cookie);
    if (s->position >= s->size) return 0;
    const off_t left = s->size - s->position;
    if (off_t(len) > left) len = size_t(left);
    memcpy(buffer, s->bytes + s->position, len);
    s->position += off_t(len);
    return ssize_t(len);
}

// A seek as a file's: from the start, the position or the end, to any
// place at or past the start.
int seek_to(off_t *position, off_t end, off_t *offset, int whence) {
    const off_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? *position
                       : whence == SEEK_END ? end
                                            : -1;
    if (base < 0 || base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    *position = base + *offset;
    *offset = *position;
    return 0;
}

int source_seek(void *cookie, off_t *offset, int whence) {
    auto *s = static_cast<source *>(cookie);
    return seek_to(&s->position, s->size, offset, whence);
}

// The outputs, back to back: output_end bytes used of output_room.
uint8_t *output = nullptr;
size_t output_room = 0, output_end = 0;

// An output: from base in the buffer, size bytes so far, written at
// position.
struct sink {
    size_t base;
    off_t size, position;
};

// Room in the buffer up to end, doubled as it grows.
bool room_for(size_t end) {
    if (end <= output_room) return true;
    size_t room = output_room ? output_room : size_t{1} << 20;
    while (room < end) room *= 2;
    auto *grown = static_cast<uint8_t *>(realloc(output, room));
    if (!grown) {
        errno = ENOMEM;
        return false;
    }
    output = grown;
    output_room = room;
    return true;
}

ssize_t sink_write(void *cookie, const char *buffer, size_t len) {
    auto *s = static_cast<sink *>(cookie);
    const size_t from = s->base + size_t(s->position);
    if (!room_for(from + len)) return -1;
    if (s->position > s->size)
        memset(output + s->base + size_t(s->size), 0, size_t(s->position - s->size));
    memcpy(output + from, buffer, len);
    s->position += off_t(len);
    if (s->position > s->size) s->size = s->position;
    return ssize_t(len);
}

int sink_seek(void *cookie, off_t *offset, int whence) {
    auto *s = static_cast<sink *>(cookie);
    return seek_to(&s->position, s->size, offset, whence);
}

int no_close(void *) { return 0; }

// The inputs of the next run, and their sizes and actions before them.
uint8_t *inputs = nullptr;
size_t inputs_room = 0;

// The table of the last run, and the text its entries point into.
std::vector<uint32_t> table;
std::string text;

// Streams as write_output gives them: buffered as the converter's are.
char in_buffer[stream_buffer_size];
char out_buffer[stream_buffer_size];

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE uint8_t *members_input(uint32_t bytes, uint32_t count) {
    const size_t need = 8 * size_t{count} + bytes;
    if (need > inputs_room) {
        free(inputs);
        inputs = static_cast<uint8_t *>(malloc(need));
        inputs_room = inputs ? need : 0;
    }
    return inputs;
}

EMSCRIPTEN_KEEPALIVE const uint32_t *convert_members(uint32_t count) {
    const auto *sizes = reinterpret_cast<const uint32_t *>(inputs);
    const auto *actions = sizes + count;
    const uint8_t *next = inputs + 8 * size_t{count};
    table.assign(4 + 5 * size_t{count}, 0);
    text.clear();
    output_end = 0;
    contain_faults(true);
    for (uint32_t i = 0; i < count; ++i) {
        source from{next, off_t(sizes[i]), 0};
        next += sizes[i];
        sink to{output_end, 0, 0};
        std::vector<std::string> warnings;
        FILE *in = nullptr, *out = nullptr;
        const size_t text_at = text.size();
        bool failed = false;
        try {
            in = fopencookie(&from, "rb", {source_read, nullptr, source_seek, no_close});
            if (!in) fatal_errno("fopen");
            out = fopencookie(&to, "wb", {nullptr, sink_write, sink_seek, no_close});
            if (!out) fatal_errno("fopen");
            setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
            setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
            convert_keeping_loops(&in, &out, actions[i] == 1, &warnings);
        } catch (const contained_fault &caught) {
            if (out) fclose(out);
            if (in) fclose(in);
            failed = true;
            text += caught.line;
        }
        uint32_t *row = &table[4 + 5 * size_t{i}];
        row[0] = failed;
        if (!failed) {
            for (const std::string &warning : warnings)
                text += (text.size() > text_at ? "\nwarning: " : "warning: ") + warning;
            row[1] = uint32_t(output_end);
            row[2] = uint32_t(to.size);
            output_end += size_t(to.size);
        }
        row[3] = uint32_t(text_at);
        row[4] = uint32_t(text.size() - text_at);
    }
    contain_faults(false);
    table[0] = uint32_t(reinterpret_cast<uintptr_t>(output));
    table[1] = uint32_t(output_end);
    table[2] = uint32_t(reinterpret_cast<uintptr_t>(text.data()));
    table[3] = uint32_t(text.size());
    return table.data();
}

} // extern "C"

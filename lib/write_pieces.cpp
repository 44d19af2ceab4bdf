// write_pieces: a new container written piece by piece at the pieces' own
// offsets. The bytes of the input, and of the files of EDITS put in as they
// are, are copied within the system where it can (they then never pass
// through this process), else read and written in pieces of 1 MiB.
#include <algorithm>

#include "platform.hpp"
#include "repack.hpp"
#include "wav.hpp"

alignas(64) const uint8_t zeros[1 << 16] = {};

namespace {

// size bytes from offset from of in (unbuffered) to offset at of out.
void copy_into(FILE *in, uint64_t from, uint64_t at, uint64_t size, FILE *out,
               const std::string &path, bool *in_system) {
    static thread_local uint8_t buffer[1 << 20];
    for (uint64_t done = 0; done < size;) {
        const uint64_t left = size - done;
        if (*in_system) {
            // (64 MiB at a time, for the progress line.)
            const int64_t copied = platform_copy_at(
                in, int64_t(from + done), out, int64_t(at + done),
                int64_t(std::min<uint64_t>(left, uint64_t{64} << 20)));
            if (copied < 0) fatal_errno(("copy_file_range: " + path).c_str());
            if (copied > 0) {
                done += uint64_t(copied);
                report_progress(uint64_t(copied));
                continue;
            }
            // Copies are tried until one cannot be made so.
            *in_system = false;
        }
        const size_t n = left < sizeof buffer ? size_t(left) : sizeof buffer;
        get_bytes_at(int64_t(from + done), in, buffer, uint32_t(n));
        if (platform_write_at(out, int64_t(at + done), buffer, n) != 0)
            fatal_errno(("pwrite: " + path).c_str());
        done += n;
        report_progress(n);
    }
}

// The bytes of a file of its own, which must still be the size it was
// when the plan was made.
void copy_file_into(const file_piece &piece, FILE *out, const std::string &path,
                    bool *in_system) {
    FILE *in = open_file(piece.file->c_str(), "rb");
    if (!in) fatal_errno(("fopen: " + *piece.file).c_str());
    setvbuf(in, nullptr, _IONBF, 0);
    try {
        if (uint64_t(stream_size(in)) != piece.from + piece.size)
            fault("%s has changed since it was read", piece.file->c_str());
        copy_into(in, piece.from, piece.at, piece.size, out, path, in_system);
    } catch (const contained_fault &) {
        fclose(in);
        throw;
    }
    fclose(in);
}

} // namespace

void write_pieces(FILE *in, const file_piece *pieces, size_t count, FILE *out,
                  const std::string &path) {
    bool in_system = true;
    for (size_t p = 0; p < count; ++p) {
        const file_piece &piece = pieces[p];
        if (piece.file) {
            copy_file_into(piece, out, path, &in_system);
            continue;
        }
        if (!piece.bytes) {
            copy_into(in, piece.from, piece.at, piece.size, out, path, &in_system);
            continue;
        }
        for (uint64_t done = 0; done < piece.size;) {
            const uint64_t left = piece.size - done;
            const uint64_t most = piece.bytes == zeros ? sizeof zeros : uint64_t{1} << 30;
            const size_t n = size_t(left < most ? left : most);
            const uint8_t *from = piece.bytes == zeros ? zeros : piece.bytes + done;
            if (platform_write_at(out, int64_t(piece.at + done), from, n) != 0)
                fatal_errno(("pwrite: " + path).c_str());
            done += n;
            report_progress(n);
        }
    }
}

// The command line, end to end: the built binary on fixtures made here.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "fixture.hpp"
#include "quillmere.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const char banner_and_usage[] =
    "decode Wwise RIFF/RIFX 0x2 uninterleaved MS IMA ADPCM\n"
    "usage: quillmere file.wem file.wav\n";

// Exit status 1, nothing on stdout, and stderr exactly one line
// "file:LINE:func:rest\n" with some line number.
void expect_fatal(const run_result &r, const std::string &file,
                  const std::string &func, const std::string &rest) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_diagnostic(r.err, file, func, rest)) << "stderr: " << r.err;
}

void expect_message(const run_result &r, const std::string &func,
                    const std::string &message) {
    expect_fatal(r, "quillmere.cpp", func, " " + message);
}

void expect_success(const run_result &r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The worked mono block: header 0, step index 0, codes 7 0 0 0 0 0 0.
bytes mono_part(bool be) { return part(be, 0, 0, {0x07, 0, 0, 0}); }
const bytes mono_pcm = {0x00, 0x00, 0x0B, 0x00, 0x0D, 0x00, 0x0E, 0x00,
                        0x0F, 0x00, 0x10, 0x00, 0x11, 0x00, 0x12, 0x00};

// The worked stereo block: frames (16,-16) (27,-27) (29,-25) ... (34,-20).
bytes stereo_block(bool be) {
    return cat(
        {part(be, 16, 0, {0x07, 0, 0, 0}), part(be, -16, 0, {0x0F, 0, 0, 0})});
}
const std::vector<int16_t> stereo_frames = {16, -16, 27, -27, 29, -25, 30, -24,
                                            31, -23, 32, -22, 33, -21, 34, -20};

// --- Command line ---------------------------------------------------------

TEST(CommandLine, WrongArgumentCountPrintsUsage) {
    const std::string dir = temp_dir();
    const std::vector<std::vector<std::string>> counts = {
        {}, {dir + "/a.wem"}, {dir + "/a.wem", dir + "/b.wav", dir + "/c"}};
    for (const auto &args : counts) {
        SCOPED_TRACE(args.size());
        const run_result r = run_quillmere(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner_and_usage);
        for (const std::string &a : args)
            EXPECT_FALSE(file_exists(a));
    }
}

TEST(CommandLine, MissingInputLeavesAnEmptyOutput) {
    const std::string dir = temp_dir();
    write_file(dir + "/out.wav", {1, 2, 3}); // truncated by the run
    const run_result r =
        run_quillmere({dir + "/missing.wem", dir + "/out.wav"});
    expect_fatal(r, "quillmere.cpp", "main",
                 std::string("fopen: ") + strerror(ENOENT));
    EXPECT_TRUE(file_exists(dir + "/out.wav"));
    EXPECT_EQ(read_file(dir + "/out.wav"), bytes{});
}

TEST(CommandLine, UnopenableOutput) {
    const std::string dir = temp_dir();
    write_file(dir + "/in.wem", wem_file(LE, 1, 8, mono_part(LE)));
    expect_fatal(run_quillmere({dir + "/in.wem", dir + "/no/such/out.wav"}),
                 "quillmere.cpp", "main",
                 std::string("fopen: ") + strerror(ENOENT));
#ifdef _WIN32
    const int is_a_directory = EACCES;
#else
    const int is_a_directory = EISDIR;
#endif
    expect_fatal(run_quillmere({dir + "/in.wem", dir}), "quillmere.cpp", "main",
                 std::string("fopen: ") + strerror(is_a_directory));
}

// A directory as input: POSIX opens it and fails the first read; Windows
// refuses to open it.
TEST(CommandLine, InputThatIsADirectory) {
    const std::string dir = temp_dir();
#ifdef _WIN32
    expect_fatal(run_quillmere({dir, dir + "/out.wav"}), "quillmere.cpp",
                 "main", std::string("fopen: ") + strerror(EACCES));
#else
    expect_fatal(run_quillmere({dir, dir + "/out.wav"}), "util.cpp",
                 "get_bytes", std::string("fread: fread: ") + strerror(EISDIR));
#endif
    EXPECT_EQ(read_file(dir + "/out.wav"), bytes{});
}

// An output directory that the user may not write to (as root, one that
// a run without root's powers over permission bits may not write to).
TEST(CommandLine, OutputInAReadOnlyDirectory) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows directories have no write permission bits";
#else
    const std::string dir = temp_dir();
    write_file(dir + "/in.wem", wem_file(LE, 1, 8, mono_part(LE)));
    const auto [locked, holds] = make_locked_folder(dir);
    if (!holds)
        GTEST_SKIP() << "root's powers over permission bits cannot be "
                        "dropped here, so no folder is locked to it";
    expect_fatal(run_quillmere({dir + "/in.wem", locked + "/out.wav"}, true),
                 "quillmere.cpp", "main",
                 std::string("fopen: ") + strerror(EACCES));
    EXPECT_FALSE(file_exists(locked + "/out.wav"));
#endif
}

// /dev/full takes writes into the stream's buffer and fails when it is
// flushed: a small output fails at the close, a large one at a block write.
TEST(CommandLine, FullDisk) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that is always full";
#else
    const std::string dir = temp_dir();
    const std::string nospc = strerror(ENOSPC);
    write_file(dir + "/small.wem", wem_file(LE, 1, 8, mono_part(LE)));
    expect_fatal(run_quillmere({dir + "/small.wem", "/dev/full"}),
                 "quillmere.cpp", "main", "fclose: fclose: " + nospc);

    // Twice the output buffer's worth of samples (32 bytes a block).
    bytes blocks;
    for (size_t i = 0; i < 2 * stream_buffer_size / 32; ++i)
        blocks = cat({blocks, stereo_block(LE)});
    write_file(dir + "/large.wem", wem_file(LE, 2, 16, blocks));
    expect_fatal(run_quillmere({dir + "/large.wem", "/dev/full"}),
                 "quillmere.cpp", "decode_ms_ima", "fwrite: fwrite: " + nospc);

    // A header write: the first chunk's header and samples leave 20 bytes
    // of the output buffer, which the second header's first five fields
    // fill; its format tag is the write that meets the full disk. One mono
    // block of n code bytes gives 4 n bytes of samples.
    const size_t samples_size = stream_buffer_size - 44 - 20; // 65472
    static_assert(samples_size % 4 == 0 && samples_size / 4 + 4 <= 0xffff);
    const auto block_size = static_cast<uint16_t>(samples_size / 4 + 4);
    const bytes zero_block(block_size, 0);
    write_file(dir + "/header.wem",
               container(LE, cat({fmt_chunk(LE, 1, 48000, block_size),
                                  chunk(LE, "data", zero_block),
                                  chunk(LE, "data", {})})));
    expect_fatal(run_quillmere({dir + "/header.wem", "/dev/full"}), "util.cpp",
                 "put_16_le", "fwrite: fwrite: " + nospc);
#endif
}

// The output naming the input's own file, however it is spelled: refused
// before the output is opened, so the input is left as it was.
TEST(CommandLine, OutputThatIsTheInputIsRefused) {
    const std::string dir = temp_dir();
    const bytes wem = wem_file(LE, 1, 8, mono_part(LE));
    write_file(dir + "/in.wem", wem);
    fs::create_directory(native_path(dir + "/sub"));
    std::error_code symlink_error, hard_link_error;
    fs::create_symlink(native_path(dir + "/in.wem"), native_path(dir + "/sym.wav"),
                       symlink_error);
    fs::create_hard_link(native_path(dir + "/in.wem"),
                         native_path(dir + "/hard.wav"), hard_link_error);
    // The input by a relative name, from the test's directory (which the
    // binary inherits), so that each spelling below is another string for
    // the same file.
    struct working_directory {
        fs::path before = fs::current_path();
        ~working_directory() { fs::current_path(before); }
    } restore;
    fs::current_path(native_path(dir));
    const std::string in = "in.wem";
    struct row {
        const char *what;
        std::string output;
        bool made;
    };
    const row rows[] = {
        {"the same name", in, true},
        {"./name", "./" + in, true},
        {"absolute path", dir + "/in.wem", true},
        {"through a directory and back", "sub/../" + in, true},
        {"symbolic link", "sym.wav", !symlink_error},
        {"hard link", "hard.wav", !hard_link_error},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.made) {
            std::cout << "not tried (no such link here): " << r.what << "\n";
            continue;
        }
        expect_message(run_quillmere({in, r.output}), "main",
                       "input and output are the same file");
        EXPECT_EQ(read_file(dir + "/in.wem"), wem);
    }
    // Another file with the same bytes is just another output.
    write_file(dir + "/copy.wav", wem);
    expect_success(run_quillmere({in, "copy.wav"}));
    EXPECT_EQ(read_file(dir + "/copy.wav"),
              cat({expected_wave_header(1, 48000, 16), mono_pcm}));
}

// Names in scripts outside any ANSI code page, for the folder and the file,
// as input and as output.
TEST(CommandLine, NamesInAnyScript) {
    const std::string dir = temp_dir() + "/日本語 ボイス";
    fs::create_directory(native_path(dir));
    const std::string in = dir + "/声優.wem", out = dir + "/출력 输出.wav";
    write_file(in, wem_file(LE, 2, 16, stereo_block(LE)));
    expect_success(run_quillmere({in, out}));
    EXPECT_EQ(read_file(out),
              cat({expected_wave_header(2, 48000, 32), pcm_bytes(stereo_frames)}));
    // A missing input by such a name: the system's "no such file", and the
    // output is still created, empty.
    const std::string empty = dir + "/空.wav";
    expect_fatal(run_quillmere({dir + "/없음.wem", empty}), "quillmere.cpp",
                 "main", std::string("fopen: ") + strerror(ENOENT));
    EXPECT_TRUE(file_exists(empty));
    EXPECT_EQ(read_file(empty), bytes{});
}

// A reader that goes away, and a file-size limit: the failing write is
// reported like any other, with status 1, and what was written stays.
TEST(CommandLine, ClosedPipeAndFileSizeLimit) {
#ifdef _WIN32
    GTEST_SKIP() << "no SIGPIPE or SIGXFSZ on Windows";
#else
    const std::string dir = temp_dir();
    // Four mono blocks of silence: 4 x 262112 bytes out, far more than a
    // pipe or the limit holds.
    const uint16_t block = 65532;
    write_file(dir + "/in.wem", wem_file(LE, 1, block, bytes(4 * block, 0)));

    run_setup pipe;
    pipe.pipe_on_3 = true;
    expect_fatal(run_quillmere_with({dir + "/in.wem", "/dev/fd/3"}, pipe),
                 "quillmere.cpp", "decode_ms_ima",
                   std::string("fwrite: fwrite: ") + strerror(EPIPE));

    run_setup limit; // ulimit -f 100
    limit.file_size_limit = 100 * 512;
    expect_fatal(
        run_quillmere_with({dir + "/in.wem", dir + "/out.wav"}, limit),
        "quillmere.cpp", "decode_ms_ima",
        std::string("fwrite: fwrite: ") + strerror(EFBIG));
    const bytes out = read_file(dir + "/out.wav");
    ASSERT_EQ(out.size(), 100u * 512u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 44),
              expected_wave_header(1, 48000, 4 * 262112));
    EXPECT_EQ(bytes(out.begin() + 44, out.end()), bytes(out.size() - 44, 0));
#endif
}

// --- Decoding -------------------------------------------------------------

TEST(Decode, WorkedMonoBlock) {
    bytes wav;
    expect_success(convert(wem_file(LE, 1, 8, mono_part(LE), 22050), &wav));
    EXPECT_EQ(wav, cat({expected_wave_header(1, 22050, 16), mono_pcm}));
}

TEST(Decode, WorkedStereoFrames) {
    bytes wav;
    expect_success(convert(wem_file(LE, 2, 16, stereo_block(LE)), &wav));
    const bytes pcm = pcm_bytes(stereo_frames);
    EXPECT_EQ(bytes(pcm.begin(), pcm.begin() + 8),
              (bytes{0x10, 0x00, 0xF0, 0xFF, 0x1B, 0x00, 0xE5, 0xFF}));
    EXPECT_EQ(wav, cat({expected_wave_header(2, 48000, 32), pcm}));
}

TEST(Decode, RifxGivesTheSameOutputAsRiff) {
    bytes riff, rifx;
    const bytes payload_le = cat({stereo_block(LE), stereo_block(LE)});
    const bytes payload_be = cat({stereo_block(BE), stereo_block(BE)});
    expect_success(convert(wem_file(LE, 2, 16, payload_le, 44100), &riff));
    expect_success(convert(wem_file(BE, 2, 16, payload_be, 44100), &rifx));
    EXPECT_EQ(rifx, riff);
    EXPECT_EQ(riff, cat({expected_wave_header(2, 44100, 64),
                         pcm_bytes(stereo_frames), pcm_bytes(stereo_frames)}));
}

TEST(Decode, HeaderSampleByteOrder) {
    // The bytes 01 02: 513 in RIFF, 258 in RIFX.
    const bytes raw = {0x01, 0x02, 0, 0, 0, 0, 0, 0};
    bytes riff, rifx;
    expect_success(convert(wem_file(LE, 1, 8, raw), &riff));
    expect_success(convert(wem_file(BE, 1, 8, raw), &rifx));
    EXPECT_EQ(bytes(riff.begin() + 44, riff.begin() + 46), (bytes{0x01, 0x02}));
    EXPECT_EQ(bytes(rifx.begin() + 44, rifx.begin() + 46), (bytes{0x02, 0x01}));
}

// Blocks of random codes against the reference decoder: clamping at both
// ends, codes 0 and 8, every step index, and every block starting afresh
// from its own header.
TEST(Decode, RandomBlocksMatchTheReference) {
    rng r{12345};
    struct geometry {
        uint16_t channels, block_size;
    };
    for (const geometry g : {geometry{1, 36}, geometry{2, 72}, geometry{3, 48},
                             geometry{6, 8 * 6}, geometry{2, 16}}) {
        for (const bool be : {LE, BE}) {
            SCOPED_TRACE(std::to_string(g.channels) + "ch/" +
                         std::to_string(g.block_size) + (be ? " RIFX" : ""));
            const bool edges = true; // samples and step indexes at the ends
            const bytes payload =
                random_blocks(r, be, g.channels, g.block_size, 40, edges);
            bytes wav;
            expect_success(
                convert(wem_file(be, g.channels, g.block_size, payload), &wav));
            const bytes pcm = pcm_bytes(
                ima_reference_decode(payload, be, g.channels, g.block_size));
            EXPECT_EQ(wav, cat({expected_wave_header(g.channels, 48000,
                                                     uint32_t(pcm.size())),
                                pcm}));
        }
    }
}

TEST(Decode, ClampingAndCodesZeroAndEight) {
    struct row {
        int16_t first;
        uint8_t index;
        uint8_t code;
        int16_t expect;
    };
    const row rows[] = {
        {32767, 88, 0x7, 32767}, {-32768, 88, 0xF, -32768}, {100, 8, 0x0, 102},
        {100, 8, 0x8, 98},       {100, 0, 0x0, 100},        {100, 0, 0x8, 100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        bytes wav;
        expect_success(convert(
            wem_file(LE, 1, 8, part(LE, r.first, r.index, {r.code, 0, 0, 0})),
            &wav));
        ASSERT_EQ(wav.size(), 44u + 16u);
        EXPECT_EQ(bytes(wav.begin() + 46, wav.begin() + 48),
                  u16(LE, static_cast<uint16_t>(r.expect)));
    }
}

TEST(Decode, StepIndexPaddingAndReservedLimits) {
    bytes wav;
    // Step index 88, a last byte of 0x0F (its low nibble is a code) and any
    // reserved byte are all accepted.
    expect_success(convert(
        wem_file(LE, 1, 8, part(LE, 0, 88, {0, 0, 0, 0x0F}, 0xA5)), &wav));
    EXPECT_EQ(wav.size(), 44u + 16u);
}

// --- The output header ----------------------------------------------------

TEST(Header, SizesFromTheGeometry) {
    bytes wav;
    // Mono, block 36, two blocks: 64 samples a block, pcm 256, RIFF 292.
    const bytes mono = part(LE, 0, 0, bytes(32, 0));
    expect_success(convert(wem_file(LE, 1, 36, cat({mono, mono}), 8000), &wav));
    EXPECT_EQ(bytes(wav.begin(), wav.begin() + 44),
              expected_wave_header(1, 8000, 256));
    EXPECT_EQ(read_32_le_of(wav, 4), 292u);
    EXPECT_EQ(read_32_le_of(wav, 28), 16000u); // byte rate
    EXPECT_EQ(wav.size(), 44u + 256u);

    // Stereo, block 72, two blocks: pcm 512, RIFF 548, block align 4.
    const bytes stereo = cat({mono, mono});
    expect_success(
        convert(wem_file(LE, 2, 72, cat({stereo, stereo}), 8000), &wav));
    EXPECT_EQ(bytes(wav.begin(), wav.begin() + 44),
              expected_wave_header(2, 8000, 512));
    EXPECT_EQ(read_32_le_of(wav, 4), 548u);
    EXPECT_EQ(wav[32], 4);
    EXPECT_EQ(wav.size(), 44u + 512u);

    // The same stream with 180 bytes of data: the same header (two whole
    // blocks), then the geometry is rejected and nothing else is written.
    bytes wav180;
    expect_message(
        convert(wem_file(LE, 2, 72, cat({stereo, stereo, bytes(36, 0)}), 8000),
                &wav180),
        "decode_ms_ima", "block size doesn't go evenly into data size");
    EXPECT_EQ(wav180, bytes(wav.begin(), wav.begin() + 44));
}

TEST(Header, EmptyDataChunkIsAHeaderAlone) {
    bytes wav;
    expect_success(convert(wem_file(LE, 2, 72, {}), &wav));
    EXPECT_EQ(wav, expected_wave_header(2, 48000, 0));
    EXPECT_EQ(read_32_le_of(wav, 4), 36u);
}

TEST(Header, BadGeometryStillGetsTheFormulasHeader) {
    bytes wav;
    // Stereo block 4: 2 bytes a channel, -4 samples a block, pcm -32 mod 2^32
    // and a RIFF size that wraps to 4.
    expect_message(convert(wem_file(LE, 2, 4, bytes(8, 0)), &wav),
                   "decode_ms_ima", "expected multiple of 4 bytes per channel");
    EXPECT_EQ(wav, expected_wave_header(2, 48000, uint32_t(-32)));
    EXPECT_EQ(read_32_le_of(wav, 4), 4u);
    // 40000 channels: block align 80000 - 65536.
    expect_message(convert(wem_file(LE, 40000, 40000, {}), &wav),
                   "decode_ms_ima", "expected multiple of 4 bytes per channel");
    EXPECT_EQ(read_16_le_of(wav, 32), 80000u - 65536u);
}

// Sample sizes past 32 bits. The inputs are sparse: the run ends before the
// payload is read, so it costs nothing.
TEST(Header, PcmSizeBeyond32Bits) {
    const std::string dir = temp_dir();
    // Writes a container of the given chunks, then makes the file as long as
    // its size field says.
    auto sparse = [&](const char *name, const bytes &chunks, uint32_t payload) {
        const std::string path = dir + "/" + name;
        const uint32_t riff_size = uint32_t(4 + chunks.size()) + payload;
        write_file(path, container_sized(LE, riff_size, chunks));
        fs::resize_file(native_path(path), uint64_t{riff_size} + 8);
        return path;
    };
    auto run = [&](const std::string &in, bytes *wav) {
        const run_result r = run_quillmere({in, dir + "/out.wav"});
        *wav = read_file(dir + "/out.wav");
        return r;
    };
    bytes wav;
    // Mono, 32775 bytes a block (65542 samples), 32765 blocks: 2^32 - 36
    // bytes of samples, so the RIFF size would be 2^32. Nothing is written.
    const uint32_t over = 32765u * 32775u;
    const bytes over_head = cat({fmt_chunk(LE, 1, 8000, 32775),
                                 chunk_sized(LE, "data", over, {})});
    expect_message(run(sparse("over.wem", over_head, over), &wav),
                   "write_wave_header", "PCM size out of range");
    EXPECT_EQ(wav, bytes{});

    // A geometry that the decoder takes: mono, 65532 bytes a block (131056
    // samples), 16387 blocks: 4,295,229,344 bytes of samples.
    const uint32_t stream = 16387u * 65532u;
    expect_message(
        run(sparse("stream.wem",
                   cat({fmt_chunk(LE, 1, 8000, 65532),
                        chunk_sized(LE, "data", stream, {})}),
                   stream),
            &wav),
        "write_wave_header", "PCM size out of range");
    EXPECT_EQ(wav, bytes{});

    // The largest that fits: 22 bytes a block, 59652323 blocks, 2^32 - 40
    // bytes (RIFF size 2^32 - 4). One byte more than whole blocks, so that
    // the geometry check ends the run right after the header.
    const uint32_t under = 59652323u * 22u + 1;
    const bytes under_head = cat({fmt_chunk(LE, 1, 8000, 22),
                                  chunk_sized(LE, "data", under, {})});
    expect_message(run(sparse("under.wem", under_head, under), &wav),
                   "decode_ms_ima",
                   "block size doesn't go evenly into data size");
    EXPECT_EQ(wav, expected_wave_header(1, 8000, 0xFFFFFFFFu - 39));

    // After a chunk that converts: the output ends where that chunk ended.
    const bytes two = cat({fmt_chunk(LE, 1, 8000, 8),
                           chunk(LE, "data", mono_part(LE)), over_head});
    expect_message(run(sparse("second.wem", two, over), &wav),
                   "write_wave_header", "PCM size out of range");
    EXPECT_EQ(wav, cat({expected_wave_header(1, 8000, 16), mono_pcm}));
}

// --- The container walk ---------------------------------------------------

TEST(Walk, NoDataChunkGivesAnEmptyOutput) {
    const bytes fmt = fmt_chunk(LE, 2, 48000, 72);
    const bytes inputs[] = {
        container(LE, fmt),
        container(LE, cat({chunk(LE, "LIST", bytes(5, 1)), fmt})),
        container_sized(LE, 4, cat({fmt, chunk(LE, "data", bytes(72, 0))})),
        container_sized(LE, 0, {}),
    };
    for (const bytes &in : inputs) {
        bytes wav = {1};
        expect_success(convert(in, &wav));
        EXPECT_EQ(wav, bytes{});
    }
}

TEST(Walk, ChunkBounds) {
    const bytes fmt = fmt_chunk(LE, 1, 8000, 8);
    const bytes data = chunk(LE, "data", mono_part(LE));
    const uint32_t exact = uint32_t(4 + fmt.size() + data.size());
    bytes wav;
    // Ends exactly at the walk end: accepted, and bytes after it ignored.
    expect_success(convert(
        cat({container_sized(LE, exact, cat({fmt, data})), bytes(9, 0xEE)}),
        &wav));
    EXPECT_EQ(wav, cat({expected_wave_header(1, 8000, 16), mono_pcm}));
    // One byte beyond, of any id: rejected before the id is looked at.
    expect_message(
        convert(container_sized(LE, exact - 1, cat({fmt, data})), &wav), "main",
        "chunk size out of range");
    EXPECT_EQ(wav, bytes{});
    // A size that wraps past 2^32.
    expect_message(
        convert(container(LE, chunk_sized(LE, "junk", 0xFFFFFFFF, {})), &wav),
        "main", "chunk size out of range");
    // Fewer than 8 bytes left: the header is read past the walk end.
    expect_message(convert(container_sized(LE, 4 + 5, bytes(16, 0)), &wav),
                   "main", "chunk size out of range");
}

TEST(Walk, OddChunkHasNoPadByte) {
    const bytes odd = chunk(LE, "odd ", bytes(3, 0));
    bytes wav;
    expect_success(
        convert(container(LE, cat({odd, fmt_chunk(LE, 1, 8000, 8),
                                   chunk(LE, "data", mono_part(LE))})),
                &wav));
    EXPECT_EQ(wav.size(), 44u + 16u);
    // A pad byte after it is taken as the first byte of the next id, and
    // that chunk's "size" then runs far beyond the container.
    expect_message(
        convert(container(LE, cat({odd, bytes{0}, fmt_chunk(LE, 1, 8000, 8),
                                   chunk(LE, "data", mono_part(LE))})),
                &wav),
        "main", "chunk size out of range");
    EXPECT_EQ(wav, bytes{});
}

TEST(Walk, TwoDataChunksGiveTwoRuns) {
    bytes wav;
    const bytes two = cat({mono_part(LE), mono_part(LE)});
    expect_success(convert(container(LE, cat({fmt_chunk(LE, 1, 8000, 8),
                                              chunk(LE, "data", mono_part(LE)),
                                              chunk(LE, "data", two)})),
                           &wav));
    EXPECT_EQ(wav,
              cat({expected_wave_header(1, 8000, 16), mono_pcm,
                   expected_wave_header(1, 8000, 32), mono_pcm, mono_pcm}));
}

TEST(Walk, LaterFmtAppliesToLaterData) {
    bytes wav;
    expect_success(
        convert(container(LE, cat({fmt_chunk(LE, 1, 8000, 8),
                                   chunk(LE, "data", mono_part(LE)),
                                   fmt_chunk(LE, 2, 11025, 16),
                                   chunk(LE, "data", stereo_block(LE))})),
                &wav));
    EXPECT_EQ(wav, cat({expected_wave_header(1, 8000, 16), mono_pcm,
                        expected_wave_header(2, 11025, 32),
                        pcm_bytes(stereo_frames)}));
    // A faulty one after the data ends the run but keeps the samples.
    expect_message(
        convert(container(LE, cat({fmt_chunk(LE, 1, 8000, 8),
                                   chunk(LE, "data", mono_part(LE)),
                                   chunk(LE, "fmt ", bytes(16, 0))})),
                &wav),
        "main", "fmt chunk wrong size");
    EXPECT_EQ(wav, cat({expected_wave_header(1, 8000, 16), mono_pcm}));
}

// Every message of the walk and the decoder, with what the output holds.
TEST(Walk, EveryMessageInItsPlace) {
    const bytes fmt1 = fmt_chunk(LE, 1, 8000, 8);
    const bytes header1 = expected_wave_header(1, 8000, 16);
    auto mono_data = [&](const bytes &block) {
        return container(LE, cat({fmt1, chunk(LE, "data", block)}));
    };
    struct row {
        const char *what;
        bytes input;
        const char *func;
        const char *message;
        bytes output;
    };
    const row rows[] = {
        {"tag",
         cat({text("RIFQ"), u32(LE, 4), text("WAVE")}),
         "main",
         "doesn't start with RIFF or RIFX",
         {}},
        {"form",
         cat({text("RIFX"), u32(BE, 4), text("AVI ")}),
         "main",
         "not WAVE type RIFF",
         {}},
        {"form before size",
         cat({text("RIFF"), u32(LE, 0xFFFFFFFF), text("WAVX")}),
         "main",
         "not WAVE type RIFF",
         {}},
        {"riff size 2^31-8",
         container_sized(LE, 0x7FFFFFF8, fmt1),
         "main",
         "RIFF size out of range",
         {}},
        {"riff size 2^32-1",
         container_sized(BE, 0xFFFFFFFF, {}),
         "main",
         "RIFF size out of range",
         {}},
        {"fmt 16",
         container(LE, chunk(LE, "fmt ", bytes(16, 0))),
         "main",
         "fmt chunk wrong size",
         {}},
        {"fmt 18",
         container(LE, chunk(LE, "fmt ", bytes(18, 0))),
         "main",
         "fmt chunk wrong size",
         {}},
        {"fmt 20",
         container(LE, chunk(LE, "fmt ", bytes(20, 0))),
         "main",
         "fmt chunk wrong size",
         {}},
        {"codec 1",
         container(LE, fmt_chunk(LE, 1, 8000, 8, 1)),
         "main",
         "not codec id 0x2",
         {}},
        {"codec 02 00 in RIFX",
         container(BE,
                   chunk(BE, "fmt ", cat({bytes{0x02, 0x00}, bytes(22, 0)}))),
         "main",
         "not codec id 0x2",
         {}},
        {"data first",
         container(LE, cat({chunk(LE, "data", mono_part(LE)), fmt1})),
         "main",
         "data before fmt?",
         {}},
        {"zero channels",
         container(LE, cat({fmt_chunk(LE, 0, 8000, 8),
                            chunk(LE, "data", mono_part(LE))})),
         "main",
         "zero channels or block size",
         {}},
        {"zero block size",
         container(LE, cat({fmt_chunk(LE, 1, 8000, 0), chunk(LE, "data", {})})),
         "main",
         "zero channels or block size",
         {}},
        {"uneven data", wem_file(LE, 2, 36, bytes(100, 0)), "decode_ms_ima",
         "block size doesn't go evenly into data size",
         expected_wave_header(2, 48000, 2 * 2 * 28 * 2)},
        {"channels", wem_file(LE, 5, 36, bytes(72, 0)), "decode_ms_ima",
         "block size doesn't divide evenly by channels",
         expected_wave_header(5, 48000, uint32_t(5 * 2 * (2 * 7 - 8) * 2))},
        {"18 bytes a channel", wem_file(LE, 2, 36, bytes(72, 0)),
         "decode_ms_ima", "expected multiple of 4 bytes per channel",
         expected_wave_header(2, 48000, 2 * 2 * 28 * 2)},
        {"4 bytes a channel", wem_file(LE, 2, 8, bytes(16, 0)), "decode_ms_ima",
         "expected more than 4 bytes per channel",
         expected_wave_header(2, 48000, 0)},
        {"step index 89", mono_data(part(LE, 0, 89, {0, 0, 0, 0})),
         "decode_ms_ima", "bad step idx in header", header1},
        {"padding", mono_data(part(LE, 0, 0, {0, 0, 0, 0x10})), "decode_ms_ima",
         "nonzero padding nibble found", header1},
        {"padding in 0 before step index in 1",
         wem_file(LE, 2, 16,
                  cat({part(LE, 0, 0, {0, 0, 0, 0xF0}),
                       part(LE, 0, 200, {0, 0, 0, 0})})),
         "decode_ms_ima", "nonzero padding nibble found",
         expected_wave_header(2, 48000, 32)},
        {"step index in 0 before padding in 0",
         wem_file(LE, 1, 8, part(LE, 0, 90, {0, 0, 0, 0xF0})), "decode_ms_ima",
         "bad step idx in header", expected_wave_header(1, 48000, 16)},
        {"bad block after a good one",
         mono_data(cat({mono_part(LE), part(LE, 0, 0, {0, 0, 0, 0x20})})),
         "decode_ms_ima", "nonzero padding nibble found",
         cat({expected_wave_header(1, 8000, 32), mono_pcm})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes wav;
        expect_message(convert(r.input, &wav), r.func, r.message);
        EXPECT_EQ(wav, r.output);
    }
}

// A file that ends before its container does: the accessor that meets the
// end reports it; the decoder keeps every block before a short one.
TEST(Walk, InputCutShort) {
    const std::string eof = "fread: unexpected EOF";
    bytes wav;
    expect_fatal(convert(text("RIFF\4\0\0"), &wav), "util.cpp", "get_bytes",
                 eof);
    const bytes whole = wem_file(
        LE, 2, 16, cat({stereo_block(LE), stereo_block(LE), stereo_block(LE)}));
    // Cut inside the third block.
    expect_fatal(convert(bytes(whole.begin(), whole.end() - 5), &wav),
                 "quillmere.cpp", "decode_ms_ima", eof);
    EXPECT_EQ(wav, cat({expected_wave_header(2, 48000, 96),
                        pcm_bytes(stereo_frames), pcm_bytes(stereo_frames)}));
    // Cut inside a chunk header, a "fmt " field, and a chunk id.
    const bytes fmt = fmt_chunk(LE, 2, 48000, 16);
    expect_fatal(convert(container_sized(LE, 100, text("fmt \x18")), &wav),
                 "util.cpp", "get_32_le", eof);
    expect_fatal(
        convert(container_sized(LE, 100, bytes(fmt.begin(), fmt.begin() + 9)),
                &wav),
        "util.cpp", "get_16_le", eof);
    expect_fatal(
        convert(container_sized(LE, 100, cat({fmt, text("da")})), &wav),
        "util.cpp", "get_32_be", eof);
    EXPECT_EQ(wav, bytes{});
}

} // namespace

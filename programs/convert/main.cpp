// quillmere: decode a RIFF/RIFX .wem holding uninterleaved IMA ADPCM
// (codec id 0x2) into a 16-bit PCM WAVE file.
//
//   quillmere file.wem file.wav
//
// The command line over the library's conversion (convert.hpp). Any failure
// ends the run with one line on stderr and exit status 1 (see util.hpp);
// what was written stays.
#include <cerrno>
#include <cstdio>

#include <quillmere/convert.hpp>
#include <quillmere/util.hpp>

#include "../../lib/quillmere.hpp"

int main(int argc, char **argv) {
    start_command_line(&argc, &argv);
    if (argc != 3) {
        fputs("decode Wwise RIFF/RIFX 0x2 uninterleaved MS IMA ADPCM\n",
              stderr);
        fputs("usage: quillmere file.wem file.wav\n", stderr);
        return 1;
    }

    // The output is created (or truncated) before the input's open is
    // looked at; the input's own error is the one reported. Only an output
    // that is the input's own file, by whatever name, is never opened.
    FILE *in = open_file(argv[1], "rb");
    const int in_errno = errno;
    if (in && same_file(in, argv[2]))
        fatal_message_at("input and output are the same file",
                         QUILLMERE_MAIN(251));
    FILE *out = open_file(argv[2], "wb");
    if (!in) {
        errno = in_errno;
        fatal_errno_at("fopen", QUILLMERE_MAIN(255));
    }
    if (!out) fatal_errno_at("fopen", QUILLMERE_MAIN(257));
    // Larger stdio buffers: fewer system calls for the block reads and
    // writes.
    static char in_buffer[stream_buffer_size];
    static char out_buffer[stream_buffer_size];
    setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);

    convert_wem(&in, &out);
    return 0;
}

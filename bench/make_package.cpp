// Writes a benchmark's file package: COUNT members in all, mostly streamed
// .wem files of about MEMBER_BYTES each (from half to one and a half times
// that), with one member in twenty a bank of ten media or one of those
// media, spread over two languages; then LONG streams of LONG_BYTES each.
// Every .wem is mono IMA ADPCM (codec 0x2) of random but valid blocks, so
// that the converter converts each of them. The same arguments give the
// same bytes.
//
//   make_package FILE COUNT MEMBER_BYTES [LONG LONG_BYTES]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.hpp"

namespace {

rng generator{0xbe4c4};

// A mono .wem of about the given size: whole 36-byte blocks.
bytes wem_of(uint64_t size) {
    const unsigned blocks = static_cast<unsigned>(size > 80 ? (size - 44) / 36 : 1);
    return wem_file(LE, 1, 36, random_blocks(generator, LE, 1, 36, blocks));
}

uint64_t about(uint64_t size) {
    return size / 2 + generator.below(size_t(size) + 1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 6) {
        std::fputs("usage: make_package FILE COUNT MEMBER_BYTES [LONG LONG_BYTES]\n",
                   stderr);
        return 1;
    }
    const uint64_t count = std::strtoull(argv[2], nullptr, 10);
    const uint64_t member = std::strtoull(argv[3], nullptr, 10);
    const uint64_t long_count = argc == 6 ? std::strtoull(argv[4], nullptr, 10) : 0;
    const uint64_t long_bytes = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0;

    package_contents contents;
    contents.languages = {{0, utf16_name(u"sfx")}, {1, utf16_name(u"English(US)")}};
    contents.block_size = 16;
    // Banks of ten media: eleven members each, about one in twenty.
    const uint64_t banks = count / 220;
    uint32_t id = 1000;
    for (uint64_t b = 0; b < banks; ++b) {
        std::vector<bank_medium> media;
        for (int m = 0; m < 10; ++m)
            media.push_back({id++, wem_of(about(member))});
        const uint32_t bank_id = id++;
        contents.banks.push_back({bank_id, uint32_t(b % 2), bank(LE, bank_id, media).data});
    }
    const uint64_t streams = count - banks * 11;
    for (uint64_t s = 0; s < streams; ++s)
        contents.streams.push_back({id++, uint32_t(s % 2), wem_of(about(member))});
    for (uint64_t l = 0; l < long_count; ++l)
        contents.streams.push_back({id++, 1, wem_of(long_bytes)});
    write_package(argv[1], package(contents));
    return 0;
}

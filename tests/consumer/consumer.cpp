// A program outside the tree that uses the installed util library: it
// writes a few values to the file named by its argument, reads them back
// and prints them. Its C++ standard comes from the library alone.
#include <quillmere/util.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    FILE *file = fopen(argv[1], argv[2]);
    if (!file) fatal_errno("fopen");
    put_32_le(0x12345678, file);
    put_16_be(0xabcd, file);
    const uint32_t first = get_32_le_seek(0, file);
    const uint16_t second = get_16_be_seek(4, file);
    char *name = number_name("track", ".wav", 7, 12);
    printf("%s %08x %04x\n", name, static_cast<unsigned>(first),
           static_cast<unsigned>(second));
    free(name);
    if (fclose(file) != 0) fatal_stream(nullptr, "fclose");
    return 0;
}

// Preloaded into the program: an initialiser that opens a file and keeps it, as a library's may, before main runs.
#include <fcntl.h>

__attribute__((constructor)) static void open_a_file_early() { (void)::open("/dev/zero", O_RDONLY); }

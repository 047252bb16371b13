// A program for the diagnostics tests to run in place of a system one, started directly
// (no shell): writes its first argument to the standard output, its second to the standard
// error, and exits with the status in its third; "abort" as the third argument crashes it.

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1)
        std::fputs(argv[1], stdout);
    if (argc > 2)
        std::fputs(argv[2], stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    if (argc > 3 && std::strcmp(argv[3], "abort") == 0)
        std::abort();
    return argc > 3 ? std::atoi(argv[3]) : 0;
}

// benchmeasure: runs a command and reports its wall-clock time, its peak resident
// memory and its exit code, as the kernel accounts them for that one child.
//
//   benchmeasure <report file> <program> [arguments...]
//
// The report file gets one line: "<seconds> <peak resident KiB> <exit code>".
// The child's standard streams are the wrapper's own.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: benchmeasure <report file> <program> [arguments...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("benchmeasure: fork");
        return 2;
    }
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "benchmeasure: cannot run %s: %s\n", argv[2], std::strerror(errno));
        ::_exit(127);
    }

    int status = 0;
    struct rusage usage = {};
    pid_t waited;
    do {
        waited = ::wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited < 0) {
        std::perror("benchmeasure: wait4");
        return 2;
    }
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    std::FILE *report = std::fopen(argv[1], "w");
    if (!report) {
        std::perror("benchmeasure: report file");
        return 2;
    }
    // ru_maxrss is in KiB on Linux.
    std::fprintf(report, "%.3f %ld %d\n", seconds, usage.ru_maxrss, exitCode);
    std::fclose(report);
    return exitCode;
}

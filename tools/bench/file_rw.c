/* tools/bench/file_rw.c
 * The reference guest's file figure for ./kovex bench: for each size given, a file of that many bytes is
 * written on the mounted vfat volume (created or truncated, written, fsync'd, closed), the page cache is
 * dropped, and the file is read back whole and compared; the time from the open for writing to the close
 * after reading, on CLOCK_MONOTONIC, is printed as "KVXFILE <bytes> <nanoseconds>". A read-back that differs
 * prints "KVXFILE <bytes> FAILED". Built static for i386 by tools/bench/bench.py.
 * Usage: file_rw PATH BYTES...
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int drop_caches(void) {
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0) return -1;
    int ok = write(fd, "3\n", 2) == 2;
    close(fd);
    return ok ? 0 : -1;
}

static int whole(ssize_t (*io)(int, void*, size_t), int fd, unsigned char* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = io(fd, buffer + done, bytes - done);
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

static ssize_t write_some(int fd, void* b, size_t n) { return write(fd, b, n); }

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: file_rw PATH BYTES...\n");
        return 2;
    }
    for (int a = 2; a < argc; a++) {
        size_t bytes = strtoul(argv[a], NULL, 10);
        unsigned char* data = malloc(bytes);
        unsigned char* back = malloc(bytes);
        if (data == NULL || back == NULL) return 1;
        for (size_t i = 0; i < bytes; i++) data[i] = (unsigned char)(i * 7 + (i >> 11));
        sync();
        drop_caches();
        long long start = now_ns();
        int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int failed = fd < 0 || whole(write_some, fd, data, bytes) != 0 || fsync(fd) != 0;
        if (fd >= 0) close(fd);
        failed = failed || drop_caches() != 0;
        fd = failed ? -1 : open(argv[1], O_RDONLY);
        failed = failed || fd < 0 || whole(read, fd, back, bytes) != 0;
        if (fd >= 0) close(fd);
        long long elapsed = now_ns() - start;
        if (failed || memcmp(data, back, bytes) != 0) printf("KVXFILE %zu FAILED\n", bytes);
        else printf("KVXFILE %zu %lld\n", bytes, elapsed);
        fflush(stdout);
        free(data);
        free(back);
    }
    return 0;
}

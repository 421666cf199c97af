// tests/host/host_command.h
// A program of the host run over given bytes: the reference the codec and digest tests compare against.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace hosttest {

// Runs `command` (through the shell) with `size` bytes from `data` on its standard input and answers what it
// wrote to its standard output; a command that fails or cannot start fails the test. The input goes through
// a temporary file, removed again, so a large input cannot fill a pipe both ends wait on.
inline std::string runHostCommand(const std::string& command, const void* data, size_t size) {
    char path[] = "/tmp/kovex_host_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return "";
    FILE* f = fdopen(fd, "wb");
    fwrite(data, 1, size, f);
    fclose(f);
    const std::string full = command + " < " + path;
    FILE* pipe = popen(full.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << full;
    } else {
        ADD_FAILURE() << "cannot start " << full;
    }
    std::remove(path);
    return output;
}

}  // namespace hosttest

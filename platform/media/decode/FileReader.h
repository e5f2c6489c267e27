#pragma once
// A read position over an open regular file, read with pread, for the
// libraries that read through callbacks. Not thread-safe; the descriptor
// stays the owner's.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

struct FileReader {
    int fd = -1;
    int64_t size = 0;
    int64_t pos = 0;

    explicit FileReader(int file) : fd(file), size(::lseek(file, 0, SEEK_END)) {}

    // Up to `count` bytes; fewer at the end of the file, -1 on an error.
    int64_t read(void* buffer, int64_t count)
    {
        int64_t done = 0;
        while (done < count) {
            const ssize_t n = pread(fd, static_cast<char*>(buffer) + done, size_t(count - done), pos);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return done > 0 ? done : -1;
            if (n == 0)
                break;
            done += n;
            pos += n;
        }
        return done;
    }

    // As fseek: 0, or -1 for a place before the start.
    int seek(int64_t offset, int whence)
    {
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : size;
        if (base + offset < 0)
            return -1;
        pos = base + offset;
        return 0;
    }
};

#pragma once
// The loaders read files, so each fuzz input is written to one scratch file
// per process first.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Writes the input to TMPDIR/skyrelm-fuzz-<tag>-<pid>.txt; null on failure.
inline const char* fuzz_input_file(const char* tag, const uint8_t* data, size_t size)
{
    static const std::string path = [tag] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/skyrelm-fuzz-" + tag + "-" + std::to_string(getpid()) +
               ".txt";
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return nullptr;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    return path.c_str();
}

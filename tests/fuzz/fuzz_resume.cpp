// libFuzzer target: the resume record reader. Whatever the file holds, a
// record it accepts has cells in range, a known platform and source, and
// writes back as text that reads as the same record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "installer/ins_resume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/skyrelm-fuzz-resume-" + std::to_string(getpid()) + "/";
        mkdir(d.c_str(), 0700);
        return d;
    }();
    FILE* file = std::fopen(resume_record_path(dir).c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    ins_resume_record record;
    std::string problem;
    if (load_resume_record(dir, &record, &problem) != RESUME_OK) return 0;
    if (record.target_os < 0 || record.target_os > 3 || record.source_kind < 1 || record.source_kind > 3) abort();
    for (int32_t c : record.grid)
        if (c != 0 && c != 1) abort();
    // Round trip: what was accepted is written back and read as the same.
    if (save_resume_record(dir, record) != 0) abort();
    ins_resume_record again;
    if (load_resume_record(dir, &again, &problem) != RESUME_OK) abort();
    if (again.release != record.release || again.target_os != record.target_os ||
        again.source_kind != record.source_kind || again.started != record.started)
        abort();
    for (int i = 0; i < TILE_CELL_COUNT; ++i)
        if (again.grid[i] != record.grid[i]) abort();
    return 0;
}

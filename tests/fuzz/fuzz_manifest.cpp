// libFuzzer target: the directory manifest loader, as a download and as a DVD
// set, then everything that reads a loaded source. A loaded manifest may hold
// only paths inside the install folder.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "installer/ins_source.h"

namespace {


// True only for a non-empty relative path with no backslash, no trailing '/' and no ".."
// component. Wrapping the path in slashes lets one search find ".." at the start, middle or end:
// "a/.." becomes "/a/../" and is rejected, while "a..b" passes.
bool inside_install_folder(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path.back() == '/' || path.find('\\') != std::string::npos) return false;
    return ("/" + path + "/").find("/../") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The loader reads a file, so the input goes to a scratch file first; if that write fails, the
    // input is skipped.
    const char* file = fuzz_input_file("manifest", data, size);
    if (!file) return 0;
    const std::string path = file;

    // The same bytes are loaded once as each source kind, each time into a fresh source.
    for (int kind : {mirror_download, dvd_set}) {
        ins_source source;
        std::string message;
        const int result = load_directory_manifest(path, source, kind, &message);
        if (result != LOAD_OK) {
            // A failed load must leave no groups behind.
            if (!source.groups.empty()) __builtin_trap();
            continue;
        }
        if (source.manifest_version != 1000 && source.manifest_version != 1004) __builtin_trap();
        for (size_t g = 0; g < source.groups.size(); ++g) {
            const ins_file_group& group = source.groups[g];
            if (group.entries.empty()) __builtin_trap();
            for (const ins_file_entry& entry : group.entries)
                if (!inside_install_folder(entry.path) || entry.path != group.current().path) __builtin_trap();
            // Download entries must carry disk -1.
            if (kind == mirror_download && group.current().disk != -1) __builtin_trap();
            const std::string payload = payload_name(source, static_cast<int>(g));
            if (payload.empty()) __builtin_trap();
        }
        // The grid built from an accepted source is not examined; building it is only run for
        // faults.
        int32_t grid[TILE_CELL_COUNT];
        build_tile_availability(source, grid);
    }
    return 0;
}

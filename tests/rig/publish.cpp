// Publishing helpers: product folders and the release builder program.
#include "rig/publish.h"

#include <cstdio>
#include <cstdlib>

#include "rig/nginx_rig.h"

namespace rig {

// Resolved through program_path, so it names the skyrelm-release program of this build.
std::string release_tool() { return program_path("skyrelm-release"); }

const std::string& test_key_dir()
{
    // Function-local statics: the folder is made and keygen runs once per process, on the first
    // call, and the folder stays until the process exits.
    static temp_dir keys("skyrelm-keys");
    static const bool made = [] {
        const run_result r = run({release_tool(), "keygen", "--out", keys.path()});
        if (r.code != 0) std::fprintf(stderr, "skyrelm-release keygen: %s\n", r.out.c_str());
        // Set whether or not keygen succeeded; a failure shows only as the stderr line above and
        // as the unused result.
        setenv("SKYRELM_TRUSTED_KEYS", (keys.path() + "release.pub").c_str(), 1);
        return r.code == 0;
    }();
    (void)made;
    return keys.path();
}

int run_release_tool(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> all = {release_tool()};
    all.insert(all.end(), args.begin(), args.end());
    const run_result r = run(all);
    if (output) *output = r.out;
    return r.code;
}

bool write_product(const std::string& dir, const std::vector<product_file>& files)
{
    // Stops at the first file that cannot be written; files written before it stay on disk.
    for (const product_file& file : files)
        if (!write_file(dir + file.path, file.bytes)) return false;
    return true;
}

bool make_synthetic_product(const std::string& dir, int files, uint64_t total_bytes, uint32_t seed)
{
    // One generator for tests, benchmarks and the demo.
    const run_result r = run({"/usr/bin/python3", SKYRELM_SOURCE_DIR "/bench/make_product.py", dir, "--files",
                              std::to_string(files), "--bytes", std::to_string(total_bytes), "--seed",
                              std::to_string(seed)});
    // Only r.out is printed because run() puts standard error there too unless split_stderr is
    // set.
    if (r.code != 0) std::fprintf(stderr, "make_product.py: %s\n", r.out.c_str());
    return r.code == 0;
}

}  // namespace rig

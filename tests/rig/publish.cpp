// Publishing helpers: product folders and the release builder program.
#include "rig/publish.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "rig/nginx_rig.h"

extern char** environ;

namespace rig {

std::string release_tool() { return std::string(SKYRELM_BINARY_DIR) + "/skyrelm-release"; }

int run_release_tool(const std::vector<std::string>& args, std::string* output)
{
    temp_dir scratch("skyrelm-release-run");
    const std::string out_file = scratch / "output.txt";
    std::vector<std::string> all = {release_tool()};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn(all, out_file);
    if (pid < 0) return -1;
    const int code = wait_child(pid);
    if (output) *output = read_file(out_file);
    return code;
}

bool write_product(const std::string& dir, const std::vector<product_file>& files)
{
    for (const product_file& file : files)
        if (!write_file(dir + file.path, file.bytes)) return false;
    return true;
}

bool make_synthetic_product(const std::string& dir, int files, uint64_t total_bytes, uint32_t seed)
{
    // Size mix per 100 files: 40 tiny, 30 small, 20 medium, 9 large, 1 huge
    // (relative weights 1, 4, 10, 20, 200, with some jitter), scaled to the total.
    static const int weights[] = {1, 4, 10, 20, 200};
    std::mt19937 random(seed);
    std::vector<uint64_t> sizes(files);
    double weight_sum = 0;
    for (int i = 0; i < files; ++i) {
        const int n = i % 100;
        const int cls = n < 40 ? 0 : n < 70 ? 1 : n < 90 ? 2 : n < 99 ? 3 : 4;
        sizes[i] = static_cast<uint64_t>(weights[cls]) * 1000 + random() % 500;
        weight_sum += static_cast<double>(sizes[i]);
    }
    std::string block;
    for (int i = 0; i < files; ++i) {
        const uint64_t size = static_cast<uint64_t>(static_cast<double>(sizes[i]) / weight_sum *
                                                     static_cast<double>(total_bytes));
        std::string path;
        if (i < 8) {
            char name[64];
            std::snprintf(name, sizeof name, "Global Scenery/Earth nav data/+40-120/%+03d%+04d.dsf", 40 + i % 9,
                          -120 + i);
            path = "common/" + std::string(name);
        } else {
            path = "common/Resources/folder " + std::to_string(i / 50) + "/file_" + std::to_string(i) + ".bin";
        }
        block.resize(size);
        for (uint64_t b = 0; b + 4 <= size; b += 4) {
            const uint32_t word = random();
            block[b] = static_cast<char>(word);
            block[b + 1] = static_cast<char>(word >> 8);
            block[b + 2] = static_cast<char>(word >> 16);
            block[b + 3] = static_cast<char>(word >> 24);
        }
        for (uint64_t b = size & ~uint64_t(3); b < size; ++b) block[b] = static_cast<char>(random());
        if (!write_file(dir + path, block)) return false;
    }
    return true;
}

}  // namespace rig

#pragma once
// Publishing helpers for tests and benchmarks: product folders in the release
// builder's input layout, and running the built `skyrelm-release` program.
//
// Product layout: DIR/common/, DIR/Macintosh/, DIR/Windows/, DIR/Linux/ (files
// per platform) and an optional DIR/packaging.txt; see README.md.
#include <cstdint>
#include <string>
#include <vector>

namespace rig {

// Path of the built release builder.
std::string release_tool();

// Runs skyrelm-release with the arguments (no shell). Answers its exit code
// (-1 when it could not run); stdout and stderr go to *output when given.
int run_release_tool(const std::vector<std::string>& args, std::string* output = nullptr);

struct product_file {
    std::string path;   // "common/readme.txt", "Linux/Skyrelm", ...
    std::string bytes;
};

// Writes the files below dir (which ends in '/'). False on any failure.
bool write_product(const std::string& dir, const std::vector<product_file>& files);

// A synthetic product for transfer tests and benchmarks: `files` files under
// common/ spread over folders of 50, with sizes drawn from a fixed mix of small
// and large files summing to about `total_bytes`, and a few global scenery
// tiles. Content is pseudo-random from `seed` (incompressible) so payloads keep
// their size. Same arguments, same bytes.
bool make_synthetic_product(const std::string& dir, int files, uint64_t total_bytes, uint32_t seed);

}  // namespace rig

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

// The folder of this test process's release key pair (release.key and
// release.pub), made with `skyrelm-release keygen` on first use, which also
// points SKYRELM_TRUSTED_KEYS at its release.pub for the rest of the process.
// The mirror rig signs every release and server list with it.
const std::string& test_key_dir();

// Runs skyrelm-release with the arguments (no shell). Answers its exit code
// (-1 when it could not run); stdout and stderr go to *output when given.
int run_release_tool(const std::vector<std::string>& args, std::string* output = nullptr);

struct product_file {
    std::string path;   // "common/readme.txt", "Linux/Skyrelm", ...
    std::string bytes;
};

// Writes the files below dir (which ends in '/'). False on any failure.
bool write_product(const std::string& dir, const std::vector<product_file>& files);

// A synthetic product for transfer tests, written by bench/make_product.py
// (the benchmarks' and the demo's generator): `files` files under
// common/Resources/ in folders of 50, sizes mixed from tiny to huge summing to
// about `total_bytes`, pseudo-random (incompressible) bytes from `seed`, plus a
// plugin folder packed as one zip, plain readme files, a Linux and a Windows
// program, scenery tiles in five cells and a packaging.txt. Same arguments,
// same bytes.
bool make_synthetic_product(const std::string& dir, int files, uint64_t total_bytes, uint32_t seed);

}  // namespace rig

#pragma once
// Helpers for the host-layer tests, over the shared test rig (temporary
// folders, files, running programs: rig/nginx_rig.h).
#include <memory>
#include <string>
#include <vector>

#include "rig/nginx_rig.h"

namespace ui_test {

// Runs the built skyrelm-installer with args (argv[1..]) and the current
// environment plus the given "NAME=value" entries; standard output and error
// apart.
inline rig::run_result run_installer(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> argv{rig::program_path("skyrelm-installer")};
    argv.insert(argv.end(), args.begin(), args.end());
    rig::run_options options;
    options.env = env;
    options.split_stderr = true;
    return rig::run(argv, options);
}

}  // namespace ui_test

#pragma once
// skyrelm-cli against releases on the mirror rig, with every folder a run
// writes into (registry, log, temporary files) inside the test's folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/mirror_rig.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"

namespace clifix {

// Release n: small files, two large ones that do not compress (so a slow
// mirror takes seconds over them), a program and a tile of a default region;
// every file's bytes differ from release to release.
inline std::vector<rig::product_file> release(int n, size_t big_bytes = 300000)
{
    const std::string tag = " of release " + std::to_string(n) + "\n";
    std::vector<rig::product_file> files = {
        {"common/Readme.txt", "readme" + tag},
        {"common/Resources/a.txt", "a" + tag},
        {"common/Resources/big1.bin", rig::incompressible_bytes(big_bytes, 10 * n + 1)},
        {"common/Resources/big2.bin", rig::incompressible_bytes(big_bytes, 10 * n + 2)},
        {"common/Global Scenery/Pack/Earth nav data/+40-120/+42-118.dsf", "tile" + tag},
        {"Linux/Skyrelm", "program" + tag},
    };
    for (int i = 0; i < 6; ++i)
        files.push_back({"common/Resources/sub/small" + std::to_string(i) + ".txt", std::to_string(i) + tag});
    return files;
}

struct cli_rig : ::testing::Test {
    rig::temp_dir tmp{"skyrelm-cli"};
    const std::string install = tmp.path() + "Skyrelm 10/", temp = tmp.path() + "temp/",
                      state = tmp.path() + "state/";
    std::unique_ptr<rig::mirror_rig> mirrors;
    std::vector<std::string> env;
    std::vector<std::string> versions;

    // Starts the lookup server and `count` mirrors; slow_rate is what a
    // mirror with the slow_body fault sends.
    void start_mirrors(int count, const std::string& slow_rate = "64k")
    {
        rig::mirror_rig_options options;
        options.mirrors = count;
        options.slow_rate = slow_rate;
        mirrors = std::make_unique<rig::mirror_rig>(options);
        ASSERT_TRUE(mirrors->start()) << mirrors->last_error();
        ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
        env = {"SKYRELM_LOOKUP_URL=" + mirrors->lookup_url(), "XDG_DATA_HOME=" + tmp.path() + "appdata",
               "XDG_STATE_HOME=" + state, "TMPDIR=" + temp};
    }

    // Publishes the files as the next release ("10.00r1", ...), which
    // becomes the final one.
    void publish(const std::vector<rig::product_file>& files)
    {
        const std::string version = "10.00r" + std::to_string(versions.size() + 1);
        const std::string product = tmp.path() + "product-" + version + "/";
        ASSERT_TRUE(rig::write_product(product, files));
        ASSERT_TRUE(mirrors->publish(product, version)) << mirrors->last_error();
        versions.push_back(version);
    }

    void set_all_faults(rig::mirror_fault fault)
    {
        for (int i = 0; i < mirrors->mirror_count(); ++i) mirrors->set_fault(i, fault);
    }

    // Starts a run beside the test; standard output and error go to out_file.
    pid_t start_run(const std::vector<std::string>& args, const std::string& out_file)
    {
        return rig::spawn(rig::cli_command(env, args), out_file);
    }

    // Payloads of the version every mirror has sent whole (nginx logs a
    // request once its answer has gone), the manifest left out.
    int payloads_served(const std::string& version) const
    {
        int n = 0;
        for (int i = 0; i < mirrors->mirror_count(); ++i) {
            const std::string log = mirrors->mirror(i).access_log();
            n += rig::count_of(log, "GET /skyrelm10/" + version + "/") -
                 rig::count_of(log, "GET /skyrelm10/" + version + "/directory.txt");
        }
        return n;
    }

    std::vector<std::string> temp_leftovers() const { return rig::list_tree(temp); }
};

// Kills a run still going when the test leaves early, and reaps it.
struct run_guard {
    pid_t pid = -1;
    ~run_guard()
    {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) rig::wait_child(pid);
    }
    // The run's exit code; the guard lets go of it.
    int wait()
    {
        const int code = rig::wait_child(pid);
        pid = -1;
        return code;
    }
};

}  // namespace clifix

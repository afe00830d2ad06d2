#pragma once
// Shared by the job and fault tests: a product published with the release
// builder, served by nginx mirrors, and installed through ins_job.
//
//   release       product folder -> version folder (or DVD set) in pub/
//   mark_needed   what the plan would mark: every file of this platform whose
//                 copy on disk does not carry the manifest's signature
//   check_install every marked file's MD5 equals the manifest's
//   check_intact  no file on disk is damaged: each present file carries its
//                 current signature or an older one; no part or spool files
//   drive         steps a job like the headless front end until it ends
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files/FILE_ops.h"
#include "installer/ins_job.h"
#include "installer/ins_md5.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"

namespace jobfix {

inline std::string md5_of(const std::string& s) { return ins_md5_hex(s.data(), s.size()); }

// A few dozen files: plain text files, zips per file, one folder archive.
inline std::vector<rig::product_file> small_product(int extra_files = 30)
{
    std::vector<rig::product_file> files = {
        {"common/readme.txt", "Read me first.\n"},
        {"common/Resources/plugins/alpha.dll", std::string(3000, 'a')},
        {"common/Resources/plugins/beta.dll", std::string(2000, 'b')},
        {"common/Resources/plugins/gamma.dll", std::string(1000, 'c')},
        {"common/Resources/my sounds/engine one.wav", std::string(7000, 'e')},
        {"Linux/Skyrelm", std::string(9000, 'x')},
        {"Windows/Skyrelm.exe", std::string(9000, 'w')},
    };
    for (int i = 0; i < extra_files; ++i) {
        std::string bytes;
        for (int k = 0; k < 200 + i * 37; ++k) bytes += std::to_string((k * 31 + i) % 977) + ";";
        files.push_back({"common/Aircraft/part " + std::to_string(i / 10) + "/file" + std::to_string(i) + ".acf", bytes});
    }
    return files;
}

inline const char* small_rules() { return "plain *.txt\nzip_folder Resources/plugins/\n"; }

struct release {
    rig::temp_dir root{"job"};
    std::string version = "v1";

    std::string product() const { return root / "product/"; }
    std::string pub() const { return root / "pub/"; }
    std::string install() const { return root / "install/"; }
    std::string version_dir() const { return pub() + version + "/"; }

    // Writes the product and builds the release into pub/ (discs > 0: a DVD
    // set pub/disc1..).
    bool publish(const std::vector<rig::product_file>& files, const std::string& rules, int discs = 0)
    {
        if (!rig::write_product(product(), files)) return false;
        if (!rules.empty() && !rig::write_file(product() + "packaging.txt", rules)) return false;
        std::vector<std::string> args = {"build", "--product", product(), "--version", version, "--out", pub(),
                                         "--jobs", "2"};
        if (discs) {
            args.push_back("--discs");
            args.push_back(std::to_string(discs));
        }
        std::string out;
        const int rc = rig::run_release_tool(args, &out);
        if (rc != 0) ADD_FAILURE() << "release tool: " << out;
        mkdir(install().c_str(), 0755);
        return rc == 0;
    }

    // Loads the version folder's manifest as a mirror download.
    bool load(ins_source* src, int kind = mirror_download)
    {
        std::string message;
        const int r = load_directory_manifest(version_dir() + "directory.txt", *src, kind, &message);
        src->version_folder = version;
        if (r != 0) ADD_FAILURE() << "manifest: " << r << " " << message;
        return r == 0 && !src->groups.empty();
    }
};

inline bool takes_part(const ins_file_entry& e) { return e.platform == 0 || e.platform == 3; }

// Marks like a plan without questions; makes the folders. Answers the count.
inline int mark_needed(ins_source& src, const std::string& install_dir)
{
    int marked = 0;
    for (ins_file_group& g : src.groups) {
        ins_file_entry& e = g.current();
        e.install_mark = 0;
        if (!takes_part(e) || e.signature == "GONE") continue;
        std::string have;
        if (ins_md5_file(install_dir + e.path, &have) == 0 && have == e.signature) continue;
        e.install_mark = 1;
        ++marked;
        for (size_t p = e.path.find('/'); p != std::string::npos; p = e.path.find('/', p + 1))
            mkdir((install_dir + e.path.substr(0, p)).c_str(), 0755);
    }
    return marked;
}

inline std::vector<std::string> leftovers(const std::string& install_dir)
{
    std::vector<std::string> found;
    for (const std::string& f : rig::list_tree(install_dir))
        if (f.find(INS_PART_SUFFIX) != std::string::npos || f.find(".skyrelm-spool") != std::string::npos ||
            f.find(".~tmp") != std::string::npos)
            found.push_back(f);
    return found;
}

// Every file of this platform is on disk with the manifest's MD5.
inline ::testing::AssertionResult check_install(const ins_source& src, const std::string& install_dir)
{
    int checked = 0;
    for (const ins_file_group& g : src.groups) {
        const ins_file_entry& e = g.current();
        if (!takes_part(e) || e.signature == "GONE") continue;
        std::string have;
        if (ins_md5_file(install_dir + e.path, &have) != 0 || have != e.signature)
            return ::testing::AssertionFailure() << e.path << " has " << (have.empty() ? "nothing" : have)
                                                 << ", wanted " << e.signature;
        ++checked;
    }
    const auto left = leftovers(install_dir);
    if (!left.empty()) return ::testing::AssertionFailure() << "left over: " << left.front();
    return ::testing::AssertionSuccess() << checked << " files";
}

// No damaged file: what is there carries a signature the manifest knows.
inline ::testing::AssertionResult check_intact(const ins_source& src, const std::string& install_dir,
                                               bool allow_leftovers = false)
{
    for (const ins_file_group& g : src.groups) {
        std::string have;
        if (ins_md5_file(install_dir + g.current().path, &have) != 0) continue;  // absent is fine
        bool known = false;
        for (const ins_file_entry& e : g.entries) known = known || e.signature == have;
        if (!known) return ::testing::AssertionFailure() << g.current().path << " is damaged (" << have << ")";
    }
    if (!allow_leftovers && !leftovers(install_dir).empty())
        return ::testing::AssertionFailure() << "left over: " << leftovers(install_dir).front();
    return ::testing::AssertionSuccess();
}

struct drive_result {
    int result = -1;       // the step result that ended the drive (1, 2 or 3), -1 on time-out
    bool saw_paused = false;  // a step answered 4
    int steps = 0;
};

// Steps until 1, 2 or 3 (4 counts as running, like the page does).
inline drive_result drive(ins_job& job, int* next_submit, int* next_done, int disk = -1, int timeout_ms = 60000,
                          const std::function<void()>& each_step = nullptr)
{
    drive_result d;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        const int r = job.step(next_submit, disk, next_done);
        ++d.steps;
        if (each_step) each_step();
        if (r == STEP_ALL_SERVERS_PAUSED) d.saw_paused = true;
        if (r == STEP_FINISHED || r == STEP_NEED_DISC || r == STEP_FAILED) {
            d.result = r;
            return d;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return d;
}

// A mirror for the pub/ folder; extra nginx locations for faults.
inline bool start_mirror(rig::nginx_server& n, const std::string& doc_root, const std::string& extra = "",
                         int port = 0)
{
    rig::nginx_options o;
    o.doc_root = doc_root;
    o.extra_locations = extra;
    o.port = port;
    const bool ok = n.start(o);
    if (!ok) ADD_FAILURE() << n.last_error();
    return ok;
}

// A job over src, fetching from servers into install_dir, other settings default.
inline ins_job_config job_config(ins_source* src, const ins_server_list* servers, const std::string& install_dir)
{
    ins_job_config cfg;
    cfg.source = src;
    cfg.servers = servers;
    cfg.install_dir = install_dir;
    return cfg;
}

inline ins_server server_at(const std::string& host_port, const std::string& path, const std::string& name)
{
    ins_server s;
    s.host = host_port;
    s.path = path;
    s.name = name;
    return s;
}

}  // namespace jobfix

// skyrelm-cli end to end: releases published with the release builder, served
// by nginx on 127.0.0.1 (a lookup server and two mirrors) or laid out as a DVD
// set in folders, installed, updated, edited and verified through the real
// program. Every installed file is checked against the manifest's MD5.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "installer/ins_md5.h"
#include "installer/ins_source.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"

namespace {

using rig::count_of;
using rig::run_cli;
using rig::run_result;

std::string md5(const std::string& s) { return ins_md5_hex(s.data(), s.size()); }

const std::string TILE_US = "Global Scenery/Pack/Earth nav data/+40-120/+42-118.dsf";  // a default region
const std::string TILE_AF = "Global Scenery/Pack/Earth nav data/+00+020/+05+025.dsf";  // not a default region

std::vector<rig::product_file> release1()
{
    return {
        {"common/Readme.txt", "readme 1\n"},
        {"common/Resources/a.txt", "a release 1\n"},
        {"common/Resources/sub/b.txt", std::string(300000, 'b')},  // large enough to be hashed from disk
        {"common/Resources/with space.txt", "spaces in the name\n"},
        {"common/Resources/gone.txt", "dropped in release 2\n"},
        {"common/Resources/gone_mod.txt", "dropped in release 2, edited by the user\n"},
        {"common/Resources/mine/m1.txt", "m1 release 1\n"},
        {"common/Resources/mine/m2.txt", "m2 release 1\n"},
        {"common/Resources/plugins/p1.dll", "plugin 1 release 1\n"},
        {"common/Resources/plugins/p2.dll", "plugin 2 release 1\n"},
        {"common/" + TILE_US, "tile us\n"},
        {"common/" + TILE_AF, "tile africa\n"},
        {"Linux/Skyrelm", "linux program 1\n"},
        {"Windows/Skyrelm.exe", "windows program 1\n"},
        {"packaging.txt", "zip_folder Resources/plugins/\nplain Readme*\n"},
    };
}

std::vector<rig::product_file> release2()
{
    std::vector<rig::product_file> files;
    for (rig::product_file f : release1()) {
        if (f.path == "common/Resources/gone.txt" || f.path == "common/Resources/gone_mod.txt") continue;
        if (f.path == "common/Resources/a.txt") f.bytes = "a release 2\n";
        if (f.path == "common/Resources/mine/m1.txt") f.bytes = "m1 release 2\n";
        if (f.path == "common/Resources/mine/m2.txt") f.bytes = "m2 release 2\n";
        if (f.path == "common/Resources/plugins/p1.dll") f.bytes = "plugin 1 release 2\n";
        files.push_back(f);
    }
    files.push_back({"common/Resources/new.txt", "new in release 2\n"});
    return files;
}

struct cli_e2e : ::testing::Test {
    rig::temp_dir tmp{"skyrelm-cli-e2e"};
    std::string www = tmp.path() + "www/", install = tmp.path() + "Skyrelm-System/";
    rig::nginx_server lookup, mirror1, mirror2;
    std::vector<std::string> env;

    void publish(const std::string& version, const std::vector<rig::product_file>& files,
                 const std::string& previous, const std::vector<std::string>& extra = {})
    {
        const std::string product = tmp.path() + "product_" + version + "/";
        ASSERT_TRUE(rig::write_product(product, files));
        std::vector<std::string> args = {"build", "--product", product, "--version", version, "--out", www + "sky"};
        if (!previous.empty()) args.insert(args.end(), {"--previous", www + "sky/" + previous + "/directory.txt"});
        args.insert(args.end(), extra.begin(), extra.end());
        std::string output;
        ASSERT_EQ(rig::run_release_tool(args, &output), 0) << output;
    }

    void point_lookup_at(const std::string& version)
    {
        std::string output;
        ASSERT_EQ(rig::run_release_tool({"lookup", "--out", tmp.path() + "lookup", "--final", version, "--server",
                                         mirror1.host_port() + "/sky/=Mirror One", "--server",
                                         mirror2.host_port() + "/sky/=Mirror Two"},
                                        &output),
                  0)
            << output;
    }

    void start_servers()
    {
        ASSERT_TRUE(rig::write_file(tmp.path() + "lookup/.keep", ""));
        ASSERT_TRUE(rig::write_file(www + ".keep", ""));
        ASSERT_TRUE(lookup.start({tmp.path() + "lookup", ""})) << lookup.last_error();
        ASSERT_TRUE(mirror1.start({www, ""})) << mirror1.last_error();
        ASSERT_TRUE(mirror2.start({www, ""})) << mirror2.last_error();
        env = {"SKYRELM_LOOKUP_URL=http://" + lookup.host_port(), "XDG_DATA_HOME=" + tmp.path() + "appdata",
               "XDG_STATE_HOME=" + tmp.path() + "state", "TMPDIR=" + tmp.path()};
    }

    // Every file the release wants for Linux with these tiles is on disk with
    // the manifest's MD5; every other file of the manifest is absent, except
    // those in `kept` (path -> expected bytes).
    void expect_install_matches(const std::string& version, const std::vector<std::string>& tiles,
                                const std::map<std::string, std::string>& kept = {})
    {
        ins_source src;
        ASSERT_EQ(load_directory_manifest(www + "sky/" + version + "/directory.txt", src, mirror_download), 0);
        int checked = 0;
        for (const ins_file_group& g : src.groups) {
            const ins_file_entry& e = g.current();
            const std::string path = install + e.path;
            auto k = kept.find(e.path);
            if (k != kept.end()) {
                EXPECT_EQ(rig::read_file(path), k->second) << e.path;
                continue;
            }
            bool wanted = e.signature != "GONE" && (e.platform == 0 || e.platform == 3);
            if (e.is_tile) {
                bool selected = false;
                for (const std::string& t : tiles) selected = selected || e.path == t;
                wanted = wanted && selected;
            }
            if (wanted) {
                ASSERT_TRUE(rig::path_exists(path)) << e.path;
                EXPECT_EQ(md5(rig::read_file(path)), e.signature) << e.path;
                ++checked;
            } else {
                EXPECT_FALSE(rig::path_exists(path)) << e.path;
            }
        }
        EXPECT_GT(checked, 5);
        EXPECT_FALSE(rig::path_exists(install + ".skyrelm-spool/x"));
    }
};

}  // namespace

TEST_F(cli_e2e, InstallUpdateVerifyAndScenery)
{
    publish("r1", release1(), "");
    start_servers();
    point_lookup_at("r1");

    run_result r = run_cli(env, {"install", install, "--modified=keep"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Summary: install into"), std::string::npos) << r.out;
    expect_install_matches("r1", {TILE_US});
    for (const char* f : {"Output/preferences", "Output/replays", "Resources"})
        EXPECT_TRUE(rig::path_exists(install + f)) << f;
    EXPECT_EQ(rig::read_file(tmp.path() + "appdata/skyrelm_install_10.txt"), install + "\n");
    // The copy's launchers: the simulator, and the window program built beside skyrelm-cli.
    std::string launchers;
    for (const std::string& name : rig::list_tree(tmp.path() + "appdata/applications/"))
        launchers += rig::read_file(tmp.path() + "appdata/applications/" + name);
    EXPECT_NE(launchers.find("Exec=" + install + "Skyrelm\n"), std::string::npos) << launchers;
    EXPECT_NE(launchers.find("Exec=" + std::string(SKYRELM_BINARY_DIR) + "/skyrelm-installer SCN" + install + "\n"),
              std::string::npos)
        << launchers;
    // Both mirrors took requests; the name with a space was fetched as %20.
    EXPECT_NE(mirror1.access_log().size() + mirror2.access_log().size(), 0u);
    EXPECT_NE((mirror1.access_log() + mirror2.access_log()).find("with%20space.txt.zip"), std::string::npos);

    // A forward proxy on loopback carries every request when one is set.
    rig::nginx_server proxy;
    ASSERT_TRUE(proxy.start({www, "location / { proxy_pass http://$http_host$request_uri; }"})) << proxy.last_error();
    r = run_cli(env, {"verify", install, "--proxy=" + proxy.host_port()});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(proxy.access_log().find("directory.txt.zip"), std::string::npos) << proxy.access_log();

    EXPECT_EQ(run_cli(env, {"install", install}).code, 1);  // exists: update is the way on
    EXPECT_EQ(run_cli(env, {"update", install, "--modified=keep"}).code, 3);
    EXPECT_EQ(run_cli(env, {"verify", install}).code, 0);

    // The user edits files; release 2 changes, drops and adds files.
    ASSERT_TRUE(rig::write_file(install + "Resources/gone_mod.txt", "my edit of a dropped file\n"));
    ASSERT_TRUE(rig::write_file(install + "Resources/mine/m1.txt", "my m1\n"));
    ASSERT_TRUE(rig::write_file(install + "Resources/mine/m2.txt", "my m2\n"));
    ASSERT_TRUE(rig::write_file(install + "Resources/sub/b.txt", std::string(300000, 'B')));  // damaged: b is unchanged in r2
    publish("r2", release2(), "r1");
    point_lookup_at("r2");

    r = run_cli(env, {"verify", install});
    EXPECT_EQ(r.code, 6) << r.out;
    EXPECT_NE(r.out.find("modified        Resources/mine/m1.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("older version   Resources/a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("missing         Resources/new.txt"), std::string::npos) << r.out;

    // Questions in manifest order: gone_mod.txt (delete it), m1.txt (keep
    // every modified file of mine/, so m2.txt is not asked), b.txt (overwrite).
    const size_t served_b = count_of(mirror1.access_log() + mirror2.access_log(), "b.txt.zip");
    r = run_cli(env, {"update", install, "--modified=ask"}, "1\n5\n1\n");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Answer (1-5)"), 3) << r.out;
    EXPECT_NE(r.out.find("I am about to DELETE:"), std::string::npos);
    EXPECT_NE(r.out.find("Summary: update of"), std::string::npos);
    expect_install_matches("r2", {TILE_US},
                           {{"Resources/mine/m1.txt", "my m1\n"}, {"Resources/mine/m2.txt", "my m2\n"}});
    EXPECT_FALSE(rig::path_exists(install + "Resources/gone_mod.txt"));
    EXPECT_EQ(count_of(mirror1.access_log() + mirror2.access_log(), "b.txt.zip"), static_cast<int>(served_b) + 1);

    // Nothing left to do: kept files stay kept without a question.
    r = run_cli(env, {"update", install, "--modified=keep"});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_NE(r.out.find("2 modified file(s) kept"), std::string::npos) << r.out;

    // Scenery: add the African cell, then remove the American one.
    r = run_cli(env, {"scenery", install, "--add=+00+020"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = run_cli(env, {"scenery", install, "--remove=+40-120"});
    ASSERT_EQ(r.code, 0) << r.out;
    expect_install_matches("r2", {TILE_AF},
                           {{"Resources/mine/m1.txt", "my m1\n"}, {"Resources/mine/m2.txt", "my m2\n"}});
    EXPECT_FALSE(rig::path_exists(install + "Global Scenery/Pack/Earth nav data/+40-120"));

    // Cancelling in the question changes nothing.
    ASSERT_TRUE(rig::write_file(install + "Resources/a.txt", "edited again\n"));
    r = run_cli(env, {"update", install, "--modified=ask"}, "3\n");
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_EQ(rig::read_file(install + "Resources/a.txt"), "edited again\n");
}

TEST_F(cli_e2e, InterruptedNewInstallRemovesItsFolder)
{
    std::vector<rig::product_file> files = release1();
    files.push_back({"common/Resources/slow/big.bin", rig::incompressible_bytes(200000, 5)});
    publish("r1", files, "");
    // Slow mirrors, so the interrupt lands while the job runs.
    ASSERT_TRUE(rig::write_file(tmp.path() + "lookup/.keep", ""));
    ASSERT_TRUE(lookup.start({tmp.path() + "lookup", ""})) << lookup.last_error();
    ASSERT_TRUE(mirror1.start({www, "location / { limit_rate 20k; }"})) << mirror1.last_error();
    ASSERT_TRUE(mirror2.start({www, "location / { limit_rate 20k; }"})) << mirror2.last_error();
    point_lookup_at("r1");

    const std::string out_file = tmp.path() + "out.txt";
    std::vector<std::string> all = {"/usr/bin/env", "SKYRELM_LOOKUP_URL=http://" + lookup.host_port(),
                                    "XDG_DATA_HOME=" + tmp.path() + "appdata", "XDG_STATE_HOME=" + tmp.path() + "state",
                                    "TMPDIR=" + tmp.path(),
                                    std::string(SKYRELM_BINARY_DIR) + "/skyrelm-cli", "install", install,
                                    "--modified=keep"};
    const pid_t pid = rig::spawn(all, out_file);
    ASSERT_GT(pid, 0);
    struct reap {
        pid_t pid;
        ~reap() { if (pid > 0 && kill(pid, SIGKILL) == 0) rig::wait_child(pid); }
    } reaper{pid};
    // The user folders exist once the plan is done and the job starts; a
    // mirror has sent a file once the job is under way. big.bin takes
    // seconds at 20 KB/s, so the interrupt lands in the middle.
    const bool started = rig::poll_until([&] { return rig::path_exists(install + "Output/replays"); }, 60);
    const bool fetching = started && rig::poll_until([&] {
        const std::string served = mirror1.access_log() + mirror2.access_log();
        return rig::count_of(served, "GET /sky/r1/") > rig::count_of(served, "GET /sky/r1/directory.txt");
    }, 60);
    ASSERT_TRUE(started) << "the install folder never appeared: " << rig::read_file(out_file);
    ASSERT_TRUE(fetching) << "no payload was fetched: " << rig::read_file(out_file);
    ASSERT_FALSE(rig::path_exists(install + "Resources/slow/big.bin")) << "the job ended before the interrupt";
    kill(pid, SIGINT);
    reaper.pid = -1;
    EXPECT_EQ(rig::wait_child(pid), 4) << rig::read_file(out_file);
    EXPECT_FALSE(rig::path_exists(install)) << rig::read_file(out_file);
}

TEST_F(cli_e2e, DvdSetWithDiscChange)
{
    std::vector<rig::product_file> files = release1();
    for (int i = 0; i < 12; ++i)
        files.push_back({"common/Resources/bulk/f" + std::to_string(i) + ".bin", std::string(40000 + i, char('a' + i))});
    const std::string product = tmp.path() + "product_dvd/";
    ASSERT_TRUE(rig::write_product(product, files));
    std::string output;
    ASSERT_EQ(rig::run_release_tool({"build", "--product", product, "--version", "dvd1", "--out",
                                     tmp.path() + "set", "--discs", "2"},
                                    &output),
              0)
        << output;
    // The drive is a link re-pointed from disc 1 to disc 2.
    const std::string drive = tmp.path() + "drive";
    ASSERT_EQ(symlink((tmp.path() + "set/disc1").c_str(), drive.c_str()), 0);
    std::vector<std::string> dvd_env = {"SKYRELM_OPTICAL_ROOTS=" + drive, "XDG_DATA_HOME=" + tmp.path() + "appdata",
                                        "XDG_STATE_HOME=" + tmp.path() + "state", "TMPDIR=" + tmp.path()};

    run_result r = run_cli(dvd_env, {"install", install, "--dvd", "--scenery=all"});
    ASSERT_EQ(r.code, 5) << r.out;  // no terminal to ask for disc 2
    EXPECT_NE(r.out.find("Please insert DVD number 2"), std::string::npos) << r.out;

    ASSERT_EQ(unlink(drive.c_str()), 0);
    ASSERT_EQ(symlink((tmp.path() + "set/disc2").c_str(), drive.c_str()), 0);
    r = run_cli(dvd_env, {"update", install, "--dvd"});
    ASSERT_EQ(r.code, 0) << r.out;

    ins_source src;
    ASSERT_EQ(load_directory_manifest(tmp.path() + "set/disc1/dvd1/directory.txt", src, dvd_set), 0);
    int checked = 0;
    for (const ins_file_group& g : src.groups) {
        const ins_file_entry& e = g.current();
        if (e.platform == 2 || e.is_tile) continue;  // tiles: the update keeps the scenery on disk
        ASSERT_TRUE(rig::path_exists(install + e.path)) << e.path;
        EXPECT_EQ(md5(rig::read_file(install + e.path)), e.signature) << e.path;
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

TEST(cli_args, BadCommandLinesExitWithUsage)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "/tmp/x"},
        {"update"},
        {"update", "/tmp/x", "--modified=sometimes"},
        {"update", "/tmp/x", "--os=LINUX"},
        {"update", "/tmp/x", "--no-such-option"},
        {"scenery", "/tmp/x"},
        {"scenery", "/tmp/x", "--add=+41-120"},
        {"install", "/tmp/x", "--dvd", "--beta"},
        {"update", "/"},
        {"update", "/tmp/x", "--dvd=no"},      // an option without a value takes none
        {"verify", "/tmp/x", "--quiet=yes"},
        {"update", "/tmp/x", "--log_path"},    // a value option at the end
    };
    for (const auto& args : cases) {
        run_result r = run_cli({}, args);
        EXPECT_EQ(r.code, 2) << r.out;
    }
    run_result help = run_cli({}, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
}

// ---------------------------------------------------------------- links, special files, deletions

namespace {

// Runs a child and kills it when still running after `bound` seconds;
// `during` is called every 20 ms while it runs with its pid and the seconds so far.
rig::run_result run_bounded(const std::vector<std::string>& argv, double bound,
                            const std::function<void(pid_t, double)>& during = {})
{
    rig::run_options options;
    options.bound_seconds = bound;
    options.during = during;
    return rig::run(argv, options);
}

// True when the process holds the file open (the scan is hashing it).
bool has_open(pid_t pid, const std::string& path)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (const std::string& name : rig::list_tree(fd_dir)) {
        char target[4096];
        const ssize_t n = readlink((fd_dir + name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    return false;
}

}  // namespace

TEST_F(cli_e2e, FolderLinksAreFollowedOnlyWhenTheUserOwnsThem)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    publish("r1", release1(), "");
    start_servers();
    point_lookup_at("r1");
    ASSERT_EQ(run_cli(env, {"install", install, "--modified=keep"}).code, 0);

    // Resources/plugins becomes a link to a folder outside the install.
    const std::string plugins = install + "Resources/plugins", outside = tmp.path() + "outside_plugins";
    ASSERT_EQ(rename(plugins.c_str(), outside.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), plugins.c_str()), 0);
    ASSERT_EQ(lchown(plugins.c_str(), 65534, 65534), 0);
    publish("r2", release2(), "r1");
    point_lookup_at("r2");

    const std::string log = tmp.path() + "cli.log";
    run_result r = run_cli(env, {"update", install, "--modified=keep", "--log_path=" + log});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(plugins + " is a symbolic link owned by another user; not followed"), std::string::npos)
        << r.out;
    EXPECT_EQ(rig::read_file(outside + "/p1.dll"), "plugin 1 release 1\n");

    // The same link, owned by the user running the update, is followed and said so.
    ASSERT_EQ(lchown(plugins.c_str(), 0, 0), 0);
    r = run_cli(env, {"update", install, "--modified=keep", "--log_path=" + log});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(rig::read_file(outside + "/p1.dll"), "plugin 1 release 2\n");
    EXPECT_EQ(count_of(rig::read_file(log), "Following the symbolic link " + plugins + " to " + outside), 1)
        << rig::read_file(log);
}

TEST_F(cli_e2e, PipeAtAFilesPathIsReportedNotOpened)
{
    publish("r1", release1(), "");
    start_servers();
    point_lookup_at("r1");
    ASSERT_EQ(run_cli(env, {"install", install, "--modified=keep"}).code, 0);
    const std::string pipe = install + "Resources/a.txt";
    ASSERT_EQ(unlink(pipe.c_str()), 0);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);

    rig::run_result r = run_bounded(rig::cli_command(env, {"verify", install}), 60);
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.code, 6) << r.out;
    EXPECT_NE(r.out.find("Resources/a.txt is not a regular file (named pipe)"), std::string::npos) << r.out;

    // The update neither keeps it quietly nor replaces it: that file fails by its path.
    publish("r2", release2(), "r1");
    point_lookup_at("r2");
    r = run_bounded(rig::cli_command(env, {"update", install, "--modified=keep"}), 60);
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(pipe + " is not a regular file (named pipe)"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(cli_e2e, SigtermEndsAScanAtOnce)
{
    publish("r1", release1(), "");
    start_servers();
    point_lookup_at("r1");
    ASSERT_EQ(run_cli(env, {"install", install, "--modified=keep"}).code, 0);
    // A 16 GB file (sparse: no disk used) takes the scan many seconds to hash.
    const std::string big = install + "Resources/sub/b.txt";
    ASSERT_EQ(truncate(big.c_str(), 16LL << 30), 0);

    bool sent = false;
    double sent_at = 0;
    rig::run_result r = run_bounded(rig::cli_command(env, {"verify", install}), 120, [&](pid_t pid, double now) {
        if (!sent && has_open(pid, big)) {
            kill(pid, SIGTERM);
            sent = true;
            sent_at = now;
        }
    });
    ASSERT_TRUE(sent) << r.out;
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_LT(r.seconds - sent_at, 5.0) << r.out;
}

TEST_F(cli_e2e, DeletionsThatFailAreNamedAndFailTheRun)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the update as another user";
    std::vector<rig::product_file> files = release1();
    files.push_back({"common/Resources/locked/old.txt", "in a folder the user cannot write\n"});
    files.push_back({"common/Resources/linked/old.txt", "behind a folder link\n"});
    publish("r1", files, "");
    start_servers();
    point_lookup_at("r1");
    ASSERT_EQ(run_cli(env, {"install", install, "--modified=keep"}).code, 0);

    // The install belongs to the user 65534, except one folder root keeps;
    // another folder is a link (the user's own) to a copy outside.
    const std::string linked = install + "Resources/linked", outside = tmp.path() + "linked_copy";
    ASSERT_EQ(rename(linked.c_str(), outside.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
    const std::string home = tmp.path() + "nobody/";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + install + "' '" + home + "'").c_str()), 0);
    ASSERT_EQ(chown((install + "Resources/locked").c_str(), 0, 0), 0);

    publish("r2", release2(), "r1");  // drops both, and gone.txt and gone_mod.txt
    point_lookup_at("r2");
    const rig::other_account nobody;
    ASSERT_EQ(nobody.error(), "");
    const std::vector<std::string> nobody_env = {"SKYRELM_LOOKUP_URL=http://" + lookup.host_port(),
                                                 "XDG_DATA_HOME=" + home + "appdata", "TMPDIR=" + home};
    for (int run = 0; run < 2; ++run) {
        rig::run_result r = run_bounded(nobody.command(nobody_env, {"update", install, "--modified=keep"}), 120);
        ASSERT_TRUE(r.ended) << r.out;
        EXPECT_EQ(r.code, 1) << "run " << run << ": " << r.out;
        EXPECT_NE(r.out.find(run == 0 ? "deleted 2," : "deleted 0,"), std::string::npos) << run << ": " << r.out;
        EXPECT_NE(r.out.find("could not delete 2 file(s)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(install + "Resources/locked/old.txt: Permission denied"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(install + "Resources/linked/old.txt: not deleted: a folder on its way is a symbolic link"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(rig::path_exists(install + "Resources/locked/old.txt"));
    EXPECT_TRUE(rig::path_exists(outside + "/old.txt"));
    EXPECT_FALSE(rig::path_exists(install + "Resources/gone.txt"));
}

// Names from a manifest reach the terminal with their control characters
// escaped: a path holding a title change and a screen clear is shown, not run.
TEST_F(cli_e2e, OutsideTextReachesTheTerminalEscaped)
{
    publish("r1", release1(), "");
    start_servers();
    point_lookup_at("r1");
    const std::string dir = www + "sky/r1/";
    std::string manifest = rig::read_file(dir + "directory.txt");
    const std::string plain = " a.txt\n";  // in the Resources/ folder's lines
    const size_t at = manifest.find(plain);
    ASSERT_NE(at, std::string::npos) << manifest;
    manifest.replace(at, plain.size(), " \x1b]0;owned\x07\x1b[2Ja.txt\n");
    ASSERT_TRUE(rig::write_zip(dir + "directory.txt.zip", {{"directory.txt", manifest}}));
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);

    const rig::run_result r = run_cli(env, {"verify", install});
    EXPECT_EQ(r.code, 6) << r.out;
    EXPECT_NE(r.out.find("Resources/\\x1b]0;owned\\x07\\x1b[2Ja.txt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

// A release turns a file into a folder and a folder into a file: the update
// deletes what is in the way before it makes folders or writes files, and
// verify then finds the install as the release has it.
TEST_F(cli_e2e, FileBecomesFolderAndFolderBecomesFile)
{
    std::vector<rig::product_file> r1 = release1(), r2 = release1();
    r1.push_back({"common/Docs", "one file of docs\n"});
    r1.push_back({"common/Manual/part1.txt", "part one\n"});
    r1.push_back({"common/Manual/part2.txt", "part two\n"});
    r2.push_back({"common/Docs/guide.txt", "the docs are a folder now\n"});
    r2.push_back({"common/Manual", "the manual is one file now\n"});
    publish("r1", r1, "");
    start_servers();
    point_lookup_at("r1");
    ASSERT_EQ(run_cli(env, {"install", install, "--modified=keep"}).code, 0);
    publish("r2", r2, "r1");
    point_lookup_at("r2");

    const rig::run_result u = run_cli(env, {"update", install, "--modified=keep"});
    EXPECT_EQ(u.code, 0) << u.out;
    EXPECT_EQ(rig::read_file(install + "Docs/guide.txt"), "the docs are a folder now\n");
    EXPECT_EQ(rig::read_file(install + "Manual"), "the manual is one file now\n");
    const rig::run_result v = run_cli(env, {"verify", install});
    EXPECT_EQ(v.code, 0) << v.out;
}

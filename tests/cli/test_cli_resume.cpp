// skyrelm-cli: a new install that stops before its end (next disc needed, the
// process killed) is finished by "update" with the scenery the user chose.
// Each case compares the finished folder, file by file and byte by byte
// (MD5), with an uninterrupted install of the same job into another folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "installer/ins_md5.h"
#include "installer/ins_registry.h"
#include "installer/ins_resume.h"
#include "rig/mirror_rig.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"

namespace {

using rig::run_cli;
using rig::run_result;

// Payloads as large as their files.
using rig::incompressible_bytes;

// path -> MD5 of every file below root. Folders are left out: the plan makes
// the folders of every wanted file before the job, so a cell deselected
// after a stop can leave its folder empty (the scenery rule ignores those).
std::map<std::string, std::string> tree_digest(const std::string& root)
{
    std::map<std::string, std::string> out;
    for (const std::string& p : rig::list_tree(root)) {
        if (!p.empty() && p.back() == '/') continue;
        const std::string bytes = rig::read_file(root + p);
        out[p] = ins_md5_hex(bytes.data(), bytes.size());
    }
    return out;
}

// Both folders hold the same files with the same bytes; lists what differs.
void expect_same_tree(const std::string& expected_root, const std::string& actual_root)
{
    const auto expected = tree_digest(expected_root), actual = tree_digest(actual_root);
    EXPECT_GT(expected.size(), 3u);
    for (const auto& [path, digest] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) ADD_FAILURE() << "missing after the resumed job: " << path;
        else EXPECT_EQ(it->second, digest) << path;
    }
    for (const auto& kv : actual)
        if (!expected.count(kv.first)) ADD_FAILURE() << "not in the uninterrupted install: " << kv.first;
}

const std::string GS = "common/Global Scenery/Pack/Earth nav data/";

struct cli_resume : ::testing::Test {
    rig::temp_dir tmp{"skyrelm-cli-resume"};
    std::string install = tmp.path() + "Skyrelm-System/", reference = tmp.path() + "Reference/";
    // Every folder a run writes into lies in the test's own folder: the
    // registry, the log and the temporary files.
    std::vector<std::string> env_for(const std::string& extra)
    {
        return {extra, "XDG_DATA_HOME=" + tmp.path() + "appdata", "XDG_STATE_HOME=" + tmp.path() + "state",
                "TMPDIR=" + tmp.path()};
    }
};

}  // namespace

// A two-disc set: disc 1 holds the program files, disc 2 every scenery file
// of the default regions, so those cells have nothing on disk when an
// install stops for disc 2.
struct cli_resume_dvd : cli_resume {
    std::string set = tmp.path() + "set/";
    std::vector<std::string> disc1 = env_for("SKYRELM_OPTICAL_ROOTS=" + set + "disc1"),
                             disc2 = env_for("SKYRELM_OPTICAL_ROOTS=" + set + "disc2"),
                             both = env_for("SKYRELM_OPTICAL_ROOTS=" + set + "disc1:" + set + "disc2");

    void SetUp() override
    {
        const std::vector<rig::product_file> files = {
            {"common/Readme.txt", "readme\n"},
            {"common/Aircraft/Plane/plane.acf", incompressible_bytes(400000, 1)},  // fills disc 1
            {GS + "+40-120/+42-118.dsf", "tile 42 -118\n"},         // default regions
            {GS + "+40-120/+41-115.dsf", "tile 41 -115\n"},
            {GS + "+50-010/+51-001.dsf", "tile 51 -1\n"},
            {"common/Global Scenery/-global overlays-/Earth nav data/+40-120/+42-118.dsf", "overlay\n"},
            {GS + "+00+020/+05+025.dsf", "tile africa\n"},          // not a default region
            {"common/Resources/a.txt", "a\n"},
            {"Linux/Skyrelm", "linux program\n"},
            {"Windows/Skyrelm.exe", "windows program\n"},
        };
        const std::string product = tmp.path() + "product/";
        ASSERT_TRUE(rig::write_product(product, files));
        std::string output;
        ASSERT_EQ(rig::run_release_tool({"build", "--product", product, "--version", "10.00r1", "--out", set,
                                         "--discs", "2"},
                                        &output),
                  0)
            << output;
        ASSERT_TRUE(rig::path_exists(set + "disc1/10.00r1/Aircraft/Plane/plane.acf.zip"));
        ASSERT_TRUE(
            rig::path_exists(set + "disc2/10.00r1/Global Scenery/Pack/Earth nav data/+40-120/+42-118.dsf.zip"));
        ASSERT_TRUE(rig::path_exists(set + "disc2/10.00r1/Resources/a.txt.zip"));
    }

    // Installs with disc 1 only: stops for disc 2 with the job recorded.
    void install_until_disc2(const std::string& scenery)
    {
        run_result r = run_cli(disc1, {"install", install, "--dvd", "--scenery=" + scenery});
        ASSERT_EQ(r.code, 5) << r.out;
        EXPECT_NE(r.out.find("with DVD number 2 in the drive to go on, resuming the install started on "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(": 69 scenery cells"), std::string::npos) << r.out;  // the default regions
        ASSERT_TRUE(install_is_unfinished(install));
        // The plan made the cell folders, but no scenery file of these cells is on disk.
        for (const char* tile : {"+40-120/+42-118.dsf", "+40-120/+41-115.dsf", "+50-010/+51-001.dsf"})
            ASSERT_FALSE(rig::path_exists(install + "Global Scenery/Pack/Earth nav data/" + tile))
                << tile << " is on disk already: the case shows nothing";
    }
};

TEST_F(cli_resume_dvd, InstallStoppedForDisc2FinishedByUpdate)
{
    run_result r = run_cli(both, {"install", reference, "--dvd", "--scenery=default"});
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(rig::path_exists(reference + "Global Scenery/Pack/Earth nav data/+50-010/+51-001.dsf"));
    EXPECT_FALSE(install_is_unfinished(reference));

    install_until_disc2("default");
    r = run_cli(disc2, {"update", install, "--dvd"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Resuming the install started on "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("69 scenery cells; the install is complete."), std::string::npos) << r.out;
    EXPECT_FALSE(install_is_unfinished(install));
    expect_same_tree(reference, install);

    // Finished: a plain update keeps exactly the scenery on disk, also after
    // the user removed a cell.
    r = run_cli(both, {"update", install, "--dvd"});
    EXPECT_EQ(r.code, 3) << r.out;
    r = run_cli(both, {"scenery", install, "--dvd", "--remove=+40-120"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = run_cli(both, {"update", install, "--dvd"});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_FALSE(rig::path_exists(install + "Global Scenery/Pack/Earth nav data/+40-120"));
    EXPECT_TRUE(rig::path_exists(install + "Global Scenery/Pack/Earth nav data/+50-010/+51-001.dsf"));
}

// Scenery changes to an unfinished install apply to the recorded cells, and
// the record stays for the update that finishes the program files.
TEST_F(cli_resume_dvd, SceneryChangesOfAnUnfinishedInstallKeepTheRecordedCells)
{
    run_result r = run_cli(both, {"install", reference, "--dvd", "--scenery=default"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = run_cli(both, {"scenery", reference, "--dvd", "--add=+00+020", "--remove=+50-010"});
    ASSERT_EQ(r.code, 0) << r.out;

    install_until_disc2("default");
    r = run_cli(disc2, {"scenery", install, "--dvd", "--add=+00+020", "--remove=+50-010"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("the 69 recorded scenery cells become 69"), std::string::npos) << r.out;
    EXPECT_TRUE(install_is_unfinished(install));
    EXPECT_FALSE(rig::path_exists(install + "Resources/a.txt"));  // program files wait for the update

    r = run_cli(disc2, {"update", install, "--dvd"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_FALSE(install_is_unfinished(install));
    expect_same_tree(reference, install);
}

// A mirror install of all scenery, killed while a slow mirror still sends the
// larger tiles, then finished by update from a healthy mirror.
TEST_F(cli_resume, KilledMirrorInstallFinishedByUpdate)
{
    const std::string product = tmp.path() + "product/";
    ASSERT_TRUE(rig::write_product(product, {
                                                {"common/Readme.txt", "readme\n"},
                                                {"common/Resources/a.txt", "a\n"},
                                                {"common/Resources/b.txt", "b\n"},
                                                {GS + "+00+020/+05+025.dsf", "small tile\n"},
                                                {GS + "+10+030/+11+031.dsf", incompressible_bytes(600000, 2)},
                                                {GS + "+40-120/+42-118.dsf", incompressible_bytes(900000, 3)},
                                                {"Linux/Skyrelm", "linux program\n"},
                                            }));
    rig::mirror_rig_options options;
    options.slow_rate = "100k";
    rig::mirror_rig mirrors(options);
    ASSERT_TRUE(mirrors.start()) << mirrors.last_error();
    ASSERT_TRUE(mirrors.publish(product, "10.00r1")) << mirrors.last_error();
    const std::vector<std::string> env = env_for("SKYRELM_LOOKUP_URL=" + mirrors.lookup_url());

    run_result r = run_cli(env, {"install", reference, "--scenery=all"});
    ASSERT_EQ(r.code, 0) << r.out;

    mirrors.set_fault(0, rig::mirror_fault::slow_body);
    const std::string small_tile = install + "Global Scenery/Pack/Earth nav data/+00+020/+05+025.dsf";
    const std::string out_file = tmp.path() + "killed.txt";
    const pid_t pid = rig::spawn(rig::cli_command(env, {"install", install, "--scenery=all"}), out_file);
    ASSERT_GT(pid, 0);
    rig::poll_until([&] { return rig::path_exists(small_tile); }, 60);
    kill(pid, SIGKILL);
    EXPECT_EQ(rig::wait_child(pid), -1) << rig::read_file(out_file);
    ASSERT_TRUE(rig::path_exists(small_tile)) << rig::read_file(out_file);
    ASSERT_TRUE(install_is_unfinished(install));
    ASSERT_FALSE(rig::path_exists(install + "Global Scenery/Pack/Earth nav data/+40-120/+42-118.dsf"))
        << "the large tile arrived before the kill: the case shows nothing";

    mirrors.set_fault(0, rig::mirror_fault::none);
    r = run_cli(env, {"update", install});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Resuming the install started on "), std::string::npos) << r.out;
    EXPECT_FALSE(install_is_unfinished(install));
    expect_same_tree(reference, install);

    r = run_cli(env, {"update", install});
    EXPECT_EQ(r.code, 3) << r.out;
}

// A damaged record costs a message, never the record, and the scenery on
// disk decides as for any install.
TEST_F(cli_resume, DamagedRecordIsSetAsideWithAMessage)
{
    const std::string product = tmp.path() + "product/";
    ASSERT_TRUE(rig::write_product(product, {
                                                {"common/Readme.txt", "readme\n"},
                                                {GS + "+00+020/+05+025.dsf", "tile africa\n"},
                                                {GS + "+40-120/+42-118.dsf", "tile us\n"},
                                                {"Linux/Skyrelm", "linux program\n"},
                                            }));
    rig::mirror_rig mirrors;
    ASSERT_TRUE(mirrors.start()) << mirrors.last_error();
    ASSERT_TRUE(mirrors.publish(product, "10.00r1")) << mirrors.last_error();
    const std::vector<std::string> env = env_for("SKYRELM_LOOKUP_URL=" + mirrors.lookup_url());

    run_result r = run_cli(env, {"install", install, "--scenery=+00+020"});
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_FALSE(install_is_unfinished(install));
    const std::string damaged = "I\n10 version\nRESUME\nRELEASE 10.00r1\nCELLS 1\nCELL 6 99\nEND\n";
    ASSERT_TRUE(rig::write_file(install + RESUME_RECORD_NAME, damaged));

    r = run_cli(env, {"update", install});
    EXPECT_EQ(r.code, 3) << r.out;  // the scenery on disk: nothing to do
    EXPECT_NE(r.out.find("cannot be used (line 6: CELL needs"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("it was renamed to " + install + RESUME_RECORD_NAME + ".damaged"), std::string::npos)
        << r.out;
    EXPECT_EQ(rig::read_file(install + RESUME_RECORD_NAME + ".damaged"), damaged);
    EXPECT_NE(rig::read_file(tmp.path() + "state/skyrelm/skyrelm-cli.log").find(".damaged"), std::string::npos)
        << "the run's log is not in the test's state folder";
    EXPECT_FALSE(install_is_unfinished(install));
    EXPECT_FALSE(rig::path_exists(install + "Global Scenery/Pack/Earth nav data/+40-120"));
}

// A job recorded for a release that has since been replaced is finished with
// the current release and the recorded platform and cells.
TEST_F(cli_resume, RecordedJobOfAnOlderReleaseUsesTheCurrentOne)
{
    std::vector<rig::product_file> files = {
        {"common/Readme.txt", "readme 1\n"},
        {GS + "+00+020/+05+025.dsf", "tile africa 1\n"},
        {GS + "+10+030/+11+031.dsf", "tile 11 31\n"},
        {GS + "+40-120/+42-118.dsf", "tile us\n"},
        {"Linux/Skyrelm", "linux program\n"},
        {"Windows/Skyrelm.exe", "windows program\n"},
    };
    rig::mirror_rig mirrors;
    ASSERT_TRUE(mirrors.start()) << mirrors.last_error();
    ASSERT_TRUE(rig::write_product(tmp.path() + "p1/", files));
    ASSERT_TRUE(mirrors.publish(tmp.path() + "p1/", "10.00r1")) << mirrors.last_error();
    files[0].bytes = "readme 2\n";
    files[1].bytes = "tile africa 2\n";
    ASSERT_TRUE(rig::write_product(tmp.path() + "p2/", files));
    ASSERT_TRUE(mirrors.publish(tmp.path() + "p2/", "10.00r2")) << mirrors.last_error();
    const std::vector<std::string> env = env_for("SKYRELM_LOOKUP_URL=" + mirrors.lookup_url());

    run_result r = run_cli(env, {"install", reference, "--os=IBM", "--scenery=+00+020,+10+030"});
    ASSERT_EQ(r.code, 0) << r.out;

    // An install of 10.00r1 that stopped before its first file arrived.
    ins_source r1;
    r1.version_folder = "10.00r1";
    r1.source_kind = mirror_download;
    int32_t grid[TILE_CELL_COUNT] = {};
    grid[20 * TILE_LAT_CELLS + 9] = 1;   // +00+020
    grid[21 * TILE_LAT_CELLS + 10] = 1;  // +10+030
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    ASSERT_EQ(save_resume_record(install, make_resume_record(r1, 2, grid)), 0);

    r = run_cli(env, {"update", install});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("2 scenery cells, platform IBM, release 10.00r1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The release is now 10.00r2: installing it with the selection recorded for 10.00r1"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(install_is_unfinished(install));
    expect_same_tree(reference, install);
}

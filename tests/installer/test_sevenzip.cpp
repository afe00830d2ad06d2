// 7-Zip payloads (packaging 0x80): a release with files packed by the
// builder's 7z rule installs through skyrelm-cli from nginx mirrors and from
// a DVD set, byte for byte; through the job, also from spool files; and the
// archives a hostile mirror could serve in their place -- a bomb, damaged
// data or header, more than one entry, a link -- fail that file with the
// catalogue's words, leaving nothing on the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "cli/cli_fixture.h"
#include "installer/test_job_fixture.h"
#include "rig/toolkit.h"

namespace {

// Game-like files: text that compresses well, a binary that does not, an
// empty file; 7z for most, zip, plain and a folder archive beside them.
std::vector<rig::product_file> packed_product()
{
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "waypoint " + std::to_string(i * 7919 % 10007) + " alt 1200 hdg 270\n";
    return {
        {"common/Readme.txt", "read me\n"},
        {"common/Resources/nav/waypoints.dat", text},
        {"common/Resources/nav/empty.dat", ""},
        {"common/Resources/nav/Flughäfen.dat", text.substr(2000, 4000)},  // a name the C locale cannot show
        {"common/Resources/nav/noise.bin", rig::incompressible_bytes(300000, 7)},
        {"common/Resources/zipped/route.txt", text.substr(0, 5000)},
        {"common/Resources/plugins/p1.dll", "plugin one\n"},
        {"common/Resources/plugins/p2.dll", "plugin two\n"},
        {"common/Global Scenery/Pack/Earth nav data/+40-120/+42-118.dsf", text.substr(1000, 9000)},
        {"Linux/Skyrelm", "linux program\n" + text.substr(0, 3000)},
        {"packaging.txt", "7z *\nplain Readme*\nzip Resources/zipped/\nzip_folder Resources/plugins/\n"},
    };
}

// product path ("common/Resources/...") -> path in the install
std::map<std::string, std::string> installed_bytes(const std::vector<rig::product_file>& files)
{
    std::map<std::string, std::string> out;
    for (const rig::product_file& f : files) {
        if (f.path == "packaging.txt" || f.path.rfind("Windows/", 0) == 0) continue;
        out[f.path.substr(f.path.find('/') + 1)] = f.bytes;
    }
    return out;
}

void expect_installed(const std::string& install, const std::vector<rig::product_file>& files)
{
    for (const auto& [path, bytes] : installed_bytes(files)) {
        ASSERT_TRUE(rig::path_exists(install + path)) << path;
        EXPECT_TRUE(rig::read_file(install + path) == bytes) << path << " differs from the product's file";
    }
}

}  // namespace

using sevenzip_cli = clifix::cli_rig;

TEST_F(sevenzip_cli, ReleasePacked7zInstallsFromMirrorsAndDiscsAndVerifiesClean)
{
    start_mirrors(2);
    const std::vector<rig::product_file> files = packed_product();
    publish(files);
    const std::string version_dir = mirrors->version_dir(versions.back());
    ASSERT_TRUE(rig::path_exists(version_dir + "Resources/nav/waypoints.dat.7z"));
    ASSERT_TRUE(rig::path_exists(version_dir + "Resources/zipped/route.txt.zip"));

    rig::run_result r = rig::run_cli(env, {"install", install, "--modified=keep", "--scenery=all"});
    ASSERT_EQ(r.code, 0) << r.out;
    expect_installed(install, files);
    const std::string served = mirrors->mirror(0).access_log() + mirrors->mirror(1).access_log();
    EXPECT_EQ(rig::count_of(served, ".7z HTTP/"), 6) << served;  // 7z * but for the plain, zip and folder files
    r = rig::run_cli(env, {"verify", install});
    EXPECT_EQ(r.code, 0) << r.out;

    // The same release as one signed disc.
    const std::string product = tmp.path() + "product-dvd/";
    ASSERT_TRUE(rig::write_product(product, files));
    std::string output;
    ASSERT_EQ(rig::run_release_tool({"build", "--product", product, "--version", "dvd1", "--out", tmp.path() + "set",
                                     "--discs", "1", "--sign-key", rig::test_key_dir() + "release.key"},
                                    &output),
              0)
        << output;
    ASSERT_TRUE(rig::path_exists(tmp.path() + "set/disc1/dvd1/Resources/nav/noise.bin.7z"));
    std::vector<std::string> dvd_env = env;
    dvd_env.push_back("SKYRELM_OPTICAL_ROOTS=" + tmp.path() + "set/disc1");
    const std::string from_disc = tmp.path() + "From disc/";
    r = rig::run_cli(dvd_env, {"install", from_disc, "--dvd", "--scenery=all"});
    ASSERT_EQ(r.code, 0) << r.out;
    expect_installed(from_disc, files);
}

namespace {

using namespace jobfix;

const char* const VICTIM = "Aircraft/part 0/file3.acf";

int group_of(const ins_source& src, const std::string& path)
{
    for (size_t i = 0; i < src.groups.size(); ++i)
        if (src.groups[i].current().path == path) return static_cast<int>(i);
    return -1;
}

std::string with_bytes_xored(std::string bytes, size_t at, size_t count, uint8_t x)
{
    for (size_t i = at; i < at + count && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<uint8_t>(bytes[i]) ^ x);
    return bytes;
}

std::string archive_bytes(const std::vector<rig::sevenzip_entry>& entries, const char* method = "lzma2")
{
    rig::temp_dir dir("skyrelm-7z-case");
    const std::string path = dir / "case.7z";
    EXPECT_TRUE(rig::write_7z(path, entries, method));
    return rig::read_file(path);
}

}  // namespace

// The job installs a release whose Aircraft files are 7z payloads, also when
// the payloads and files only fit through spool files.
TEST(sevenzip_job, PayloadsInstallInMemoryAndThroughSpoolFiles)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(12), std::string(small_rules()) + "7z Aircraft/\n"));
    ASSERT_TRUE(rig::path_exists(rel.version_dir() + VICTIM + ".7z"));
    rig::nginx_server mirror;
    ASSERT_TRUE(start_mirror(mirror, rel.pub()));
    for (const int64_t item_limit : {int64_t{16} << 20, int64_t{1024}}) {
        SCOPED_TRACE(item_limit);
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        ASSERT_EQ(src.groups[static_cast<size_t>(group_of(src, VICTIM))].current().packaging, PACK_7ZIP_FILE);
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = {server_at(mirror.host_port(), "/", "mirror")};
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.item_limit = item_limit;
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        ASSERT_EQ(drive(job, &next_submit, &next_done).result, STEP_FINISHED) << job.error_sentence();
        EXPECT_TRUE(check_install(src, rel.install()));
        if (item_limit < 4096) {
            EXPECT_GT(job.spool_written, 0);
        }
    }
}

// Each archive a hostile mirror might serve for a 7z payload of a few KB:
// the job fails that file, promptly, naming it, the mirror and (for the
// archive's own faults) the catalogue's 7-Zip words; nothing of it reaches
// the disk, and the bomb never costs its size in memory or spool files.
TEST(sevenzip_job, HostileArchivesFailTheFileAndLeaveNothing)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(10), std::string(small_rules()) + "7z Aircraft/\n"));
    rig::temp_dir hostile("hostile");
    ASSERT_EQ(std::system(("cp -a '" + rel.pub() + ".' '" + hostile.path() + "'").c_str()), 0);
    const std::string served_payload = hostile.path() + rel.version + "/" + VICTIM + ".7z";
    std::string content;
    {
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        const ins_file_entry& e = src.groups[static_cast<size_t>(group_of(src, VICTIM))].current();
        ASSERT_LT(e.install_kb, 8.0f);
        for (const rig::product_file& f : small_product(10))
            if (f.path == std::string("common/") + VICTIM) content = f.bytes;
        ASSERT_FALSE(content.empty());
    }
    const std::string good = rig::read_file(served_payload);
    const std::string stored = archive_bytes({{"file3.acf", content}}, "store");
    const auto seven = [](int value) { return make_status_code(STATUS_7ZIP, value); };
    struct {
        const char* name;
        std::string archive;
        status_t code;
        status_t or_code;  // a second code the case may give (0: none)
        const char* detail;
    } cases[] = {
        {"bomb: 64 MiB of zeros", archive_bytes({{"file3.acf", "", 64L << 20}}),
         make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE), 0, "would unpack to 65536 KB"},
        {"invalid LZMA2 chunk", with_bytes_xored(good, 32, 1, 0x9f), seven(SEVENZIP_DATA_ERROR), 0, ""},
        {"flipped bytes in the LZMA2 data", with_bytes_xored(good, 40, 4, 0x5a), seven(SEVENZIP_DATA_ERROR),
         seven(SEVENZIP_CRC_ERROR), ""},
        {"stored data with a flipped byte", with_bytes_xored(stored, 32 + 100, 1, 0x01), seven(SEVENZIP_CRC_ERROR), 0,
         "CRC"},
        {"damaged header", with_bytes_xored(good, good.size() - 12, 4, 0x5a), seven(SEVENZIP_ARCHIVE_ERROR), 0, ""},
        {"cut in half", good.substr(0, good.size() / 2), seven(SEVENZIP_ARCHIVE_ERROR), 0, ""},
        {"two entries", archive_bytes({{"file3.acf", content}, {"file4.acf", content}}),
         seven(SEVENZIP_ARCHIVE_ERROR), 0, "more than one entry"},
        {"a symbolic link", archive_bytes({{"file3.acf", "/etc/passwd", 0, rig::sevenzip_entry::symlink}}),
         seven(SEVENZIP_ARCHIVE_ERROR), 0, "symbolic link"},
        {"a folder", archive_bytes({{"file3.acf", "", 0, rig::sevenzip_entry::folder}}),
         seven(SEVENZIP_ARCHIVE_ERROR), 0, "folder"},
        {"a name leading out", archive_bytes({{"../../file3.acf", content}}), seven(SEVENZIP_ARCHIVE_ERROR), 0,
         "outside"},
        {"a name leading out that the C locale cannot show", archive_bytes({{"../Flughäfen/../../file3.acf", content}}),
         seven(SEVENZIP_ARCHIVE_ERROR), 0, "outside"},
        {"no entry", archive_bytes({}), seven(SEVENZIP_ARCHIVE_ERROR), 0, "no file"},
        {"a zip", rig::read_file(rel.version_dir() + "Skyrelm.zip"), seven(SEVENZIP_ARCHIVE_ERROR), 0, ""},
    };
    rig::nginx_server mirror;
    ASSERT_TRUE(start_mirror(mirror, hostile.path()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig::write_file(served_payload, c.archive));
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = {server_at(mirror.host_port(), "/", "hostile")};
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.net.pause_scale = 0.02f;
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000);
        ASSERT_EQ(d.result, STEP_FAILED) << job.error_sentence();
        const status_t code = job.error(nullptr, false);
        EXPECT_TRUE(code == c.code || (c.or_code && code == c.or_code)) << get_error_message(code);
        const std::string sentence = job.error_sentence();
        EXPECT_NE(sentence.find("file3.acf"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(mirror.host_port()), std::string::npos) << sentence;
        if (status_class_of(code) == STATUS_7ZIP) {
            EXPECT_EQ(get_error_message(code).rfind("7-Zip", 0), 0u) << get_error_message(code);
            EXPECT_NE(sentence.find(get_error_message(code)), std::string::npos) << sentence;
        }
        EXPECT_NE(sentence.find(c.detail), std::string::npos) << sentence;
        EXPECT_GE(job.failed_files, 1);
        job.cancel();
        EXPECT_FALSE(rig::path_exists(rel.install() + VICTIM));
        EXPECT_TRUE(check_intact(src, rel.install()));
        EXPECT_LT(job.spool_written, 256 * 1024);
        EXPECT_LT(job.peak_memory, 4 << 20);
    }
}

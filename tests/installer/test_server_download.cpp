// download_directory end to end: server list from the lookup server, the
// version's zipped manifest from the first mirror that serves it, all through the mirror rig
// (real nginx, real release builder output).
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <minizip/zip.h>

#include <gtest/gtest.h>

#include "app/pages.h"
#include "installer/ins_md5.h"
#include "installer/ins_server.h"
#include "rig/mirror_rig.h"
#include "rig/publish.h"
#include "services/hl_options.h"

namespace {

// The test expects three file groups from this product, the first carrying the MD5 of "program".
const std::vector<rig::product_file> PRODUCT = {
    {"common/readme.txt", "hello\n"},
    {"common/Global Scenery/Earth nav data/+40-120/+42-118.dsf", "tile"},
    {"Linux/Skyrelm", "program"},
};

// Polls as a page would, once per "frame", until an end state.
void run(download_directory& job, std::vector<int>* progress = nullptr)
{
    // Gives up after 30 s and sleeps 2 ms per frame, so a stuck job ends in an assertion failure
    // instead of a hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!job.finished() && std::chrono::steady_clock::now() < deadline) {
        job.do_work();
        // Records the percentage after every frame so the caller can check its range.
        if (progress) progress->push_back(job.progress());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(job.finished()) << "state " << job.state;
    // Whichever end state was reached, both transfers must have been released by then.
    EXPECT_FALSE(job.list_transfer);
    EXPECT_FALSE(job.manifest_transfer);
}

// A zip holding one directory.txt with the given text.
bool write_manifest_zip(const std::string& path, const std::string& text)
{
    // APPEND_STATUS_CREATE starts a new zip at the path. The && chain stops at the first step that
    // fails, but zipClose still runs once the zip was opened, and success needs both.
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    zip_fileinfo info{};
    bool ok = zipOpenNewFileInZip(zip, "directory.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6) == ZIP_OK &&
              zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size())) == ZIP_OK &&
              zipCloseFileInZip(zip) == ZIP_OK;
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// A zip holding directory.txt with the given text and, after it, a member
// of `extra_mib` MiB of zeros under `extra_name` (directory.txt itself when
// the name is empty: a manifest that inflates to that much).
bool write_padded_manifest_zip(const std::string& path, const std::string& text, const std::string& extra_name,
                               int extra_mib)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    zip_fileinfo info{};
    // One MiB of zeros, written extra_mib times. Zeros deflate to very little, so the zip stays
    // small while its member inflates to the full size.
    const std::string zeros(1 << 20, '\0');
    bool ok = true;
    // With a name given, directory.txt holds the text and the zeros go to a second member. Without
    // one, the text is never written and directory.txt is the zeros alone.
    if (!extra_name.empty())
        ok = zipOpenNewFileInZip(zip, "directory.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1) == ZIP_OK &&
             zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size())) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
    const std::string name = extra_name.empty() ? "directory.txt" : extra_name;
    // The zip64 variant with its flag set lets the member grow past the plain zip size limits.
    ok = ok && zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1) == ZIP_OK;
    for (int i = 0; ok && i < extra_mib; ++i)
        ok = zipWriteInFileInZip(zip, zeros.data(), static_cast<unsigned>(zeros.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

class DownloadDirectory : public ::testing::Test {
protected:
    // Starts the lookup server and mirrors and publishes PRODUCT as version 10.00r1. It then
    // points the lookup environment at the rig, so download_directory fetches from it.
    void SetUp() override
    {
        ASSERT_TRUE(rig_.start()) << rig_.last_error();
        ASSERT_TRUE(rig::write_product(dir_ / "product/", PRODUCT));
        ASSERT_TRUE(rig_.publish(dir_ / "product", "10.00r1")) << rig_.last_error();
        rig_.set_lookup_env();
    }
    // Clears any options a test set, since they are process-wide.
    void TearDown() override { parse_options(""); }

    static rig::mirror_rig_options two_mirrors()
    {
        rig::mirror_rig_options options;
        options.mirrors = 2;
        return options;
    }

    // Declared first, so the rig is built before the folders and the objects under test.
    rig::mirror_rig rig_{two_mirrors()};
    rig::temp_dir dir_{"skyrelm-dd"};
    rig::temp_dir temp_{"skyrelm-dd-temp"};
    ins_source source_;
    ins_server_list list_;
};

}  // namespace

TEST_F(DownloadDirectory, FetchesListAndManifestFromTheFirstMirror)
{
    // A stale value, so the test can show the job resets the source before filling it.
    source_.dvd_root = "/stale/";
    download_directory job(false, false, false, temp_.path(), source_, list_);
    EXPECT_EQ(job.state, DD_START);
    // Progress reads 0 before the first frame and again once the job is done.
    EXPECT_EQ(job.progress(), 0);
    std::vector<int> progress;
    run(job, &progress);
    ASSERT_EQ(job.state, DD_DONE) << job.error_text << " " << get_error_message(job.error);
    EXPECT_EQ(job.progress(), 0);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], 0);
        EXPECT_LE(progress[i], 100);
    }
    EXPECT_GT(job.manifest_rate, 0.0f);

    EXPECT_EQ(list_.servers.size(), 2u);
    EXPECT_EQ(list_.servers[1].name, "Mirror 2");
    EXPECT_EQ(source_.manifest_version, 1004);
    EXPECT_EQ(source_.source_kind, mirror_download);
    EXPECT_EQ(source_.version_folder, "10.00r1");
    EXPECT_TRUE(source_.dvd_root.empty());  // the source was reset
    ASSERT_EQ(source_.groups.size(), 3u);
    // Every group points to no disk, since its files come from the mirrors.
    for (const ins_file_group& g : source_.groups) EXPECT_EQ(g.current().disk, -1);
    EXPECT_EQ(source_.groups[0].current().signature, ins_md5_hex("program", 7));
    // The manifest came from mirror 0 only, and the lookup server served the plain list, never the
    // CDN one.
    EXPECT_TRUE(rig_.mirror(0).wait_access("GET /skyrelm10/10.00r1/directory.txt.zip", 1, 2000));
    EXPECT_EQ(rig_.mirror(1).count_access("directory.txt.zip"), 0);
    EXPECT_TRUE(rig_.lookup().wait_access("GET /_lookup_10_/server_list_10.txt", 1, 2000));
    EXPECT_EQ(rig_.lookup().count_access("server_list_cdn.txt"), 0);
}

TEST_F(DownloadDirectory, ChannelsCdnAndServerOption)
{
    // Publishes a second version under a folder name with spaces and makes it the beta folder,
    // while final and demo stay 10.00r1.
    rig::write_product(dir_ / "beta/", {{"common/readme.txt", "beta\n"}});
    ASSERT_TRUE(rig_.publish(dir_ / "beta", "10.10 beta 1")) << rig_.last_error();
    ASSERT_TRUE(rig_.set_folders("10.00r1", "10.10 beta 1", "10.00r1"));

    // In these cases the beta channel picks the beta folder unless --install_name names another,
    // and the cdn flag gives cdn_download. A --server value holding the placeholder MIRROR2 makes
    // mirror 1 serve the manifest.
    struct Case { bool demo, cdn, beta; const char* options; const char* folder; int kind; int mirror; } cases[] = {
        {false, false, false, "", "10.00r1", mirror_download, 0},
        {false, false, true, "", "10.10 beta 1", mirror_download, 0},
        {true, false, false, "", "10.00r1", mirror_download, 0},
        {false, true, false, "", "10.00r1", cdn_download, 0},
        {false, false, true, "--install_name=10.00r1", "10.00r1", mirror_download, 0},
        {false, false, false, "--server=MIRROR2/skyrelm10/", "10.00r1", mirror_download, 1},
    };
    for (const Case& c : cases) {
        std::string options = c.options;
        const size_t at = options.find("MIRROR2");
        // 7 is the length of "MIRROR2", which is replaced by mirror 1's host.
        if (at != std::string::npos) options.replace(at, 7, rig_.mirror_host(1));
        parse_options(options);
        // Spaces appear as %20 in the access log, so "10.10 beta 1" is looked for as
        // "10.10%20beta%201".
        std::string requested = std::string(c.folder) + "/directory.txt.zip";  // as the access log shows it
        for (size_t blank = requested.find(' '); blank != std::string::npos; blank = requested.find(' '))
            requested.replace(blank, 1, "%20");
        // Earlier cases fetched the same file from the same mirror, so the case counts those hits
        // first and then waits for one more than that.
        const int before = rig_.mirror(c.mirror).count_access(requested);
        ins_source source;
        download_directory job(c.demo, c.cdn, c.beta, temp_.path(), source, list_);
        run(job);
        ASSERT_EQ(job.state, DD_DONE) << c.options << job.error_text;
        EXPECT_EQ(source.version_folder, c.folder) << c.options;
        EXPECT_EQ(source.source_kind, c.kind);
        EXPECT_TRUE(rig_.mirror(c.mirror).wait_access(requested, before + 1, 2000))
            << c.options;
        // The grid is built for cdn jobs only.
        EXPECT_EQ(job.tile_availability[6 * 18 + 13], c.cdn ? 1 : 0);
    }
    // The cdn case asked the lookup server for the CDN list.
    EXPECT_TRUE(rig_.lookup().wait_access("GET /_lookup_10_/server_list_cdn.txt", 1, 2000));
}

TEST_F(DownloadDirectory, FailuresAndTooOld)
{
    // list_head ends in "FINAL 10.00r1\n"; dropping its last 8 characters leaves "FINAL ", so the
    // "version missing" case can name 9.99r9 instead.
    const std::string list_head = "I\n1000\nSERVERS\nFINAL 10.00r1\n";
    const std::string mirror_line = "SERVER " + rig_.mirror_host(0) + "\n/skyrelm10/\nOne\n";
    const std::string good_list = list_head + mirror_line;
    // Each case changes the rig, sets options, runs a fresh job and checks its end state, its
    // status and a piece of error_text; an empty piece always matches. A first mirror that closes
    // or answers 503 is passed over for the second. A 16 MiB member beside directory.txt does not
    // fail the load, but a 257 MiB directory.txt does. List version 1001 and manifest version 1005
    // both end in DD_TOO_OLD.
    struct Case {
        const char* label;
        std::function<void()> setup;
        const char* options;
        int state;
        status_t error;
        const char* text;  // in error_text
    } cases[] = {
        {"lookup 503", [&] { rig_.set_lookup_fault(rig::mirror_fault::unavailable); }, "", DD_FAILED,
         make_status_code(STATUS_HTTP, 503), "the lookup server 127.0.0.1:"},
        {"lookup answers a login page",
         [&] { rig_.write_server_list("<!DOCTYPE html>\n<html><title>Sign in to the Wi-Fi</title></html>\n"); }, "",
         DD_FAILED, make_status_code(8, SERVER_LIST_NOT_A_LIST),
         "the lookup server's answer is not a server list: "},
        {"lookup answers without end",
         [&] { ASSERT_EQ(truncate(rig_.server_list_path().c_str(), 200LL << 20), 0); }, "", DD_FAILED,
         make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE), "more data than allowed"},
        {"lookup closes", [&] { rig_.set_lookup_fault(rig::mirror_fault::closed_connection); }, "", DD_FAILED,
         make_status_code(STATUS_CURL, 52), ""},
        {"list too new", [&] { rig_.write_server_list("I\n1001\nSERVERS\n" + mirror_line); }, "", DD_TOO_OLD, 0, ""},
        {"list without server", [&] { rig_.write_server_list(list_head); }, "", DD_FAILED,
         make_status_code(8, SERVER_LIST_NO_SERVER), "server"},
        {"server option without slash", [&] { rig_.write_server_list(good_list); }, "--server=nohost", DD_FAILED,
         make_status_code(8, SERVER_LIST_NO_SERVER), "--server"},
        {"no beta folder", [&] { rig_.write_server_list(good_list); }, "", DD_FAILED,
         make_status_code(8, LOAD_NO_VERSION), "beta"},
        // The next mirror serves the manifest when the first one fails.
        {"first mirror closes", [&] { rig_.set_fault(0, rig::mirror_fault::closed_connection); }, "", DD_DONE, 0, ""},
        {"first mirror 503", [&] { rig_.set_fault(0, rig::mirror_fault::unavailable); }, "", DD_DONE, 0, ""},
        {"every mirror closes",
         [&] {
             // With both mirrors closing, no mirror is left to fall back on, and the job fails
             // with curl's empty-reply code 52.
             rig_.set_fault(0, rig::mirror_fault::closed_connection);
             rig_.set_fault(1, rig::mirror_fault::closed_connection);
         },
         "", DD_FAILED, make_status_code(STATUS_CURL, 52), ""},
        {"version missing", [&] { rig_.write_server_list(list_head.substr(0, list_head.size() - 8) + "9.99r9\n" + mirror_line); },
         "", DD_FAILED, make_status_code(STATUS_HTTP, 404), "answered 404 Not Found for http://"},
        {"manifest with a large extra member",
         [&] {
             // Rewrites the zip with the current directory.txt text, followed by 16 MiB of zeros
             // under extra.bin.
             write_padded_manifest_zip(rig_.version_dir("10.00r1") + "directory.txt.zip",
                                       rig::read_file(rig_.version_dir("10.00r1") + "directory.txt"), "extra.bin", 16);
         },
         "", DD_DONE, 0, ""},
        {"manifest inflating past its limit",
         [&] { write_padded_manifest_zip(rig_.version_dir("10.00r1") + "directory.txt.zip", "", "", 257); }, "",
         DD_FAILED, make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE), "at most 256 MiB"},
        {"manifest too new",
         [&] { write_manifest_zip(rig_.version_dir("10.00r1") + "directory.txt.zip", "I\n1005\nINSTALLER\n"); }, "",
         DD_TOO_OLD, 0, ""},
        {"manifest empty", [&] { write_manifest_zip(rig_.version_dir("10.00r1") + "directory.txt.zip", ""); }, "",
         DD_FAILED, make_status_code(8, LOAD_UNREADABLE), ""},
        {"manifest climbs out",
         [&] {
             // A FILE line whose path climbs out of the install folder with "../../".
             write_manifest_zip(rig_.version_dir("10.00r1") + "directory.txt.zip",
                                "I\n1004\nINSTALLER\nFILE 0 0 0 0 0 0 1 1 0cc175b9c0f1b6a831c399e269772661 ../../evil\n");
         },
         "", DD_FAILED, make_status_code(8, LOAD_UNSAFE_PATH), "refused"},
    };
    // Copies of the published zip and its signature, written back after every case.
    const std::string zip_path = rig_.version_dir("10.00r1") + "directory.txt.zip";
    const std::string zip_backup = rig::read_file(zip_path);
    const std::string sig_backup = rig::read_file(zip_path + ".sig");
    for (const Case& c : cases) {
        c.setup();
        // A manifest rewritten here is unsigned (this build accepts that), so
        // its own limits are what the case meets, not its old signature.
        if (rig::read_file(zip_path) != zip_backup) unlink((zip_path + ".sig").c_str());
        parse_options(c.options);
        // Only this case asks for beta, and good_list has no BETA line.
        const bool beta = std::string(c.label) == "no beta folder";
        ins_source source;
        download_directory job(false, false, beta, temp_.path(), source, list_);
        run(job);
        EXPECT_EQ(job.state, c.state) << c.label << ": " << job.error_text;
        EXPECT_EQ(job.error, c.error) << c.label << ": " << get_error_message(job.error);
        EXPECT_NE(job.error_text.find(c.text), std::string::npos) << c.label << ": " << job.error_text;
        // The class 8 codes these cases use for list and manifest load errors must come with a
        // sentence in error_text.
        if (c.state == DD_FAILED && status_class_of(c.error) == 8) {
            EXPECT_FALSE(job.error_text.empty()) << c.label;
        }
        // The source is filled only when the job ends in DD_DONE.
        EXPECT_EQ(source.groups.empty(), c.state != DD_DONE) << c.label;
        // Only the list, the manifest and their signatures ever land in the
        // temporary folder.
        for (const std::string& entry : rig::list_tree(temp_.path()))
            EXPECT_TRUE(entry == "server_list_10.txt" || entry == "server_list_10.txt.sig" ||
                        entry == "directory.txt" || entry == "directory.txt.zip" || entry == "directory.txt.zip.sig")
                << c.label << ": " << entry;
        // Back to a healthy rig for the next case.
        rig_.set_lookup_fault(rig::mirror_fault::none);
        // Clears the faults on both mirrors, and the lines after this put back the folders, the
        // zip, its signature and the options, so each case starts from the state SetUp left.
        rig_.set_fault(0, rig::mirror_fault::none);
        rig_.set_fault(1, rig::mirror_fault::none);
        ASSERT_TRUE(rig_.set_folders("10.00r1"));
        ASSERT_TRUE(rig::write_file(zip_path, zip_backup));
        ASSERT_TRUE(rig::write_file(zip_path + ".sig", sig_backup));
        parse_options("");
    }
}

TEST(InstallerTooOld, NoticeTextsAndPages)
{
    // The engine names the page; the window words the alert.
    EXPECT_EQ(installer_too_old_page(false), installer_too_old_notice(false).page_url);
    // The full notice has a fixed opening sentence ending in '.', an empty first detail, and a
    // second detail that names the button shown in note; the demo notice changes both the opening
    // and the page.
    const ins_too_old_notice full = installer_too_old_notice(false);
    EXPECT_EQ(full.message.rfind("This installer is too old; a newer one is available for download from ", 0), 0u);
    EXPECT_EQ(full.message.back(), '.');
    EXPECT_EQ(full.detail1, "");
    EXPECT_EQ(full.detail2, "Click the button below to get the newest installer.");
    EXPECT_EQ(full.note, "[ Download Now ]");
    EXPECT_NE(full.page_url.find("/_lookup_10_/new_full_installer_330.html"), std::string::npos);
    const ins_too_old_notice demo = installer_too_old_notice(true);
    EXPECT_EQ(demo.message.rfind("This demo installer is too old;", 0), 0u);
    EXPECT_NE(demo.page_url.find("/_lookup_10_/new_demo_installer_330.html"), std::string::npos);
}

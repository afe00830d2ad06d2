// Every hostile manifest and server list in tests/fixtures/hostile/ is refused
// with its code and a message, and loading it writes nothing but the
// extracted manifest in the temporary folder.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <minizip/zip.h>

#include <gtest/gtest.h>

#include "installer/ins_server.h"
#include "installer/ins_source.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace {

// Subfolders manifest and server_list hold one file per case. The prefix of each name selects the
// code it must be refused with.
const std::string FIXTURES = std::string(SKYRELM_SOURCE_DIR) + "/tests/fixtures/hostile/";

// Lists names that do not start with a dot, sorted so cases run in a stable order. A folder that
// cannot be opened gives an empty list, which the count checks below then catch.
std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the code of the first prefix, in the map's sorted order, that starts the name. A name
// matching none fails the test and yields -1.
int expected_code(const std::string& name, const std::map<std::string, int>& by_prefix)
{
    for (const auto& [prefix, code] : by_prefix)
        if (name.rfind(prefix, 0) == 0) return code;
    ADD_FAILURE() << "fixture without a known prefix: " << name;
    return -1;
}

// Creates zip_path with one entry, name, holding bytes deflated at level 6. The archive is closed
// even if a write step failed, and true comes back only when every step and the close succeed.
bool zip_one(const std::string& zip_path, const std::string& name, const std::string& bytes)
{
    zipFile zip = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    zip_fileinfo info{};
    const bool ok = zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6) == ZIP_OK &&
                    zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK &&
                    zipCloseFileInZip(zip) == ZIP_OK;
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace

TEST(HostileFixtures, ManifestsAreRefusedAndNothingIsWritten)
{
    const std::map<std::string, int> codes = {
        {"unsafe-", LOAD_UNSAFE_PATH}, {"header-", LOAD_BAD_HEADER}, {"unreadable-", LOAD_UNREADABLE}};
    const std::vector<std::string> names = files_in(FIXTURES + "manifest");
    ASSERT_GE(names.size(), 15u);
    for (const std::string& name : names) {
        const int code = expected_code(name, codes);
        const std::string path = FIXTURES + "manifest/" + name;

        ins_source direct;
        std::string message;
        EXPECT_EQ(load_directory_manifest(path, direct, mirror_download, &message), code) << name;
        EXPECT_TRUE(direct.groups.empty()) << name;
        EXPECT_EQ(direct.manifest_version, 0) << name;
        // Only a bad header may be refused without a message.
        if (code != LOAD_BAD_HEADER) {
            EXPECT_FALSE(message.empty()) << name;
        }

        // The same manifest on a disc: only temp/directory.txt appears.
        rig::temp_dir sandbox("skyrelm-hostile");
        // The disc's version file names folder v, which holds the fixture zipped as
        // directory.txt.zip, so load_dvd_source extracts and parses the same bytes.
        ASSERT_TRUE(rig::write_file(sandbox / "disc/dvd_version.txt", "I\n1000\nDVD\nVERSION v\n"));
        // .keep creates the temp folder before the snapshot.
        ASSERT_TRUE(rig::write_file(sandbox / "temp/.keep", ""));
        ASSERT_EQ(mkdir((sandbox / "disc/v").c_str(), 0755), 0);
        ASSERT_TRUE(zip_one(sandbox / "disc/v/directory.txt.zip", "directory.txt", rig::read_file(path)));
        // After the load, exactly one new path, temp/directory.txt, may appear, whatever the
        // result.
        std::vector<std::string> before = rig::list_tree(sandbox.path());
        ins_source from_disc;
        {
            const rig::scoped_env roots("SKYRELM_OPTICAL_ROOTS", sandbox / "disc");
            EXPECT_EQ(load_dvd_source(from_disc, sandbox / "temp/"), code) << name;
        }
        EXPECT_TRUE(from_disc.groups.empty()) << name;
        before.push_back("temp/directory.txt");
        std::sort(before.begin(), before.end());
        EXPECT_EQ(rig::list_tree(sandbox.path()), before) << name;
    }
}

TEST(HostileFixtures, ServerListsAreRefused)
{
    const std::map<std::string, int> codes = {
        {"noserver-", SERVER_LIST_NO_SERVER}, {"header-", LOAD_BAD_HEADER}, {"unreadable-", LOAD_UNREADABLE},
        {"notalist-", SERVER_LIST_NOT_A_LIST}};
    const std::vector<std::string> names = files_in(FIXTURES + "server_list");
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names) {
        const int code = expected_code(name, codes);
        ins_server_list list;
        std::string message;
        EXPECT_EQ(load_server_list(FIXTURES + "server_list/" + name, list, {}, &message), code) << name;
        EXPECT_TRUE(list.servers.empty()) << name;
        if (code != LOAD_BAD_HEADER) {
            EXPECT_FALSE(message.empty()) << name;
        }
        // Shows what came instead of a list, so a login page is recognisable.
        if (code == SERVER_LIST_NOT_A_LIST) {
            EXPECT_NE(message.find("not a server list: it begins with"), std::string::npos) << message;
        }
    }
}

// Install registry and install-path validation against real folders.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "installer/ins_registry.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace {

// Points the app-data folder at a temporary one for the test.
struct registry_test : ::testing::Test {
    rig::temp_dir tmp{"skyrelm_reg"};
    const rig::scoped_env data_home{"XDG_DATA_HOME", tmp.path() + "appdata"};
    std::string file() { return tmp.path() + "appdata/skyrelm_install_10.txt"; }
};

}  // namespace

TEST_F(registry_test, RegisterOnceListOnlyExistingInFileOrder)
{
    const std::string a = tmp.path() + "A/", b = tmp.path() + "B/", gone = tmp.path() + "Gone/";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    EXPECT_EQ(registry_file_path(), file());
    std::vector<std::string> list{"stale"};
    list_installs(list);  // no file yet: empty list
    EXPECT_TRUE(list.empty());

    register_install(b);
    register_install(gone);
    register_install(a);
    register_install(b);
    EXPECT_EQ(rig::read_file(file()), b + "\n" + gone + "\n" + a + "\n");
    list_installs(list);
    EXPECT_EQ(list, (std::vector<std::string>{b, a}));
    EXPECT_NE(rig::read_file(file()).find(gone), std::string::npos);  // never pruned
}

TEST_F(registry_test, LinesFromOtherToolsWithCarriageReturns)
{
    const std::string a = tmp.path() + "A/";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_TRUE(rig::write_file(file(), a + "\r\n\r\n" + tmp.path() + "nothing/\r\n"));
    std::vector<std::string> list;
    list_installs(list);
    EXPECT_EQ(list, std::vector<std::string>{a});
    register_install(a);  // already there, CR or not
    EXPECT_EQ(rig::read_file(file()), a + "\r\n\r\n" + tmp.path() + "nothing/\r\n");
}

TEST_F(registry_test, ValidateInstallPath)
{
    ASSERT_EQ(mkdir((tmp.path() + "exists").c_str(), 0755), 0);
    struct row { std::string name, full; int want; };
    const row rows[] = {
        {"New:Copy", tmp.path() + "New:Copy/", INSTALL_PATH_BAD_NAME},
        {"a/b", tmp.path() + "a/b/", INSTALL_PATH_BAD_NAME},
        {"a\\b", tmp.path() + "a\\b/", INSTALL_PATH_BAD_NAME},
        {"exists", tmp.path() + "exists/", INSTALL_PATH_EXISTS},
        {"Fresh", tmp.path() + "Fresh/", INSTALL_PATH_OK},
        {"x", tmp.path() + "no/parent/x/", INSTALL_PATH_OTHER},
    };
    for (const row& r : rows) EXPECT_EQ(validate_install_path(r.name, r.full), r.want) << r.full;
    EXPECT_FALSE(rig::path_exists(tmp.path() + "Fresh"));  // validation leaves nothing behind
}

TEST_F(registry_test, ValidateOnReadOnlyAndForbiddenPlaces)
{
    const std::string ro = tmp.path() + "ro/";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a read-only file system here";
    EXPECT_EQ(validate_install_path("Skyrelm", ro + "Skyrelm/"), INSTALL_PATH_READ_ONLY);
    umount(ro.c_str());
    // sysfs refuses new folders to everyone, root included.
    if (rig::path_exists("/sys/kernel")) {
        EXPECT_EQ(validate_install_path("x", "/sys/x/"), INSTALL_PATH_DENIED);
    }
}

TEST_F(registry_test, MissingFoldersAboveTheRegistryAreCreatedPrivate)
{
    // A fresh account: no ~/.local at all, or an XDG_DATA_HOME not made yet.
    struct row { bool xdg; std::string top, folder; };
    const row rows[] = {
        {false, tmp.path() + "home/.local", tmp.path() + "home/.local/share/"},
        {true, tmp.path() + "data", tmp.path() + "data/deeper/appdata/"},
    };
    ASSERT_EQ(mkdir((tmp.path() + "home").c_str(), 0755), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.folder);
        const rig::scoped_env data("XDG_DATA_HOME", r.xdg ? r.folder.c_str() : nullptr);
        std::optional<rig::scoped_env> home;
        if (!r.xdg) home.emplace("HOME", tmp.path() + "home");
        const std::string install = tmp.path() + "Skyrelm/";
        register_install(install);
        EXPECT_EQ(rig::read_file(r.folder + "skyrelm_install_10.txt"), install + "\n");
        for (std::string d = r.folder; d.size() >= r.top.size(); d = d.substr(0, d.rfind('/', d.size() - 2) + 1)) {
            struct stat st {};
            ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
            EXPECT_EQ(st.st_mode & 077, 0u) << d << " is open to others";
        }
    }
    struct stat st {};
    ASSERT_EQ(stat((tmp.path() + "home").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "folders that were there keep their mode";
}

TEST_F(registry_test, LineAddedWholeAfterALastLineWithoutItsEnd)
{
    const std::string a = tmp.path() + "A/", b = tmp.path() + "B/";
    ASSERT_TRUE(rig::write_file(file(), a));  // another tool wrote no final line end
    register_install(b);
    EXPECT_EQ(rig::read_file(file()), a + "\n" + b + "\n");
}

TEST_F(registry_test, RegistryKeptElsewhereThroughALinkStaysThere)
{
    const std::string real = tmp.path() + "dotfiles/registry.txt", a = tmp.path() + "A/";
    ASSERT_TRUE(rig::write_file(real, ""));
    ASSERT_TRUE(rig::write_file(file(), ""));
    ASSERT_EQ(unlink(file().c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), file().c_str()), 0);
    register_install(a);
    struct stat st {};
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(rig::read_file(real), a + "\n");
}

TEST_F(registry_test, ProcessesRegisteringAtOnceAllLand)
{
    constexpr int kids = 6, each = 15;
    std::vector<pid_t> pids;
    for (int k = 0; k < kids; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < each; ++i)
                register_install(tmp.path() + "K" + std::to_string(k) + "-" + std::to_string(i) + "/");
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = rig::read_file(file());
    for (int k = 0; k < kids; ++k)
        for (int i = 0; i < each; ++i) {
            const std::string line = tmp.path() + "K" + std::to_string(k) + "-" + std::to_string(i) + "/\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kids * each);
}

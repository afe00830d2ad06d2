// Path strings: names and folders, the absolute test, UTF-8, system folders.
#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "files/FILE_ops.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

using rig::scoped_env;

TEST(Paths, FileNameAndFolder)
{
    struct { const char* path; const char* name; const char* folder; } cases[] = {
        {"abc", "abc", "abc"},
        {"/abc", "abc", "/"},
        {"a/b/", "b/", "a/"},
        {"a/b/c/", "c/", "a/b/"},
        {"C:\\", "C:\\", "C:\\"},
        {"C:\\x/y.txt", "y.txt", "C:\\x/"},
        {"dir\\file", "file", "dir\\"},
        {"abcd", "abcd", ""},
        {"/", "/", "/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_file_name(c.path), c.name);
        EXPECT_EQ(path_folder(c.path), c.folder);
    }
}

TEST(Paths, AbsoluteAndBaseFolder)
{
    struct { const char* path; bool absolute; } cases[] = {
        {"/usr/x", true}, {"\\x", true}, {"C:\\x", true}, {"C:/x", false},
        {"rel/x", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FILE_is_absolute(c.path), c.absolute) << c.path;

    std::string saved = FILE_base_folder;
    FILE_base_folder = "/opt/sky/";
    std::string rel = "Resources/x.txt", abs = "/etc/x";
    FILE_make_absolute(rel);
    FILE_make_absolute(abs);
    FILE_base_folder = saved;
    EXPECT_EQ(rel, "/opt/sky/Resources/x.txt");
    EXPECT_EQ(abs, "/etc/x");
}

TEST(Paths, Utf8TestAndPlatformPaths)
{
    struct { std::string bytes; int ok; } cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {"caf\xC3\xA9", 1},
        {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"\xC0\x80", 1},           // overlong forms pass
        {"\xED\xA0\x80", 1},       // surrogate values pass
        {"\x80", 0},               // stray continuation
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xE2\x82", 0},           // cut short
        {"\xC3\x28", 0},           // bad continuation
    };
    for (const auto& c : cases) EXPECT_EQ(FILE_is_utf8(c.bytes), c.ok) << testing::PrintToString(c.bytes);

    struct { std::string in; std::string out; } conv[] = {
        {"/home/u/Caf\xE9/", "/home/u/Caf\xC3\xA9/"},  // Latin-1 re-encoded
        {"/home/u/Caf\xC3\xA9/", "/home/u/Caf\xC3\xA9/"},
        {"/srv/a:b\\c/", "/srv/a:b\\c/"},            // ordinary name bytes here
    };
    for (const auto& c : conv) {
        std::string p = c.in;
        FILE_os_path_to_internal(p);
        EXPECT_EQ(p, c.out);
    }
}

TEST(Paths, SystemFolders)
{
    rig::temp_dir tmp("skyrelm_files");
    ASSERT_FALSE(tmp.path().empty());
    std::string home = tmp.path() + "home";
    mkdir(home.c_str(), 0777);
    scoped_env env_home("HOME", home.c_str());
    scoped_env env_cfg("XDG_CONFIG_HOME", nullptr);
    std::string got;

    // Desktop: no user-dirs file and no Desktop folder gives the home folder.
    os_folder(OS_DIR_DESKTOP, got);
    EXPECT_EQ(got, home + "/");
    mkdir((home + "/Desktop").c_str(), 0777);
    os_folder(OS_DIR_DEFAULT_APPS, got);
    EXPECT_EQ(got, home + "/Desktop/");
    mkdir((home + "/.config").c_str(), 0777);
    rig::write_file(tmp / "home/.config/user-dirs.dirs",
            "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    os_folder(OS_DIR_DESKTOP, got);
    EXPECT_EQ(got, home + "/Bureau/");
    {
        scoped_env cfg("XDG_CONFIG_HOME", (tmp.path() + "cfg").c_str());
        mkdir((tmp.path() + "cfg").c_str(), 0777);
        rig::write_file(tmp / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
        os_folder(OS_DIR_DESKTOP, got);
        EXPECT_EQ(got, "/srv/desk/");
    }

    struct { const char* tmpdir; const char* expected; } temps[] = {
        {nullptr, "/tmp/"}, {"/var/tmp/x", "/var/tmp/x/"}, {"/var/tmp/y/", "/var/tmp/y/"}, {"", "/tmp/"},
    };
    for (const auto& t : temps) {
        scoped_env e("TMPDIR", t.tmpdir);
        os_folder(OS_DIR_TEMP, got);
        EXPECT_EQ(got, t.expected);
    }
    struct { int kind; const char* variable; const char* value; std::string expected; } xdg[] = {
        {OS_DIR_PREFS, "XDG_DATA_HOME", "/data/home", "/data/home/"},
        {OS_DIR_PREFS, "XDG_DATA_HOME", nullptr, home + "/.local/share/"},
        {OS_DIR_PREFS, "XDG_DATA_HOME", "relative/data", home + "/.local/share/"},
        {OS_DIR_CACHE, "XDG_CACHE_HOME", "/cache/home", "/cache/home/"},
        {OS_DIR_CACHE, "XDG_CACHE_HOME", nullptr, home + "/.cache/"},
        {OS_DIR_CACHE, "XDG_CACHE_HOME", "", home + "/.cache/"},
    };
    for (const auto& x : xdg) {
        scoped_env e(x.variable, x.value);
        os_folder(x.kind, got);
        EXPECT_EQ(got, x.expected) << x.variable << "=" << (x.value ? x.value : "(unset)");
    }

    std::string exe, exe_dir;
    os_folder(OS_PATH_THIS_APP, exe);
    os_folder(OS_DIR_THIS_APP, exe_dir);
    EXPECT_EQ(path_file_name(exe), "skyrelm_tests");
    EXPECT_EQ(exe_dir + "skyrelm_tests", exe);
    os_folder(99, got);
    EXPECT_EQ(got, "/tmp/");
    // The shared fallback is nobody's own folder.
    EXPECT_EQ(os_user_folder(99), "");
    scoped_env cache("XDG_CACHE_HOME", "/cache/home");
    EXPECT_EQ(os_user_folder(OS_DIR_CACHE), "/cache/home/");
}

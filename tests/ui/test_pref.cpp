// Preference files: what a reader takes from hostile or odd files, the
// command-line overrides, the installer's save and load, and the analytics
// file of a new install.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "sockets/UTL_http.h"
#include "services/alert.h"
#include "services/hl_options.h"
#include "host/pref.h"
#include "ui_test_util.h"

namespace {

// g_boxes and g_box_text record the alerts raised during a test. SetUp installs count_box as the
// message box, so alerts are counted and their text kept instead of being shown.
int g_boxes = 0;
std::string g_box_text;
void count_box(const char*, const char* text)
{
    ++g_boxes;
    g_box_text = text;
}

class Prefs : public ::testing::Test {
protected:
    // installer_preferences and the HTTP proxy are process-wide, so SetUp starts each test from a
    // default-constructed installer_prefs and an empty proxy.
    void SetUp() override
    {
        g_boxes = 0;
        alert_set_message_box(count_box);
        UTL_http_set_proxy("");
        installer_preferences = installer_prefs();
    }
    // Passing nullptr to alert_set_message_box drops count_box again, and the options, proxy and
    // preferences go back to the state SetUp gives them.
    void TearDown() override
    {
        alert_set_message_box(nullptr);
        parse_options("");
        UTL_http_set_proxy("");
        installer_preferences = installer_prefs();
    }
    // Every call overwrites the same p.prf and returns only the values map the reader built from
    // it.
    std::map<std::string, std::string> read(const std::string& contents)
    {
        const std::string path = dir / "p.prf";
        EXPECT_TRUE(rig::write_file(path, contents));
        pref_file file;
        pref_open(file, path, PREF_READ);
        return file.values;
    }
    rig::temp_dir dir{"skyrelm_pref"};
};

TEST_F(Prefs, WhatAReaderTakes)
{
    using values = std::map<std::string, std::string>;
    // The rows show the rules a reader keeps. The file must start with an "I" or "A" line followed
    // by "10 version", otherwise nothing is taken. UNSAFE, AUTO_UPDATE and blank lines are
    // skipped. The key ends at the first blank, and the rest of the line is the value, inner
    // blanks included. CR before LF is dropped.
    struct row {
        const char* name;
        std::string contents;
        values expected;
    } rows[] = {
        {"plain", "I\n10 version\n_get_beta 1\n_proxy_host proxy.example:3128\n",
         {{"_get_beta", "1"}, {"_proxy_host", "proxy.example:3128"}}},
        {"A header, UNSAFE and AUTO_UPDATE skipped", "A\n10 version\nUNSAFE\n_x 1\nAUTO_UPDATE 1\n\n_y two\n",
         {{"_x", "1"}, {"_y", "two"}}},
        {"a value keeps its blanks", "I\n10 version\n_message_1 hello  big world\n", {{"_message_1", "hello  big world"}}},
        {"key without value", "I\n10 version\n_empty\n_next 2\n", {{"_empty", ""}, {"_next", "2"}}},
        {"CR LF lines", "I\r\n10 version\r\n_a 1\r\n_b 2\r\n", {{"_a", "1"}, {"_b", "2"}}},
        {"version 11 is ignored", "I\n11 version\n_get_beta 1\n", {}},
        {"no header", "_get_beta 1\n", {}},
        {"empty file", "", {}},
        {"binary garbage", std::string("\x00\xff\x01I\n10\n\x80\x81 \x82", 13), {}},
    };
    for (const auto& r : rows) EXPECT_EQ(read(r.contents), r.expected) << r.name;
    // None of these files, binary garbage included, may raise an alert. Only a repeated key does,
    // as the next test shows.
    EXPECT_EQ(g_boxes, 0);

    pref_file missing;
    // A file that does not exist yields no values and no alert.
    pref_open(missing, dir / "none.prf", PREF_READ);
    EXPECT_TRUE(missing.values.empty());
}

TEST_F(Prefs, KeyReadTwiceWarnsAndKeepsTheSecond)
{
    EXPECT_EQ(read("I\n10 version\n_get_beta 0\n_get_beta 1\n"), (std::map<std::string, std::string>{{"_get_beta", "1"}}));
    EXPECT_EQ(g_boxes, 1);
    // The alert text carries the key and the value being read a second time. The second value is
    // the one kept.
    EXPECT_NE(g_box_text.find("ERROR: A prefs tag is being read twice!\n_get_beta\n1"), std::string::npos) << g_box_text;
}

TEST_F(Prefs, SaveAndLoadWithOverridesAndProxy)
{
    const std::string path = dir / "Skyrelm Installer.prf";
    // The command line wins over the file, and the value saved is the one used.
    ASSERT_TRUE(rig::write_file(path, "I\n10 version\n_get_beta 0\n_message_2 kept text\n"));
    // The file says 0, but the --pref: override gives 1, and the override wins on load.
    parse_options("--pref:_get_beta=1");
    UTL_http_set_proxy("current:8080");
    load_installer_prefs(path);
    EXPECT_EQ(installer_preferences.get_beta, 1);
    EXPECT_EQ(installer_preferences.messages[1], "kept text");
    EXPECT_EQ(UTL_http_get_proxy(), "current:8080");  // no key: the current proxy stays

    // Options are cleared before saving, so the _get_beta 1 written below comes from
    // installer_preferences as loaded, not from the command line. The saved order is messages,
    // _get_beta, then _proxy_host.
    parse_options("");
    save_installer_prefs(path);
    EXPECT_EQ(rig::read_file(path),
              "I\n10 version\n_message_2 kept text\n_get_beta 1\n_proxy_host current:8080\n");

    // An empty proxy is not written; a scripted run writes nothing.
    UTL_http_set_proxy("");
    save_installer_prefs(path);
    EXPECT_EQ(rig::read_file(path), "I\n10 version\n_message_2 kept text\n_get_beta 1\n");
    // With a scripted-run option, save writes nothing. The file therefore keeps _get_beta 1 even
    // though the value in memory is now 0.
    parse_options("--qa_script=x");
    installer_preferences.get_beta = 0;
    save_installer_prefs(path);
    EXPECT_EQ(rig::read_file(path), "I\n10 version\n_message_2 kept text\n_get_beta 1\n");
}

TEST_F(Prefs, AValueCannotAddLinesOfItsOwn)
{
    const std::string path = dir / "p.prf";
    // messages[0] is saved under _message_1, just as _message_2 loaded into messages[1] above.
    installer_preferences.messages[0] = "hello\n_get_beta 1\r\n_proxy_host evil:1";
    save_installer_prefs(path);
    pref_file file;
    pref_open(file, path, PREF_READ);
    // LF and CR are removed from the value on save, so its text stays on one line and cannot add
    // _get_beta or _proxy_host keys. _get_beta 0 is the default value SetUp left in place.
    EXPECT_EQ(file.values, (std::map<std::string, std::string>{
                               {"_message_1", "hello_get_beta 1_proxy_host evil:1"}, {"_get_beta", "0"}}));
}

TEST_F(Prefs, AnalyticsFileOfANewInstall)
{
    const std::string install = dir / "inst/";
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    UTL_http_set_proxy("proxy:3128");
    // Only inst/ exists at this point, so write_analytics_prefs creates the Output/preferences
    // folders itself. Passing 1 is stored as _send_analytics 2, and passing 0 below is stored as
    // 1.
    ASSERT_TRUE(write_analytics_prefs(install, 1));
    EXPECT_EQ(rig::read_file(install + "Output/preferences/Skyrelm Analytics.prf"),
              "I\n10 version\n_send_analytics 2\n_proxy_host proxy:3128\n");
    // With the proxy empty, no _proxy_host line is written.
    UTL_http_set_proxy("");
    ASSERT_TRUE(write_analytics_prefs(install, 0));
    EXPECT_EQ(rig::read_file(install + "Output/preferences/Skyrelm Analytics.prf"),
              "I\n10 version\n_send_analytics 1\n");
}

}  // namespace

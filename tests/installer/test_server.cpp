// Server lists: format, command-line overrides and version folder choice.
#include <gtest/gtest.h>

#include "installer/ins_server.h"
#include "rig/nginx_rig.h"
#include "services/hl_options.h"
#include "services/translate.h"

namespace {

// The result code, the filled list and the message written by one call to load_server_list.
struct loaded {
    int result;
    ins_server_list list;
    std::string message;
};

// Writes the text to a fresh temporary folder as server_list_10.txt and loads it with the given
// overrides. The list starts with one "stale" server, so each test can see that a load replaces
// the servers instead of adding to them, and that a failed load leaves none.
loaded load_list(const std::string& text, const ins_server_overrides& overrides = {})
{
    rig::temp_dir dir("skyrelm-list");
    EXPECT_TRUE(rig::write_file(dir / "server_list_10.txt", text));
    loaded out;
    out.list.servers.push_back({"stale", "/", "stale"});
    out.result = load_server_list(dir / "server_list_10.txt", out.list, overrides, &out.message);
    return out;
}

// A header that loads: "I", list version 1000 (the word after the number is ignored) and
// "SERVERS". The header cases show that 1001 is refused as a bad header and that "SERVER" is
// refused as not a list.
const std::string HEAD = "I\n1000 version\nSERVERS\n";
// Each server takes three lines: "SERVER host", then the path, then the display name.
const std::string TWO_SERVERS = "SERVER one.example\n/pub/\nMirror One\nSERVER two.example:8080\n/x/y/\nMirror Two\n";

}  // namespace

TEST(ServerList, EveryKeyword)
{
    // The text opens with a UTF-8 byte order mark, ends some lines with CRLF, and puts spaces,
    // tabs and blank lines around the server lines. The expectations show all of these are
    // tolerated, that lines with unknown keywords such as BETAS are skipped, and that the three
    // lines after ENDOFLIST are never read.
    const loaded l = load_list(
        "\xEF\xBB\xBF" + HEAD +
        "BETA 10.50b1\r\nFINAL 10.40r1\r\nDEMO  demo 10\r\n"
        "BETA_INSTALLER_WIN b.exe some text\nFINAL_INSTALLER_WIN f.exe\nBETA_VERSION 1050 x\n"
        "FINAL_VERSION 1040\nDEMO_VERSION -3\nBETAS ignored\nunknown line\n" +
        "  SERVER  one.example\n\n  /pub/\n\n\tMirror One  \n"
        "SERVER two.example:8080\n/x/y\nMirror Two\nFINAL 10.41r1\nENDOFLIST\nSERVER three.example\n/z/\nThree\n");
    ASSERT_EQ(l.result, LOAD_OK) << l.message;
    const ins_server_list& s = l.list;
    EXPECT_EQ(s.list_version, 1000);
    EXPECT_EQ(s.beta_folder, "10.50b1");
    EXPECT_EQ(s.final_folder, "10.41r1");  // a later FINAL line replaces the first
    // The value is the rest of the line after the keyword and its blanks, so the space inside
    // "demo 10" stays.
    EXPECT_EQ(s.demo_folder, "demo 10");
    // An installer line splits into its first word and the rest of the line; with nothing after
    // the word, the text is empty.
    EXPECT_EQ(s.beta_installer_word, "b.exe");
    EXPECT_EQ(s.beta_installer_text, "some text");
    EXPECT_EQ(s.final_installer_word, "f.exe");
    EXPECT_EQ(s.final_installer_text, "");
    EXPECT_EQ(s.beta_number, 1050);
    EXPECT_EQ(s.final_number, 1040);
    EXPECT_EQ(s.demo_number, -3);
    ASSERT_EQ(s.servers.size(), 2u);  // ENDOFLIST stops reading
    EXPECT_EQ(s.servers[0].host, "one.example");
    EXPECT_EQ(s.servers[0].path, "/pub/");
    // Leading blanks of the name line are stripped, trailing ones are kept.
    EXPECT_EQ(s.servers[0].name, "Mirror One  ");
    EXPECT_EQ(s.servers[1].host, "two.example:8080");
    EXPECT_EQ(s.servers[1].path, "/x/y/");  // closing '/' added
    EXPECT_EQ(server_base_url(s.servers[1]), "http://two.example:8080/x/y/");
}

TEST(ServerList, HeaderAndUnusableLists)
{
    // Each case gives the text, the expected code and a piece the message must hold; an empty
    // piece means the message is not searched. A blank after the host, a path without a leading
    // '/', and a list ending right after "SERVER" each leave no usable server.
    struct Case { std::string text; int result; const char* message; } cases[] = {
        {HEAD + TWO_SERVERS, LOAD_OK, ""},
        {"I\n1001\nSERVERS\n" + TWO_SERVERS, LOAD_BAD_HEADER, ""},
        // Not a newer list but no list at all: said so, not "installer too old".
        {"I\n1000\nSERVER\n" + TWO_SERVERS, SERVER_LIST_NOT_A_LIST, "not a server list: it begins with \"I\""},
        {"<html>404</html>\n", SERVER_LIST_NOT_A_LIST, "not a server list: it begins with \"<html>404</html>\""},
        {"", LOAD_UNREADABLE, "cannot be read"},
        {HEAD + "FINAL x\n", SERVER_LIST_NO_SERVER, "names no download server"},
        {HEAD + "ENDOFLIST\n" + TWO_SERVERS, SERVER_LIST_NO_SERVER, "names no download server"},
        // "SERVER" alone on its line: the host is empty, the path is the host line
        {HEAD + "SERVER\none.example\n/pub/\nOne\n", SERVER_LIST_NO_SERVER, "names no download server"},
        {HEAD + "SERVER one.example\npub/\nOne\n", SERVER_LIST_NO_SERVER, "names no download server"},
        {HEAD + "SERVER", SERVER_LIST_NO_SERVER, "names no download server"},
        {HEAD + "SERVER one.example \n/pub/\nOne\n", SERVER_LIST_NO_SERVER, "names no download server"},
    };
    for (const Case& c : cases) {
        const loaded l = load_list(c.text);
        EXPECT_EQ(l.result, c.result) << c.text;
        // The version is 0 whenever the header itself was not taken, and 1000 once it was, even if
        // no server survived afterwards.
        EXPECT_EQ(l.list.list_version,
                  c.result == LOAD_BAD_HEADER || c.result == LOAD_UNREADABLE || c.result == SERVER_LIST_NOT_A_LIST ? 0
                                                                                                                  : 1000)
            << c.text;
        if (c.result != LOAD_OK) {
            // The seeded "stale" server must be gone after every failure.
            EXPECT_TRUE(l.list.servers.empty()) << c.text;
        }
        if (*c.message) {
            EXPECT_NE(l.message.find(c.message), std::string::npos) << l.message;
        }
        if (c.result == SERVER_LIST_NO_SERVER || c.result == LOAD_UNREADABLE) {
            EXPECT_FALSE(l.message.empty());
        }
    }
}

// The fields of ins_server_overrides are, in order, install_name, server, add_servers and
// server_clone. The cases show that install_name replaces all three version folders and that
// server replaces the listed servers with one. Added servers follow the listed ones, and
// server_clone appends that many copies of the first server after any added ones, as in H, A, H,
// H. A value without a host before a '/' fails the whole load.
TEST(ServerList, CommandLineOverrides)
{
    const std::string text = HEAD + "FINAL f\nBETA b\nDEMO d\n" + TWO_SERVERS;
    struct Case {
        ins_server_overrides overrides;
        int result;
        std::vector<std::string> hosts;
        std::string folders;  // final/beta/demo
    } cases[] = {
        {{}, LOAD_OK, {"one.example", "two.example:8080"}, "f/b/d"},
        {{"v2", {}, {}, 0}, LOAD_OK, {"one.example", "two.example:8080"}, "v2/v2/v2"},
        {{"", "H/pub/", {}, 0}, LOAD_OK, {"H"}, "f/b/d"},
        {{"", {}, {"extra:81/e/"}, 0}, LOAD_OK, {"one.example", "two.example:8080", "extra:81"}, "f/b/d"},
        {{"", {}, {}, 3}, LOAD_OK, {"one.example", "two.example:8080", "one.example", "one.example", "one.example"}, "f/b/d"},
        {{"", "H/p/", {"A/a/"}, 2}, LOAD_OK, {"H", "A", "H", "H"}, "f/b/d"},
        {{"", "nohost", {}, 0}, SERVER_LIST_NO_SERVER, {}, ""},
        {{"", {}, {"plain"}, 0}, SERVER_LIST_NO_SERVER, {}, ""},
        {{"", "/only/path/", {}, 0}, SERVER_LIST_NO_SERVER, {}, ""},
    };
    for (const Case& c : cases) {
        const loaded l = load_list(text, c.overrides);
        ASSERT_EQ(l.result, c.result) << c.overrides.server.value_or("(none)");
        std::vector<std::string> hosts;
        for (const ins_server& s : l.list.servers) hosts.push_back(s.host);
        EXPECT_EQ(hosts, c.hosts);
        if (c.result != LOAD_OK) {
            EXPECT_FALSE(l.message.empty());
            continue;
        }
        EXPECT_EQ(l.list.final_folder + "/" + l.list.beta_folder + "/" + l.list.demo_folder, c.folders);
    }
    // A --server value "H/pub/" becomes host "H" and path "/pub/", and the whole value is kept as
    // the name.
    const loaded one = load_list(text, {"", "H/pub/", {}, 0});
    ASSERT_EQ(one.list.servers.size(), 1u);
    EXPECT_EQ(one.list.servers[0].path, "/pub/");
    EXPECT_EQ(one.list.servers[0].name, "H/pub/");
    // The manifest URL is the base URL with the version folder and the file name appended.
    EXPECT_EQ(server_base_url(one.list.servers[0]) + "10.40r1/directory.txt.zip", "http://H/pub/10.40r1/directory.txt.zip");
}

TEST(ServerList, OverridesFromTheCommandLine)
{
    // parse_options sets process-wide options that server_overrides_from_options reads. The empty
    // call right after clears them, so later loads and later tests see no overrides, while o keeps
    // what it read.
    parse_options("--install_name=n --server=h/p/ --add_server=a/b/ --server_clone=2");
    const ins_server_overrides o = server_overrides_from_options();
    parse_options("");
    EXPECT_EQ(o.install_name, "n");
    EXPECT_EQ(o.server.value_or(""), "h/p/");
    EXPECT_EQ(o.add_servers, std::vector<std::string>{"a/b/"});
    EXPECT_EQ(o.server_clone, 2);
    // A --server or --add_server flag without a value makes the load fail for want of a server,
    // though the list itself names two.
    parse_options("--server");
    EXPECT_EQ(load_list(HEAD + TWO_SERVERS, server_overrides_from_options()).result, SERVER_LIST_NO_SERVER);
    parse_options("--add_server");
    EXPECT_EQ(load_list(HEAD + TWO_SERVERS, server_overrides_from_options()).result, SERVER_LIST_NO_SERVER);
    parse_options("");
    EXPECT_EQ(load_list(HEAD + TWO_SERVERS, server_overrides_from_options()).result, LOAD_OK);
}

// Loading b.txt into the list that holds a.txt must clear everything a.txt set and b.txt does not:
// the beta and demo folders, the beta number and the two servers.
TEST(ServerList, ReloadForgetsTheEarlierList)
{
    rig::temp_dir dir("skyrelm-list");
    ASSERT_TRUE(rig::write_file(dir / "a.txt", HEAD + "FINAL f1\nBETA b1\nDEMO d1\nBETA_VERSION 7\n" + TWO_SERVERS));
    ASSERT_TRUE(rig::write_file(dir / "b.txt", HEAD + "FINAL f2\nSERVER h\n/p/\nH\n"));
    ins_server_list list;
    ASSERT_EQ(load_server_list(dir / "a.txt", list, {}), LOAD_OK);
    ASSERT_EQ(load_server_list(dir / "b.txt", list, {}), LOAD_OK);
    EXPECT_EQ(list.final_folder, "f2");
    EXPECT_EQ(list.beta_folder, "");
    EXPECT_EQ(list.demo_folder, "");
    EXPECT_EQ(list.beta_number, 0);
    // With the beta folder emptied, asking for beta yields an empty folder rather than falling
    // back to final.
    EXPECT_EQ(choose_version_folder(list, false, true), "");
    ASSERT_EQ(list.servers.size(), 1u);
}

TEST(ServerList, VersionFolderChoice)
{
    ins_server_list list;
    // The comma operator makes three assignments in one statement.
    list.final_folder = "F", list.beta_folder = "B", list.demo_folder = "D";
    // The cases show that beta outranks demo, that demo outranks final, and that final is used
    // only when neither is asked for.
    struct Case { bool demo, beta; const char* folder; } cases[] = {
        {false, false, "F"}, {false, true, "B"}, {true, false, "D"}, {true, true, "B"},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_version_folder(list, c.demo, c.beta), c.folder);
}

// The release builder's other two commands, run as the publisher runs them:
// `lookup` writes the lookup server's two server lists (read back here with
// the installer's own loader), `check` loads a manifest and prints its counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/ins_server.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"

namespace {

struct server {
    std::string host, path, name;
    bool operator==(const server& o) const { return host == o.host && path == o.path && name == o.name; }
};

std::ostream& operator<<(std::ostream& out, const server& s) { return out << s.host << " " << s.path << " " << s.name; }

// The list the installer reads from that file, or a failure naming why not.
::testing::AssertionResult read_list(const std::string& file, ins_server_list* list, std::vector<server>* servers)
{
    std::string message;
    const int loaded = load_server_list(file, *list, ins_server_overrides(), &message);
    if (loaded != 0) return ::testing::AssertionFailure() << file << ": " << loaded << " " << message;
    servers->clear();
    for (const ins_server& s : list->servers) servers->push_back({s.host, s.path, s.name});
    return ::testing::AssertionSuccess();
}

}  // namespace

// The mirrors keep the order they were given in, with their display names
// (a server without one is named by its host and path, and a path gets its
// closing '/'); the folders go in as given; the CDN list holds the --cdn
// servers, else the first mirror alone.
TEST(release_lookup, ServerListsAsTheInstallerReadsThem)
{
    rig::temp_dir tmp("skyrelm-lookup");
    const std::vector<std::string> mirrors = {"--server", "a.example:8080/sky/=Mirror One", "--server",
                                              "b.example/path", "--server", "c.example/x/y/=Third, in Zürich"};
    const std::vector<server> mirror_list = {{"a.example:8080", "/sky/", "Mirror One"},
                                             {"b.example", "/path/", "b.example/path/"},
                                             {"c.example", "/x/y/", "Third, in Zürich"}};
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string final_folder, beta_folder, demo_folder;
        std::vector<server> cdn;
    } rows[] = {
        {"three mirrors, every folder", {"--final", "10.00r2", "--beta", "10.00b3", "--demo", "10.00d1"},
         "10.00r2", "10.00b3", "10.00d1", {mirror_list.front()}},
        {"the final folder only", {"--final", "10.00r1"}, "10.00r1", "", "", {mirror_list.front()}},
        {"two CDN servers",
         {"--final", "10.00r1", "--cdn", "cdn1.example/c/=CDN One", "--cdn", "cdn2.example:81/d"},
         "10.00r1", "", "", {{"cdn1.example", "/c/", "CDN One"}, {"cdn2.example:81", "/d/", "cdn2.example:81/d/"}}},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = tmp.path() + "lookup" + std::to_string(n++) + "/";
        std::vector<std::string> args = {"lookup", "--out", out};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.insert(args.end(), mirrors.begin(), mirrors.end());
        std::string output;
        ASSERT_EQ(rig::run_release_tool(args, &output), 0) << output;
        EXPECT_EQ(rig::list_tree(out),
                  (std::vector<std::string>{"_lookup_10_/", "_lookup_10_/server_list_10.txt",
                                            "_lookup_10_/server_list_cdn.txt"}));

        ins_server_list list, cdn;
        std::vector<server> servers, cdn_servers;
        ASSERT_TRUE(read_list(out + "_lookup_10_/server_list_10.txt", &list, &servers));
        ASSERT_TRUE(read_list(out + "_lookup_10_/server_list_cdn.txt", &cdn, &cdn_servers));
        EXPECT_EQ(servers, mirror_list);
        EXPECT_EQ(cdn_servers, r.cdn);
        for (const ins_server_list* l : {&list, &cdn}) {
            EXPECT_EQ(l->final_folder, r.final_folder);
            EXPECT_EQ(l->beta_folder, r.beta_folder);
            EXPECT_EQ(l->demo_folder, r.demo_folder);
        }
    }
}

// A list that could not be used is not written: each bad command line is
// refused with its reason and leaves the output folder untouched.
TEST(release_lookup, RefusedCommandLinesWriteNothing)
{
    rig::temp_dir tmp("skyrelm-lookup");
    const std::string out = tmp.path() + "lookup/";
    struct row {
        std::vector<std::string> args;
        int code;
        std::string says;
    } rows[] = {
        {{"--out", out, "--final", "10.00r1"}, 1, "at least one --server"},
        {{"--out", out, "--server", "no-slash.example"}, 2, "a server is HOST[:PORT]/PATH[=NAME], not no-slash.example"},
        {{"--out", out, "--server", "/no/host"}, 2, "not /no/host"},
        {{"--out", out, "--server", "a.example/p/", "--final", "bad/name"}, 1, "the version name \"bad/name\""},
        {{"--out", out, "--server", "a.example/p/", "--demo", " 10.00d1"}, 1, "blanks at its ends"},
        {{"--server", "a.example/p/"}, 2, "lookup needs --out"},
        {{"--out", out, "--server"}, 2, "missing value after --server"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"lookup"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.says);
        rig::run_options options;
        options.split_stderr = true;
        args.insert(args.begin(), rig::release_tool());
        const rig::run_result result = rig::run(args, options);
        EXPECT_EQ(result.code, r.code) << result.err;
        EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
        EXPECT_FALSE(rig::path_exists(out));
    }
}

// `check` loads a manifest as the installer does and prints its counts: the
// groups (paths), entries (with every older signature and GONE entry a
// later release keeps), tiles and GONE paths, the sizes of the current
// files, and how long the loads took. A file that is no manifest is refused.
TEST(release_check, CountsOfAManifestAndItsLoads)
{
    rig::temp_dir tmp("skyrelm-check");
    const std::string tile = "common/Global Scenery/Pack/Earth nav data/+40-120/+42-118.dsf";
    const std::vector<rig::product_file> r1 = {{"common/Resources/a.txt", "a 1\n"},
                                               {"common/Resources/b.bin", rig::incompressible_bytes(2 << 20, 1)},
                                               {tile, "tile\n"},
                                               {"Linux/Skyrelm", "program\n"}};
    // Release 2 changes a.txt and drops b.bin.
    const std::vector<rig::product_file> r2 = {{"common/Resources/a.txt", "a 2\n"}, r1[2], r1[3]};
    ASSERT_TRUE(rig::write_product(tmp.path() + "p1/", r1));
    ASSERT_TRUE(rig::write_product(tmp.path() + "p2/", r2));
    std::string output;
    for (const std::vector<std::string>& build :
         {std::vector<std::string>{"build", "--product", tmp.path() + "p1", "--version", "v1", "--out", tmp.path() + "out"},
          {"build", "--product", tmp.path() + "p2", "--version", "v2", "--out", tmp.path() + "out", "--previous",
           tmp.path() + "out/v1/directory.txt"},
          {"build", "--product", tmp.path() + "p1", "--version", "d1", "--out", tmp.path() + "dvd", "--discs", "1"}})
        ASSERT_EQ(rig::run_release_tool(build, &output), 0) << output;
    ASSERT_TRUE(rig::write_file(tmp.path() + "junk.txt", "<html>not a manifest</html>\n"));

    struct row {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> says;
    } rows[] = {
        // Four paths, one entry each; b.bin's 2 MiB is nearly all of the bytes.
        {{tmp.path() + "out/v1/directory.txt", "--repeat", "3"},
         0,
         {"format 1004, 4 groups, 4 entries, 1 tiles, 0 gone\n", "download 2.0 MiB, installed 2.0 MiB\n",
          "over 3 loads\n"}},
        // a.txt keeps its old signature, b.bin its old one beside GONE.
        {{tmp.path() + "out/v2/directory.txt"},
         0,
         {"format 1004, 4 groups, 6 entries, 1 tiles, 1 gone\n", "download 0.0 MiB, installed 0.0 MiB\n",
          "over 1 loads\n"}},
        {{tmp.path() + "dvd/disc1/d1/directory.txt", "--dvd"},
         0,
         {"format 1004, 4 groups, 4 entries, 1 tiles, 0 gone\n", "download 2.0 MiB, installed 2.0 MiB\n"}},
        {{tmp.path() + "junk.txt"}, 1, {"junk.txt does not load (code "}},
        {{tmp.path() + "missing.txt"}, 1, {"missing.txt does not load"}},
        {{tmp.path() + "out/v1/directory.txt", "--repeat", "0"}, 2, {"--repeat takes 1..100000"}},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {rig::release_tool(), "check"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.args.front());
        const rig::run_result result = rig::run(args);
        EXPECT_EQ(result.code, r.code) << result.out;
        for (const std::string& part : r.says) EXPECT_NE(result.out.find(part), std::string::npos) << part << result.out;
    }
}

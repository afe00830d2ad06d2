// The release builder: what it writes loads back with the same files,
// signatures, sizes, packaging and cells; history and GONE entries across
// versions; DVD sets; same input, same bytes; refusals.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "files/FILE_compress.h"
#include "installer/ins_md5.h"
#include "installer/ins_source.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "tools/skyrelm-release/release_builder.h"

namespace {

// Produces size bytes from a linear congruential step on seed, keeping each new state's bits from
// 16 upward. The same seed always gives the same bytes, so product contents and their signatures
// repeat between runs, and different seeds keep files distinct.
std::string random_bytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // seed is the by-value parameter, updated in place each time. Unsigned arithmetic wraps modulo
    // 2^32, so the multiply never overflows in the undefined sense. The cast to char keeps only
    // the low eight bits of the shifted state.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
}

// Product tree for rig::write_product: the first path segment is common or a platform folder, and
// packaging.txt holds the publisher rules. The entries cover an empty file, doubled blanks, a
// non-ASCII name, nested plugin folders, a .dsf named like a tile and one that is not, and data
// that mixes a compressible run with random bytes.
const std::vector<rig::product_file> PRODUCT_V1 = {
    {"common/readme.txt", "hello, world\n"},
    {"common/empty.txt", ""},
    {"common/Resources/name with  blanks.txt", "blanks\n"},
    {"common/Resources/plugins/a.so", "plugin a"},
    {"common/Resources/plugins/b.so", random_bytes(70000, 1)},
    {"common/Resources/plugins/deeper/c.so", "deeper c"},
    {"common/Global Scenery/Earth nav data/+40-120/+42-118.dsf", random_bytes(300000, 2)},
    {"common/Global Scenery/Earth nav data/+40-120/+95+010.dsf", "not a tile"},
    {"common/Global Scenery/Earth nav data/+40-120/apt.dat", std::string(50000, 'a')},
    {"common/Resources/packed/terrain.dat", std::string(40000, 't') + random_bytes(20000, 3)},
    {"common/Resources/packed/Flughäfen leer.dat", ""},
    {"Linux/Skyrelm", "linux program"},
    {"Windows/Skyrelm.exe", "windows program"},
    {"Macintosh/Skyrelm.app/Contents/Info.plist", "mac"},
    {"packaging.txt",
     "# publisher rules\nzip_folder Resources/plugins/\nplain Global Scenery/\nzip *.dsf\n7z Resources/packed/\n"},
};

// What the manifest must list for one product file, keyed in EXPECTED_V1 by its path without the
// top folder. payload is the published name relative to the version folder. tile_lon is compared
// to both west and east cells, and tile_lat to both south and north cells.
struct expected_file {
    int platform;
    int packaging;
    const char* payload;
    int tile_lon, tile_lat;  // -1: no tile
};

// How PRODUCT_V1's rules resolve. Files in Resources/plugins share one zip per folder, so
// deeper/c.so gets deeper.zip of its own. apt.dat under Global Scenery stays plain, while both
// .dsf files are zipped singly, so for them the zip *.dsf rule wins over plain Global Scenery/.
// Resources/packed files become one 7z each, and everything unmatched is zipped per file. Common
// files are all platform 0, and only +42-118.dsf is expected to be a tile.
const std::map<std::string, expected_file> EXPECTED_V1 = {
    {"readme.txt", {0, PACK_ZIP_FILE, "readme.txt.zip", -1, -1}},
    {"empty.txt", {0, PACK_ZIP_FILE, "empty.txt.zip", -1, -1}},
    {"Resources/name with  blanks.txt", {0, PACK_ZIP_FILE, "Resources/name with  blanks.txt.zip", -1, -1}},
    {"Resources/plugins/a.so", {0, PACK_ZIP_FOLDER, "Resources/plugins.zip", -1, -1}},
    {"Resources/plugins/b.so", {0, PACK_ZIP_FOLDER, "Resources/plugins.zip", -1, -1}},
    {"Resources/plugins/deeper/c.so", {0, PACK_ZIP_FOLDER, "Resources/plugins/deeper.zip", -1, -1}},
    {"Global Scenery/Earth nav data/+40-120/+42-118.dsf",
     {0, PACK_ZIP_FILE, "Global Scenery/Earth nav data/+40-120/+42-118.dsf.zip", 6, 13}},
    {"Global Scenery/Earth nav data/+40-120/+95+010.dsf",
     {0, PACK_ZIP_FILE, "Global Scenery/Earth nav data/+40-120/+95+010.dsf.zip", -1, -1}},
    {"Global Scenery/Earth nav data/+40-120/apt.dat",
     {0, PACK_PLAIN, "Global Scenery/Earth nav data/+40-120/apt.dat", -1, -1}},
    {"Resources/packed/terrain.dat", {0, PACK_7ZIP_FILE, "Resources/packed/terrain.dat.7z", -1, -1}},
    {"Resources/packed/Flughäfen leer.dat", {0, PACK_7ZIP_FILE, "Resources/packed/Flughäfen leer.dat.7z", -1, -1}},
    {"Skyrelm", {3, PACK_ZIP_FILE, "Skyrelm.zip", -1, -1}},
    {"Skyrelm.exe", {2, PACK_ZIP_FILE, "Skyrelm.exe.zip", -1, -1}},
    {"Skyrelm.app/Contents/Info.plist", {1, PACK_ZIP_FILE, "Skyrelm.app/Contents/Info.plist.zip", -1, -1}},
};

// Finds a product file by its manifest path by dropping everything up to the first '/', so
// "Linux/Skyrelm" matches "Skyrelm". packaging.txt has no '/', so find gives npos, npos + 1 wraps
// to 0 and the whole name compares; that is why it is excluded by name. With no match it records a
// non-fatal failure and returns empty bytes, so the caller's checks still run.
std::string product_bytes(const std::vector<rig::product_file>& product, const std::string& path)
{
    for (const rig::product_file& f : product)
        if (f.path.substr(f.path.find('/') + 1) == path && f.path != "packaging.txt") return f.bytes;
    ADD_FAILURE() << "no product file " << path;
    return {};
}

// Size in bytes from stat. A missing path yields 0 rather than an error, so a comparison against
// it simply fails as a mismatch.
uint64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs the tool's build command with product, version and out, with extra arguments appended after
// them. When output is given, the tool's text goes there and the caller judges the result.
// Otherwise a nonzero exit is reported as a test failure carrying that text. Returns the tool's
// exit code either way.
int build(const std::string& product, const std::string& version, const std::string& out,
          std::vector<std::string> extra = {}, std::string* output = nullptr)
{
    std::vector<std::string> args = {"build", "--product", product, "--version", version, "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string text;
    const int rc = rig::run_release_tool(args, &text);
    if (output) *output = text;
    else if (rc != 0) ADD_FAILURE() << text;
    return rc;
}

// The bytes a payload gives back for one file, unpacked as the installer would.
std::string unpack_member(const std::string& payload, int packaging, const std::string& name)
{
    // A plain payload is the published file itself, so its bytes are read directly.
    if (packaging == PACK_PLAIN) return rig::read_file(payload);
    if (packaging == PACK_7ZIP_FILE) {
        // The file alone, under its own name.
        std::vector<std::pair<std::string, std::string>> entries;
        // The archive must give exactly one entry under the file's own name. Otherwise empty bytes
        // come back, so the caller's byte comparison fails too.
        EXPECT_TRUE(rig::read_7z(payload, &entries)) << payload;
        EXPECT_EQ(entries.size(), 1u) << payload;
        if (entries.size() != 1) return {};
        EXPECT_EQ(entries[0].first, name);
        return entries[0].second;
    }
    // Both zip packagings are extracted whole into a temporary folder. The member is then read by
    // its bare name, which for a folder zip picks one file out of several.
    rig::temp_dir out("skyrelm-unpack");
    EXPECT_EQ(zip_to_file(payload, out.path()), 0) << payload;
    return rig::read_file(out / name);
}

}  // namespace

// Builds 10.00r1 from PRODUCT_V1 with no --previous and reads the version folder back through the
// installer's own manifest loader. Every listed file must match EXPECTED_V1 and the product's
// bytes.
TEST(ReleaseBuilder, RoundTripsThroughTheManifestReader)
{
    rig::temp_dir dir("skyrelm-release");
    ASSERT_TRUE(rig::write_product(dir / "p1/", PRODUCT_V1));
    ASSERT_EQ(build(dir / "p1", "10.00r1", dir / "out"), 0);
    const std::string version_dir = dir / "out/10.00r1/";

    ins_source source;
    std::string message;
    ASSERT_EQ(load_directory_manifest(version_dir + "directory.txt", source, mirror_download, &message), LOAD_OK)
        << message;
    EXPECT_EQ(source.manifest_version, 1004);
    ASSERT_EQ(source.groups.size(), EXPECTED_V1.size());
    std::map<std::string, int> seen;
    // Without an earlier release, each group must hold a single entry.
    for (size_t g = 0; g < source.groups.size(); ++g) {
        const ins_file_group& group = source.groups[g];
        ASSERT_EQ(group.entries.size(), 1u);
        const ins_file_entry& e = group.current();
        // Records each path's group index; it is used after the loop to check the listing order.
        seen[e.path] = static_cast<int>(g);
        auto want = EXPECTED_V1.find(e.path);
        ASSERT_NE(want, EXPECTED_V1.end()) << e.path;
        const std::string bytes = product_bytes(PRODUCT_V1, e.path);
        EXPECT_EQ(e.signature, ins_md5_hex(bytes.data(), bytes.size())) << e.path;
        // install_kb is the unpacked size in units of 1024 bytes, compared as a float. For
        // example, b.so's 70000 bytes give 68.359375.
        EXPECT_FLOAT_EQ(e.install_kb, static_cast<float>(bytes.size() / 1024.0)) << e.path;
        EXPECT_EQ(e.platform, want->second.platform) << e.path;
        EXPECT_EQ(e.packaging, want->second.packaging) << e.path;
        EXPECT_EQ(payload_name(source, static_cast<int>(g)), want->second.payload) << e.path;
        EXPECT_EQ(e.is_tile, want->second.tile_lon >= 0 ? 1 : 0) << e.path;
        if (e.is_tile) {
            EXPECT_EQ(e.west_cell, want->second.tile_lon);
            EXPECT_EQ(e.east_cell, want->second.tile_lon);
            EXPECT_EQ(e.south_cell, want->second.tile_lat);
            EXPECT_EQ(e.north_cell, want->second.tile_lat);
        }
        // content_bits depends only on whether is_global_scenery_path accepts the path; the value
        // is taken as the test lists it.
        EXPECT_EQ(e.content_bits, is_global_scenery_path(e.path) ? 0x30 : 0) << e.path;
        const std::string payload = version_dir + payload_name(source, static_cast<int>(g));
        // Payloads hold members under their last path segment, so only that segment is looked up
        // after unpacking.
        const std::string name = e.path.substr(e.path.rfind('/') + 1);
        EXPECT_EQ(unpack_member(payload, e.packaging, name), bytes) << e.path;
        // A single-file payload is charged at its own file size. A folder zip is checked only to
        // be positive and, in bytes, below the zip's size, so no entry is charged the whole
        // archive.
        if (e.packaging != PACK_ZIP_FOLDER) {
            EXPECT_FLOAT_EQ(e.download_kb, static_cast<float>(file_size(payload) / 1024.0)) << e.path;
        } else {
            EXPECT_GT(e.download_kb, 0.0f);
            EXPECT_LT(e.download_kb * 1024, file_size(payload)) << e.path;
        }
    }
    // A folder's files come together, before its subfolders.
    EXPECT_EQ(seen["Resources/plugins/b.so"], seen["Resources/plugins/a.so"] + 1);
    // The deeper folder's file follows straight after its parent folder's files.
    EXPECT_EQ(seen["Resources/plugins/deeper/c.so"], seen["Resources/plugins/b.so"] + 1);

    // The zipped manifest holds the same text.
    rig::temp_dir unzipped("skyrelm-unpack");
    // The zip must unpack to a file named directory.txt, byte for byte the plain manifest.
    ASSERT_EQ(zip_to_file(version_dir + "directory.txt.zip", unzipped.path()), 0);
    EXPECT_EQ(rig::read_file(unzipped / "directory.txt"), rig::read_file(version_dir + "directory.txt"));

    // build_tile_availability fills TILE_CELL_COUNT cells from the loaded source. The cell picked
    // with the table's numbers as 6 * 18 + 13 must be marked 1.
    int32_t grid[TILE_CELL_COUNT];
    build_tile_availability(source, grid);
    EXPECT_EQ(grid[6 * 18 + 13], 1);
}

// Builds the same product with one job and with four. Both trees must list alike and hold
// identical bytes, so the output depends neither on scheduling nor on the order in which jobs
// finish.
TEST(ReleaseBuilder, SameInputSameBytes)
{
    rig::temp_dir dir("skyrelm-release");
    ASSERT_TRUE(rig::write_product(dir / "p/", PRODUCT_V1));
    ASSERT_EQ(build(dir / "p", "v", dir / "a", {"--jobs", "1"}), 0);
    ASSERT_EQ(build(dir / "p", "v", dir / "b", {"--jobs", "4"}), 0);
    const std::vector<std::string> a = rig::list_tree(dir / "a"), b = rig::list_tree(dir / "b");
    ASSERT_EQ(a, b);
    // Requiring more than ten entries keeps an empty or near-empty tree from passing trivially.
    ASSERT_GT(a.size(), 10u);
    for (const std::string& entry : a) {
        // list_tree marks folders with a trailing '/'. Only files are read and compared.
        if (entry.back() == '/') continue;
        EXPECT_EQ(rig::read_file(dir / "a/" + entry), rig::read_file(dir / "b/" + entry)) << entry;
    }
}

// Four versions go into one out folder, each given the previous version's directory.txt through
// --previous, so every manifest carries the files' history.
TEST(ReleaseBuilder, OlderSignaturesAndGoneEntries)
{
    rig::temp_dir dir("skyrelm-release");
    // Writes a product tree under name and returns its folder, ready for --product.
    auto product = [&](const std::string& name, std::vector<rig::product_file> files) {
        EXPECT_TRUE(rig::write_product(dir / (name + "/"), files));
        return dir / name;
    };
    // v1: keep, change, drop. v2: change again, add. v3: drop the changed one.
    build(product("p1", {{"common/keep.txt", "k"}, {"common/change.txt", "c1"}, {"common/drop.txt", "d"}}), "v1",
          dir / "out");
    build(product("p2", {{"common/keep.txt", "k"}, {"common/change.txt", "c2"}, {"common/new.txt", "n"}}), "v2",
          dir / "out", {"--previous", dir / "out/v1/directory.txt"});
    build(product("p3", {{"common/keep.txt", "k"}, {"common/new.txt", "n"}, {"common/change.txt", "c1"}}), "v3",
          dir / "out", {"--previous", dir / "out/v2/directory.txt"});
    build(product("p4", {{"common/keep.txt", "k"}}), "v4", dir / "out", {"--previous", dir / "out/v3/directory.txt"});

    // Signatures are compared as the hex MD5 strings the manifest lists.
    auto md5 = [](const std::string& s) { return ins_md5_hex(s.data(), s.size()); };
    // signatures are the group's entries in order, the last being current; "GONE" marks a file no
    // longer published. A change appends the new signature, and a return to older content moves
    // that signature to the end. A gone file stays listed in every later manifest.
    struct Expect { const char* version; const char* path; std::vector<std::string> signatures; } cases[] = {
        {"v2", "change.txt", {md5("c1"), md5("c2")}},
        {"v2", "drop.txt", {md5("d"), "GONE"}},
        {"v2", "keep.txt", {md5("k")}},
        {"v2", "new.txt", {md5("n")}},
        // back to an older version: it becomes current, listed once
        {"v3", "change.txt", {md5("c2"), md5("c1")}},
        {"v3", "drop.txt", {md5("d"), "GONE"}},  // stays listed so old installs clean up
        {"v4", "change.txt", {md5("c2"), md5("c1"), "GONE"}},
        {"v4", "new.txt", {md5("n"), "GONE"}},
        {"v4", "keep.txt", {md5("k")}},
    };
    // One parsed manifest per version; operator[] makes each entry for the loader to fill.
    std::map<std::string, ins_source> loaded;
    for (const char* v : {"v2", "v3", "v4"})
        ASSERT_EQ(load_directory_manifest(dir / ("out/" + std::string(v) + "/directory.txt"), loaded[v], mirror_download),
                  LOAD_OK);
    for (const Expect& c : cases) {
        const ins_source& source = loaded[c.version];
        const ins_file_group* found = nullptr;
        // Finds the group whose current entry carries the path. Each path is expected in one group
        // only.
        for (const ins_file_group& g : source.groups)
            if (g.current().path == c.path) found = &g;
        ASSERT_NE(found, nullptr) << c.version << " " << c.path;
        std::vector<std::string> signatures;
        for (const ins_file_entry& e : found->entries) signatures.push_back(e.signature);
        EXPECT_EQ(signatures, c.signatures) << c.version << " " << c.path;
        // For a gone file, the current entry is no tile, and no payload zip exists in that
        // version's folder.
        if (c.signatures.back() == "GONE") {
            EXPECT_EQ(found->current().is_tile, 0);
            EXPECT_FALSE(rig::path_exists(dir / ("out/" + std::string(c.version) + "/" + c.path + ".zip")));
        }
    }
    // v4 holds keep.txt plus change.txt, new.txt and drop.txt, the last three ending in GONE;
    // drop.txt is carried over from v2.
    EXPECT_EQ(loaded["v4"].groups.size(), 4u);
}

// Twelve 20000-byte files, all packed plain, are split over three discs with --discs 3 and
// --product-key 1. Every disc carries the same dvd_version.txt and manifest, and each payload lies
// on exactly one disc.
TEST(ReleaseBuilder, DvdSetOfThreeDiscs)
{
    rig::temp_dir dir("skyrelm-release");
    std::vector<rig::product_file> product;
    for (int i = 0; i < 12; ++i)
        product.push_back({"common/data/f" + std::to_string(10 + i) + ".bin", random_bytes(20000, 100 + i)});
    // Packed plain, each payload is the file itself, so the MD5 of the file on disc equals the
    // entry's signature.
    product.push_back({"packaging.txt", "plain data/\n"});
    ASSERT_TRUE(rig::write_product(dir / "p/", product));
    ASSERT_EQ(build(dir / "p", "10.00r1", dir / "dvd", {"--discs", "3", "--product-key", "1"}), 0);

    std::string manifest;
    // manifest holds the previous disc's text, and from disc 2 on each disc is compared to it.
    for (int d = 1; d <= 3; ++d) {
        const std::string disc = dir / ("dvd/disc" + std::to_string(d) + "/");
        EXPECT_EQ(rig::read_file(disc + "dvd_version.txt"), "I\n1000 version\nDVD\nVERSION 10.00r1\n");
        const std::string text = rig::read_file(disc + "10.00r1/directory.txt");
        if (d > 1) {
            EXPECT_EQ(text, manifest);  // every disc carries the whole manifest
        }
        manifest = text;
    }
    ins_source source;
    // Loaded in dvd_set mode. product_kind must equal the --product-key passed to the build.
    ASSERT_EQ(load_directory_manifest(dir / "dvd/disc1/10.00r1/directory.txt", source, dvd_set), LOAD_OK);
    EXPECT_EQ(source.product_kind, 1);
    ASSERT_EQ(source.groups.size(), 12u);
    int last_disk = 0;
    int per_disk[3] = {0, 0, 0};
    for (size_t g = 0; g < source.groups.size(); ++g) {
        const ins_file_entry& e = source.groups[g].current();
        // Disk numbers may only stay or rise from group to group. They are zero-based, while the
        // disc folders count from 1, hence e.disk + 1 below.
        ASSERT_GE(e.disk, last_disk) << "discs are asked for in order";
        ASSERT_LT(e.disk, 3);
        last_disk = e.disk;
        ++per_disk[e.disk];
        const std::string on_disc = dir / ("dvd/disc" + std::to_string(e.disk + 1) + "/10.00r1/") +
                                    payload_name(source, static_cast<int>(g));
        EXPECT_EQ(ins_md5_hex(rig::read_file(on_disc).data(), file_size(on_disc)), e.signature) << on_disc;
        for (int other = 0; other < 3; ++other) {
            if (other == e.disk) continue;
            EXPECT_FALSE(rig::path_exists(dir / ("dvd/disc" + std::to_string(other + 1) + "/10.00r1/") +
                                          payload_name(source, static_cast<int>(g))));
        }
    }
    // Twelve equal files split evenly, four to each disc.
    EXPECT_EQ(per_disk[0], 4);
    EXPECT_EQ(per_disk[1], 4);
    EXPECT_EQ(per_disk[2], 4);
}

// Each case must exit with 1, print its message and leave out empty, with no version folder and no
// staging folder. The later steps cover a link in the product, an existing version with and
// without --replace, a version name that climbs out with "..", and --discs 0.
TEST(ReleaseBuilder, RefusesWhatTheInstallerCouldNotReadBack)
{
    struct Case { std::vector<rig::product_file> files; const char* message; } cases[] = {
        {{{"common/a.txt", "1"}, {"Linux/a.txt", "2"}}, "is in both common/ and Linux/"},
        {{{"common/a\\b.txt", "1"}}, "holds a backslash"},
        {{{"common/ lead.txt", "1"}}, "begins with a blank"},
        {{{"common/x/ lead.txt", "1"}}, "begins with a blank"},
        {{{"common/a\nb.txt", "1"}}, "holds a line break"},
        {{{"common/a.txt", "1"}, {"extra/b.txt", "2"}}, "unexpected \"extra\""},
        {{{"common/a.txt", "1"}, {"packaging.txt", "sevenzip *\n"}}, "unknown packaging \"sevenzip\""},
        {{{"common/a.txt", "1"}, {"packaging.txt", "zip_folder *\n"}}, "top folder"},
        {{{"common/a", "1"}, {"common/a.zip", "2"}, {"packaging.txt", "plain a.zip\n"}}, "already the payload"},
        {{{"common/directory.txt", "1"}, {"packaging.txt", "plain directory.txt\n"}}, "already the payload"},
        {{{"common/a", "1"}, {"common/a.7z", "2"}, {"packaging.txt", "7z a\nplain a.7z\n"}}, "already the payload"},
        {{{"packaging.txt", "zip *\n"}}, "holds no files"},
    };
    for (const Case& c : cases) {
        // A fresh temporary folder per case, so one case's leftovers cannot affect the next.
        rig::temp_dir dir("skyrelm-release");
        ASSERT_TRUE(rig::write_product(dir / "p/", c.files));
        std::string output;
        EXPECT_EQ(build(dir / "p", "v", dir / "out", {}, &output), 1) << c.message;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_FALSE(rig::path_exists(dir / "out/v")) << c.message;
        EXPECT_EQ(rig::list_tree(dir / "out"), std::vector<std::string>{}) << "no staging left behind";
    }
    rig::temp_dir dir("skyrelm-release");
    ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/a.txt", "1"}}));
    // Any symbolic link in the product makes the build refuse; only the link's presence matters
    // here.
    ASSERT_EQ(symlink("/etc/passwd", (dir / "p/common/link").c_str()), 0);
    std::string output;
    EXPECT_EQ(build(dir / "p", "v", dir / "out", {}, &output), 1);
    EXPECT_NE(output.find("links are not published"), std::string::npos) << output;
    ASSERT_EQ(unlink((dir / "p/common/link").c_str()), 0);
    // With the link removed the build succeeds. A second build of the same version is then refused
    // until --replace is given.
    ASSERT_EQ(build(dir / "p", "v", dir / "out"), 0);
    EXPECT_EQ(build(dir / "p", "v", dir / "out", {}, &output), 1);
    EXPECT_NE(output.find("already exists"), std::string::npos) << output;
    EXPECT_EQ(build(dir / "p", "v", dir / "out", {"--replace"}), 0);
    EXPECT_EQ(build(dir / "p", "../v", dir / "out", {}, &output), 1);
    // --discs 0 gives exit code 2, apart from the refusals above, which give 1.
    EXPECT_EQ(build(dir / "p", "v", dir / "out", {"--discs", "0"}, &output), 2);
}

// An earlier manifest whose FILE line has one size field too long for any integer and one negative
// size. The new manifest must write both as 0 and keep the old signature as the first entry.
TEST(ReleaseBuilder, UnreadableOldSizesAreWrittenAsZero)
{
    rig::temp_dir dir("skyrelm-release");
    // The signature must pass through unchanged; its value plays no other part.
    const std::string old_sig = "0cc175b9c0f1b6a831c399e269772661";
    ASSERT_TRUE(rig::write_file(dir / "old/directory.txt", "I\n1004\nINSTALLER\nFILE 64 0 0 0 0 0 " + std::string(400, '9') +
                                                              " -5 " + old_sig + " a.txt\n"));
    ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/a.txt", "new"}}));
    ASSERT_EQ(build(dir / "p", "v2", dir / "out", {"--previous", dir / "old/directory.txt"}), 0);
    const std::string text = rig::read_file(dir / "out/v2/directory.txt");
    EXPECT_NE(text.find("FILE 64 0 0 0 0 0 0 0 " + old_sig + " a.txt\n"), std::string::npos) << text;
    ins_source source;
    ASSERT_EQ(load_directory_manifest(dir / "out/v2/directory.txt", source, mirror_download), LOAD_OK);
    ASSERT_EQ(source.groups.size(), 1u);
    // Two entries: the old one first, then the current one for the new bytes.
    ASSERT_EQ(source.groups[0].entries.size(), 2u);
    EXPECT_EQ(source.groups[0].entries[0].signature, old_sig);
}

// OUT/.staging-NAME is the builder's scratch folder. Whatever else someone
// planted under that name is refused and left as it is: never followed,
// emptied or written through.
TEST(ReleaseBuilder, RefusesAStagingNameItDidNotMake)
{
    // plant makes something at the staging path and returns 0 on success, the way symlink does.
    struct Case {
        const char* what;
        int (*plant)(const std::string& target, const std::string& staging);
        const char* message;
    } cases[] = {
        {"link to a folder", [](const std::string& t, const std::string& s) { return symlink(t.c_str(), s.c_str()); },
         "is a symbolic link"},
        {"link to a file",
         [](const std::string& t, const std::string& s) { return symlink((t + "keep.txt").c_str(), s.c_str()); },
         "is a symbolic link"},
        {"dangling link", [](const std::string& t, const std::string& s) { return symlink((t + "none").c_str(), s.c_str()); },
         "is a symbolic link"},
        {"plain file", [](const std::string&, const std::string& s) { return rig::write_file(s, "mine") ? 0 : -1; },
         "is not a folder"},
    };
    for (const Case& c : cases) {
        // Each planted case runs without the --discs option ("0" means it is left out) and with
        // two discs.
        for (const char* discs : {"0", "2"}) {
            SCOPED_TRACE(std::string(c.what) + ", discs " + discs);
            rig::temp_dir dir("skyrelm-release");
            ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/a.txt", "1"}}));
            ASSERT_TRUE(rig::write_file(dir / "victim/keep.txt", "precious"));
            ASSERT_TRUE(rig::write_file(dir / "out/other.txt", "other"));
            // The staging name comes from the version name, here v.
            const std::string staging = dir / "out/.staging-v";
            ASSERT_EQ(c.plant(dir / "victim/", staging), 0);
            std::vector<std::string> extra;
            if (std::string(discs) != "0") extra = {"--discs", discs};
            std::string output;
            EXPECT_EQ(build(dir / "p", "v", dir / "out", extra, &output), 1);
            EXPECT_NE(output.find(".staging-v\" " + std::string(c.message)), std::string::npos) << output;
            // The link's target folder and the file in it must come through untouched.
            EXPECT_EQ(rig::list_tree(dir / "victim"), std::vector<std::string>{"keep.txt"});
            EXPECT_EQ(rig::read_file(dir / "victim/keep.txt"), "precious");
            // out must hold exactly what it held before: the planted entry and other.txt.
            EXPECT_EQ(rig::list_tree(dir / "out"), (std::vector<std::string>{".staging-v", "other.txt"}));
        }
    }
    // A real folder under that name is a leftover of an interrupted build:
    // cleared, and the build goes on.
    rig::temp_dir dir("skyrelm-release");
    ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/a.txt", "1"}}));
    // The leftover staging folder already holds a version folder with a stale payload.
    ASSERT_TRUE(rig::write_file(dir / "out/.staging-v/v/stale.txt.zip", "stale"));
    ASSERT_TRUE(rig::write_file(dir / "victim/keep.txt", "precious"));
    // A link inside the leftover points at the victim folder. Clearing must remove the link and
    // not what it points to, so keep.txt survives.
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out/.staging-v/v/inner").c_str()), 0);
    ASSERT_EQ(build(dir / "p", "v", dir / "out"), 0);
    // Only the new version remains; the stale payload and the staging folder are gone.
    EXPECT_EQ(rig::list_tree(dir / "out"),
              (std::vector<std::string>{"v/", "v/a.txt.zip", "v/directory.txt", "v/directory.txt.zip"}));
    EXPECT_EQ(rig::read_file(dir / "victim/keep.txt"), "precious");
}

// Names from outside (paths, options, release names) reach the terminal with
// control characters spelled out, so a hostile name cannot drive the terminal
// or hide part of a message.
TEST(ReleaseBuilder, PrintsOutsideTextWithControlCharactersEscaped)
{
    rig::temp_dir dir("skyrelm-release");
    // One product path with a line feed and an escape sequence that would clear the screen, shown
    // by the tool when it refuses the name.
    ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/a\nb\x1b[2J.txt", "1"}}));
    ASSERT_TRUE(rig::write_file(dir / "lookup/.keep", ""));
    // Each case gives the tool arguments and the escaped form that must appear: a control byte
    // turns into \x and two lowercase hex digits, and other text stays as it is.
    struct Case { std::vector<std::string> args; std::string shown; } cases[] = {
        {{"build", "--product", dir / "p", "--version", "v", "--out", dir / "out"}, "a\\x0ab\\x1b[2J.txt"},
        {{"build", "--product", dir / "gone\x1b]0;title\x07", "--version", "v", "--out", dir / "out"},
         "gone\\x1b]0;title\\x07"},
        {{"build", "--bogus\x7f\x01"}, "--bogus\\x7f\\x01"},
        {{"lookup", "--out", dir / "lookup", "--server", "no-slash\x1b"}, "no-slash\\x1b"},
        {{"check", dir / "missing\r.txt"}, "missing\\x0d.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string output;
        EXPECT_NE(rig::run_release_tool(c.args, &output), 0);
        EXPECT_NE(output.find(c.shown), std::string::npos) << output;
        // Counts bytes below 0x20 and DEL. The line feed is exempt because the tool's own output
        // is split into lines.
        const auto raw = std::count_if(output.begin(), output.end(), [](char ch) {
            return ch != '\n' && (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
        });
        EXPECT_EQ(raw, 0) << "raw control characters in: " << output;
    }
}

// A control character in a name ends up in a download URL that the installer
// refuses; such names are refused where they are published, naming the file.
// '#', '?' and '%' are the downloader's to encode and stay allowed.
TEST(ReleaseBuilder, RefusesControlCharactersInNames)
{
    struct Case { std::string file, version, message; } cases[] = {
        {"common/tab\there.txt", "v", "the product path \"tab\\x09here.txt\" holds a control character"},
        {"common/esc\x1b[1m.txt", "v", "the product path \"esc\\x1b[1m.txt\" holds a control character"},
        {"Linux/bin\x01/prog", "v", "the product path \"bin\\x01/prog\" holds a control character"},
        {"common/del\x7f", "v", "the product path \"del\\x7f\" holds a control character"},
        {"common/\x1f", "v", "the product path \"\\x1f\" holds a control character"},
        {"common/a.txt", "10\t00", "the version name \"10\\x0900\""},
        {"common/a.txt", "v\x1b", "the version name \"v\\x1b\""},
    };
    // Each bad name or version must exit with 1 and print the escaped message, and no version
    // folder may be created.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        rig::temp_dir dir("skyrelm-release");
        ASSERT_TRUE(rig::write_product(dir / "p/", {{c.file, "1"}}));
        std::string output;
        EXPECT_EQ(build(dir / "p", c.version, dir / "out", {}, &output), 1);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_FALSE(rig::path_exists(dir / ("out/" + c.version)));
    }
    rig::temp_dir dir("skyrelm-release");
    // A product path and a version name that hold '%', '#' and '?' must build, and the name must
    // load back unchanged.
    ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/100% #1?.txt", "kept"}}));
    ASSERT_EQ(build(dir / "p", "v#1", dir / "out"), 0);
    ins_source source;
    ASSERT_EQ(load_directory_manifest(dir / "out/v#1/directory.txt", source, mirror_download), LOAD_OK);
    ASSERT_EQ(source.groups.size(), 1u);
    EXPECT_EQ(source.groups[0].current().path, "100% #1?.txt");
}

// The output folder and the product folder must not overlap: output inside the
// product would be published by the next build, and a product inside what the
// build replaces would be deleted by it.
TEST(ReleaseBuilder, RefusesOverlappingProductAndOutputFolders)
{
    // Paths are relative to the temporary folder. "link" points at p/Linux, so link/out lies in
    // the product only once links are resolved. The last two cases put the product inside the
    // version folder --replace would clear, and inside the staging folder.
    struct Case { const char* product; const char* out; std::vector<std::string> extra; const char* message; } cases[] = {
        {"p", "p/common/out", {}, "lies inside the product folder"},
        {"p", "p/common/out/", {}, "lies inside the product folder"},
        {"p", "p", {}, "lies inside the product folder"},
        {"p", "link/out", {}, "lies inside the product folder"},  // link -> p/Linux
        {"out/v/p", "out", {"--replace"}, "lies inside"},
        {"out/.staging-v/p", "out", {}, "lies inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " -> " + c.out);
        rig::temp_dir dir("skyrelm-release");
        ASSERT_TRUE(rig::write_product(dir / c.product + "/", {{"common/a.txt", "1"}, {"Linux/b.txt", "2"}}));
        // The link is made in every case. Where no p folder is written, it dangles.
        ASSERT_EQ(symlink((dir / "p/Linux").c_str(), (dir / "link").c_str()), 0);
        // A snapshot of the whole temporary tree, compared after the build to show nothing was
        // made or removed.
        const std::vector<std::string> before = rig::list_tree(dir.path());
        std::string output;
        EXPECT_EQ(build(dir / c.product, "v", dir / c.out, c.extra, &output), 1);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(rig::list_tree(dir.path()), before) << "nothing made, nothing removed";
    }
}

// A failed build takes back the folders it made for --out, and only those.
TEST(ReleaseBuilder, FailedBuildLeavesNoFolderBehind)
{
    // An empty file list writes no product folder at all, so the build finds no product.
    struct Case { std::vector<rig::product_file> files; const char* message; } cases[] = {
        {{}, "does not exist"},
        {{{"common/a.txt", "1"}, {"Linux/a.txt", "2"}}, "is in both"},
        {{{"common/a.txt", "1"}, {"packaging.txt", "zip_folder *\n"}}, "top folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        rig::temp_dir dir("skyrelm-release");
        if (!c.files.empty()) {
            ASSERT_TRUE(rig::write_product(dir / "p/", c.files));
        }
        ASSERT_EQ(mkdir((dir / "kept").c_str(), 0755), 0);
        const std::vector<std::string> before = rig::list_tree(dir.path());
        std::string output;
        // Out is tried as a chain of new folders, as an existing folder and as a new folder inside
        // one. Each time the tree must match the snapshot: folders the build made are removed, and
        // kept stays.
        for (const char* out : {"new/deeper/out/", "kept", "kept/new"}) {
            EXPECT_EQ(build(dir / "p", "v", dir / out, {}, &output), 1) << out;
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
            EXPECT_EQ(rig::list_tree(dir.path()), before) << out;
        }
        EXPECT_TRUE(rig::path_exists(dir / "kept"));
    }
}

namespace {

// Runs `change` with the path of every product file the builder is about to
// read, for as long as it lives.
class change_before_read {
public:
    // Stores the callback in the static s_change and installs a lambda that captures nothing and
    // reaches it through that member. Because the state is static, only one instance should live
    // at a time: a second would replace the callback, and either destructor clears the hook for
    // both.
    explicit change_before_read(std::function<void(const std::string&)> change)
    {
        s_change = std::move(change);
        release_before_read = [](const std::string& path) { s_change(path); };
    }
    ~change_before_read()
    {
        // The hook is cleared before the callback, so the builder can no longer reach an emptied
        // s_change.
        release_before_read = nullptr;
        s_change = nullptr;
    }

private:
    // Shared by all instances; it lives outside any one object so the capture-free hook can reach
    // it.
    static std::function<void(const std::string&)> s_change;
};
std::function<void(const std::string&)> change_before_read::s_change;

}  // namespace

// A product file that another program rewrites or replaces while the builder
// reads it: the release never lists one size and signature while its payload
// holds other bytes; the build fails, naming the file, and publishes nothing.
TEST(ReleaseBuilder, ProductFileChangingDuringTheBuild)
{
    enum how { in_place, by_rename };
    struct Case { const char* packing; how change; } cases[] = {
        {"zip", in_place}, {"plain", in_place}, {"zip_folder", in_place},
        {"zip", by_rename}, {"plain", by_rename}, {"zip_folder", by_rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.packing) + (c.change == in_place ? ", in place" : ", by rename"));
        rig::temp_dir dir("skyrelm-release");
        // Target and a sibling share folder d, so the packaging rule under test covers the file
        // that changes.
        ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/d/target.bin", std::string(1000, 'o')},
                                                    {"common/d/other.txt", "other"},
                                                    {"packaging.txt", std::string(c.packing) + " d/\n"}}));
        const std::string target = dir / "p/common/d/target.bin";
        // Every version has a length of its own, so a size from one version
        // and bytes from another cannot agree.
        int changes = 0;
        change_before_read hook([&](const std::string& path) {
            // ASSERT_* failures inside the lambda return from the lambda only, not from the test.
            if (path != target) return;
            ++changes;
            const std::string bytes(1000 * (changes + 1), static_cast<char>('a' + changes));
            if (c.change == in_place) {
                // Truncating and rewriting in place keeps the same file under the name. The rename
                // branch puts a new file under it instead, so a handle opened before the rename
                // still reads the old bytes.
                FILE* file = std::fopen(target.c_str(), "r+b");  // the same file, truncated and rewritten
                ASSERT_NE(file, nullptr);
                ASSERT_EQ(ftruncate(fileno(file), 0), 0);
                ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
                ASSERT_EQ(std::fclose(file), 0);
            } else {
                ASSERT_TRUE(rig::write_file(target + ".new", bytes));
                ASSERT_EQ(std::rename((target + ".new").c_str(), target.c_str()), 0);
            }
        });
        // release_build is called directly with release_options, so the hook installed above
        // applies to this build.
        release_options options;
        options.product_dir = dir / "p";
        options.version = "v";
        options.out_dir = dir / "out";
        options.jobs = 1;
        std::string error;
        EXPECT_EQ(release_build(options, &error), 1);
        EXPECT_GT(changes, 0) << "the file was never changed";
        // The error names the target by its full path in quotes.
        EXPECT_NE(error.find("\"" + target + "\" changed while it was read"), std::string::npos) << error;
        // Nothing is published, and no staging folder is left in out.
        EXPECT_EQ(rig::list_tree(dir / "out"), std::vector<std::string>{});
    }
}

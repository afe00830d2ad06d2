// The directory manifest (formats 1000 and 1004), the DVD version file and the
// DVD drive search, on real files.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "installer/ins_md5.h"
#include "installer/ins_source.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "services/translate.h"

namespace {

const char* const MD5_A = "0cc175b9c0f1b6a831c399e269772661";
const char* const MD5_B = "92eb5ffee6ae2fec3ad71c777531578f";

struct loaded {
    int result;
    ins_source source;
    std::string message;
};

// Writes text to directory.txt in a fresh temporary folder and loads it as the given kind.
// product_kind is preset to 9 first, so a test can tell whether a PRODUCT_KEY line changed it; a
// load that never sets it keeps the 9.
loaded load_text(const std::string& text, int kind = mirror_download)
{
    rig::temp_dir dir("skyrelm-manifest");
    const std::string path = dir / "directory.txt";
    EXPECT_TRUE(rig::write_file(path, text));
    loaded out;
    out.source.product_kind = 9;  // untouched unless PRODUCT_KEY says otherwise
    out.result = load_directory_manifest(path, out.source, kind, &out.message);
    return out;
}

const std::string HEAD_1004 = "I\n1004 version\nINSTALLER\n";
const std::string HEAD_1000 = "A\n1000\nINSTALLER\n";

}  // namespace

TEST(Manifest, Header)
{
    const std::string file_line = std::string("FILE 0 0 0 0 0 0 1 1 ") + MD5_A + " a.txt\n";
    // Each case gives the expected result, manifest_version and group count. CR LF ends, a UTF-8
    // byte-order mark and trailing words after the number or keyword are accepted. A keyword glued
    // to the next line, format 1003, another first letter, or a longer or different keyword is a
    // bad header, and it leaves manifest_version at 0 with no groups.
    struct Case { std::string text; int result; int version; size_t groups; } cases[] = {
        {"I\n1004\nINSTALLER\n" + file_line, LOAD_OK, 1004, 1},
        {"A\r\n1000 anything\r\nINSTALLER rest\r\n" + file_line, LOAD_OK, 1000, 1},
        {"\xEF\xBB\xBFI\n1004\nINSTALLER\n" + file_line, LOAD_OK, 1004, 1},
        {"I\n1004\nINSTALLER", LOAD_OK, 1004, 0},  // keyword ends the file
        {"I\n1004\nINSTALLER" + file_line, LOAD_BAD_HEADER, 0, 0},
        {"I\n1003\nINSTALLER\n" + file_line, LOAD_BAD_HEADER, 0, 0},
        {"X\n1004\nINSTALLER\n" + file_line, LOAD_BAD_HEADER, 0, 0},
        {"I\n1004\nINSTALLERS\n" + file_line, LOAD_BAD_HEADER, 0, 0},
        {"I\n1004\nSERVERS\n" + file_line, LOAD_BAD_HEADER, 0, 0},
        {"", LOAD_UNREADABLE, 0, 0},
    };
    for (const Case& c : cases) {
        const loaded l = load_text(c.text);
        EXPECT_EQ(l.result, c.result) << c.text;
        EXPECT_EQ(l.source.manifest_version, c.version) << c.text;
        EXPECT_EQ(l.source.groups.size(), c.groups) << c.text;
        // The kind passed in is recorded whatever the result, even for an empty file.
        EXPECT_EQ(l.source.source_kind, mirror_download);
    }
    ins_source source;
    // A file that cannot be opened gives the same code as an empty one.
    EXPECT_EQ(load_directory_manifest("/nonexistent/directory.txt", source, mirror_download), LOAD_UNREADABLE);
}

TEST(Manifest, Format1004Fields)
{
    // A 1004 FILE line reads flags, aux, four cells, download size, install size and signature,
    // then takes the rest of the line as the name. The second FILE line stops after six numbers,
    // so it names no file and the whole load is refused as unsafe.
    const loaded l = load_text(HEAD_1004 + "DIR Custom Scenery/My Place/\n" +
                               "FILE 201 17 6 13 7 14 12.5 100.25 " + MD5_A + " tile with  blanks.dsf  \n" +
                               "FILE 0x70 0 0 0 0 0\n");  // garbage flags, then missing fields
    ASSERT_EQ(l.result, LOAD_UNSAFE_PATH);  // the second line names no file
    // Blanks before a keyword are skipped, and the name keeps its inner double blank and its
    // trailing blanks.
    const loaded good = load_text(HEAD_1004 + "DIR Custom Scenery/My Place/\n" +
                                  "FILE 201 17 6 13 7 14 12.5 100.25 " + MD5_A + " tile with  blanks.dsf  \n" +
                                  "  FILE 1 0 0 0 0 0 1 2 GONE old.dll\n");
    ASSERT_EQ(good.result, LOAD_OK) << good.message;
    ASSERT_EQ(good.source.groups.size(), 2u);
    const ins_file_entry& e = good.source.groups[0].current();
    // Flags 201 (0xC9) split into platform 1 from the low two bits, the tile bit 0x08, content
    // bits 0 and packaging 0xC0.
    EXPECT_EQ(e.platform, 1);
    EXPECT_EQ(e.is_tile, 1);
    EXPECT_EQ(e.content_bits, 0);
    EXPECT_EQ(e.packaging, PACK_ZIP_FOLDER);
    EXPECT_EQ(e.aux, 17);
    EXPECT_EQ(e.west_cell, 6);
    EXPECT_EQ(e.south_cell, 13);
    EXPECT_EQ(e.east_cell, 7);
    EXPECT_EQ(e.north_cell, 14);
    EXPECT_FLOAT_EQ(e.download_kb, 12.5f);
    EXPECT_FLOAT_EQ(e.install_kb, 100.25f);
    EXPECT_EQ(e.signature, MD5_A);
    EXPECT_EQ(e.path, "Custom Scenery/My Place/tile with  blanks.dsf  ");
    // A freshly loaded entry has no disk (-1), no signature found on disk, and no verified,
    // install or delete mark.
    EXPECT_EQ(e.disk, -1);
    EXPECT_TRUE(e.have_signature.empty());
    EXPECT_EQ(e.verified + e.install_mark + e.delete_mark, 0);
    // A signature field need not be hex: GONE is kept exactly as written.
    EXPECT_EQ(good.source.groups[1].current().signature, "GONE");
    EXPECT_EQ(good.source.groups[1].current().platform, 1);
    // There is no PRODUCT_KEY line, so the 9 preset by load_text survives.
    EXPECT_EQ(good.source.product_kind, 9);
}

TEST(Manifest, FlagBits)
{
    // By this table, platform is flags & 0x03, the tile flag is bit 0x08, content is flags & 0x30
    // and packaging is flags & 0xC0; bit 0x04 and bits above 0xFF are dropped. For example, 0x1FA
    // gives 0x1FA & 3 = 2, tile set, content 0x30 and packaging 0xC0.
    struct Case { int flags; int platform, tile, content, packaging; } cases[] = {
        {201, 1, 1, 0x00, 0xC0}, {0x37, 3, 0, 0x30, 0x00}, {0x44, 0, 0, 0x00, 0x40},
        {0x1FA, 2, 1, 0x30, 0xC0}, {0x90, 0, 0, 0x10, 0x80},
    };
    for (const Case& c : cases) {
        const loaded l = load_text(HEAD_1004 + "FILE " + std::to_string(c.flags) + " 0 0 0 0 0 1 1 " + MD5_A + " a\n");
        ASSERT_EQ(l.result, LOAD_OK);
        const ins_file_entry& e = l.source.groups[0].current();
        EXPECT_EQ(e.platform, c.platform) << c.flags;
        EXPECT_EQ(e.is_tile, c.tile) << c.flags;
        EXPECT_EQ(e.content_bits, c.content) << c.flags;
        EXPECT_EQ(e.packaging, c.packaging) << c.flags;
    }
}

TEST(Manifest, GroupingAcrossDirAndDiskLines)
{
    const std::string f = std::string(" 0 0 0 0 0 1 1 ");
    // Entries with the same full path join one group, and groups keep the order of first
    // appearance. a/x repeats at once, a/z comes back after a repeated DIR a/ and a DISK line, and
    // b/x is a different path from a/x.
    const loaded l = load_text(HEAD_1004 + "DIR a/\nFILE 0" + f + MD5_A + " x\nFILE 0" + f + MD5_B + " x\n" +
                               "FILE 0" + f + MD5_A + " y\nFILE 0" + f + MD5_A + " z\n" +
                               "DIR a/\nDISK 2\nFILE 0" + f + MD5_B + " z\n" +
                               "DIR b/\nFILE 0" + f + MD5_A + " x\n");
    ASSERT_EQ(l.result, LOAD_OK);
    struct Group { const char* path; size_t entries; const char* current; } expected[] = {
        {"a/x", 2, MD5_B}, {"a/y", 1, MD5_A}, {"a/z", 2, MD5_B}, {"b/x", 1, MD5_A},
    };
    ASSERT_EQ(l.source.groups.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(l.source.groups[i].current().path, expected[i].path) << i;
        EXPECT_EQ(l.source.groups[i].entries.size(), expected[i].entries) << i;
        EXPECT_EQ(l.source.groups[i].current().signature, expected[i].current) << i;
    }
    // The last entry read becomes current, and earlier entries stay in order: a/x first held
    // MD5_A, then MD5_B became current.
    EXPECT_EQ(l.source.groups[0].entries[0].signature, MD5_A);
}

TEST(Manifest, DiskLinesCountOnlyForDvdSets)
{
    // Three files: one before any DISK line, one after DISK 3, and one after a DISK line with a
    // double blank and trailing words.
    const std::string text = HEAD_1004 + "FILE 0 0 0 0 0 0 1 1 " + MD5_A + " a\nDISK 3\nFILE 0 0 0 0 0 0 1 1 " + MD5_A +
                             " b\nDISK  1 trailing words\nFILE 0 0 0 0 0 0 1 1 " + MD5_A + " c\n";
    // Only a DVD set takes disk numbers, with 0 before any DISK line. Mirror and CDN loads leave
    // every entry at -1.
    struct Case { int kind; int disks[3]; } cases[] = {
        {dvd_set, {0, 3, 1}}, {mirror_download, {-1, -1, -1}}, {cdn_download, {-1, -1, -1}},
    };
    for (const Case& c : cases) {
        const loaded l = load_text(text, c.kind);
        ASSERT_EQ(l.result, LOAD_OK);
        EXPECT_EQ(l.source.source_kind, c.kind);
        ASSERT_EQ(l.source.groups.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(l.source.groups[i].current().disk, c.disks[i]) << c.kind << " " << i;
    }
}

TEST(Manifest, Format1000Derivations)
{
    // Format 1000 lines hold six fields before the name. By the expectations, the second is the
    // platform, clamped to 0..3, the third is aux and the fifth is the install size. Tile cells
    // come from the file name, and only inside Global Scenery.
    const loaded l = load_text(HEAD_1000 + "DIR Global Scenery/Earth nav data/+40-120/\n" +
                               "FILE 9 1 5 10.5 20.5 " + MD5_A + " +42-118.dsf\n" +
                               "FILE 9 7 0 1 1 " + MD5_A + " apt.dat\n" +
                               "FILE 9 -2 0 1 1 " + MD5_A + " +95+010.dsf\n" +
                               "DIR Resources/\nFILE 9 2 0 1 1 " + MD5_A + " +42-118.dsf\n");
    ASSERT_EQ(l.result, LOAD_OK);
    ASSERT_EQ(l.source.manifest_version, 1000);
    ASSERT_EQ(l.source.groups.size(), 4u);
    // Cells step by 10 degrees from -180 and -90. For +42-118.dsf: (-118+180)/10 = 6 and
    // (42+90)/10 = 13, and both sides of the box are equal. For +95+010.dsf: (95+90)/10 = 18,
    // outside 0..17, so it is no tile.
    struct Expect { int platform, tile, cell_lon, cell_lat, content, packaging; } expected[] = {
        {1, 1, 6, 13, 0x30, 0x00},
        {3, 0, 0, 0, 0x30, 0x00},  // platform 7 clamps to 3
        {0, 0, 0, 0, 0x30, 0x00},  // -2 clamps to 0; latitude cell 18 is no tile
        {2, 0, 0, 0, 0x00, 0x40},  // tile name outside global scenery
    };
    for (size_t i = 0; i < 4; ++i) {
        const ins_file_entry& e = l.source.groups[i].current();
        EXPECT_EQ(e.platform, expected[i].platform) << i;
        EXPECT_EQ(e.is_tile, expected[i].tile) << i;
        EXPECT_EQ(e.west_cell, expected[i].cell_lon) << i;
        EXPECT_EQ(e.east_cell, expected[i].cell_lon) << i;
        EXPECT_EQ(e.south_cell, expected[i].cell_lat) << i;
        EXPECT_EQ(e.north_cell, expected[i].cell_lat) << i;
        EXPECT_EQ(e.content_bits, expected[i].content) << i;
        EXPECT_EQ(e.packaging, expected[i].packaging) << i;
    }
    EXPECT_EQ(l.source.groups[0].current().aux, 5);
    EXPECT_FLOAT_EQ(l.source.groups[0].current().install_kb, 20.5f);
    // The grid is indexed longitude cell * 18 + latitude cell. The single tile sets grid[6 * 18 +
    // 13] and no other cell.
    int32_t grid[TILE_CELL_COUNT];
    build_tile_availability(l.source, grid);
    int set = 0;
    for (int v : grid) set += v;
    EXPECT_EQ(set, 1);
    EXPECT_EQ(grid[6 * 18 + 13], 1);
}

TEST(Manifest, LineConventionsAndProductKey)
{
    // CR-only and NUL line ends, blank lines, unknown lines, a keyword glued to
    // its word, PRODUCT_KEY with an entry after it on the same line.
    std::string text = "I\r1004\rINSTALLER\r\r   \t\rcomment line\rFILES 0 0 0 0 0 0 1 1 x y\r";
    text += "PRODUCT_KEY 2 FILE 0 0 0 0 0 0 1 1 " + std::string(MD5_A) + " first\r";
    text += std::string("FILE 0 0 0 0 0 0 1 1 ") + MD5_B + " second";
    text += '\0';
    text += std::string("FILE 0 0 0 0 0 0 1 1 ") + MD5_A + " third";  // no line end at all
    // CR, NUL and the end of the text each end a line. The blank lines, the comment and the FILES
    // line are skipped rather than refused. PRODUCT_KEY sets product_kind to 2, and the FILE after
    // it on the same line still loads.
    const loaded l = load_text(text);
    ASSERT_EQ(l.result, LOAD_OK) << l.message;
    EXPECT_EQ(l.source.product_kind, 2);
    ASSERT_EQ(l.source.groups.size(), 3u);
    EXPECT_EQ(l.source.groups[0].current().path, "first");
    EXPECT_EQ(l.source.groups[1].current().path, "second");
    EXPECT_EQ(l.source.groups[2].current().path, "third");
}

TEST(Manifest, UnsafePathsAreRefusedNamingTheLine)
{
    struct Case { std::string body; int line; } cases[] = {
        {"DIR a/\nFILE 0 0 0 0 0 0 1 1 " + std::string(MD5_A) + " \n", 5},  // empty after its folder
        {"DIR ../\nFILE 0 0 0 0 0 0 1 1 " + std::string(MD5_A) + " x\n", 5},
        {"FILE 0 0 0 0 0 0 1 1 " + std::string(MD5_A) + " a/../../x\n", 4},
        {"FILE 0 0 0 0 0 0 1 1 " + std::string(MD5_A) + " ok\nDIR /etc/\r\nFILE 0 0 0 0 0 0 1 1 " + MD5_A + " passwd\r\n", 6},
        {"FILE 0 0 0 0 0 0 1 1 " + std::string(MD5_A) + " a\\b\n", 4},
        {"DIR x/../\nFILE 0 0 0 0 0 0 1 1 " + std::string(MD5_A) + " y\n", 5},
        {"FILE 0 0 0 0 0 0 1 1\n", 4},  // truncated line: no signature, no name
    };
    for (const Case& c : cases) {
        const loaded l = load_text(HEAD_1004 + c.body);
        EXPECT_EQ(l.result, LOAD_UNSAFE_PATH) << c.body;
        // A refusal discards everything, including the ok entry read before the bad line, and
        // resets manifest_version to 0.
        EXPECT_TRUE(l.source.groups.empty()) << c.body;
        EXPECT_EQ(l.source.manifest_version, 0) << c.body;
        EXPECT_NE(l.message.find("Line " + std::to_string(c.line) + " "), std::string::npos) << l.message;
    }
    // Names that only look alike stay allowed.
    const loaded ok = load_text(HEAD_1004 + "DIR a..b/...\nFILE 0 0 0 0 0 0 1 1 " + MD5_A + " ..x\n");
    ASSERT_EQ(ok.result, LOAD_OK) << ok.message;
    EXPECT_EQ(ok.source.groups[0].current().path, "a..b/.....x");
}

// ---------------------------------------------------------------- DVD sets

namespace {

// A disc folder whose manifest archive is made by the release builder.
std::string builder() { return std::string(SKYRELM_BINARY_DIR) + "/skyrelm-release"; }

// Writes a one-file product holding file_text, runs the release builder for one disc, and moves
// that disc's folder to dir/name. Returns false at the first step that fails.
bool make_disc(const rig::temp_dir& dir, const std::string& name, const std::string& version,
               const std::string& file_text)
{
    const std::string product = dir / (name + "-product/");
    if (!rig::write_file(product + "common/readme.txt", file_text)) return false;
    const std::string command = builder() + " build --product '" + product + "' --version '" + version +
                                "' --discs 1 --out '" + dir / (name + "-set") + "' >/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    return std::system(("mv '" + dir / (name + "-set/disc1") + "' '" + dir / name + "'").c_str()) == 0;
}

// Holds SKYRELM_OPTICAL_ROOTS in a rig::scoped_env member for as long as the object lives. The DVD
// search reads it as a colon-separated list of drive folders.
struct optical_roots {
    explicit optical_roots(const std::string& roots) : env("SKYRELM_OPTICAL_ROOTS", roots) {}
    rig::scoped_env env;
};

}  // namespace

TEST(DvdSource, FirstDriveWithAVersionFileWins)
{
    rig::temp_dir dir("skyrelm-dvd");
    ASSERT_TRUE(rig::write_file(dir / "empty/other.txt", "x"));
    ASSERT_TRUE(make_disc(dir, "second", "10.10r1", "second"));
    ASSERT_TRUE(make_disc(dir, "third", "10.20r1", "third"));
    rig::temp_dir temp("skyrelm-dvd-temp");
    // The empty folder has no dvd_version.txt and is passed over. Second and third both qualify,
    // and the earlier one in the list is taken.
    optical_roots roots(dir / "empty" + ":" + dir / "second" + ":" + dir / "third");

    ins_source source;
    std::string message;
    ASSERT_EQ(load_dvd_source(source, temp.path(), &message), LOAD_OK) << message;
    EXPECT_EQ(source.dvd_root, dir / "second/");
    EXPECT_EQ(source.version_folder, "10.10r1");
    EXPECT_EQ(source.source_kind, dvd_set);
    EXPECT_EQ(source.product_kind, 1);
    ASSERT_EQ(source.groups.size(), 1u);
    // The file gets disk 0 because no DISK line comes before it on a DVD set. Its signature is the
    // hash of the 6 bytes "second", the text make_disc wrote.
    EXPECT_EQ(source.groups[0].current().disk, 0);
    EXPECT_EQ(source.groups[0].current().signature, ins_md5_hex("second", 6));

    // A source that already has its folder is left alone.
    EXPECT_EQ(load_dvd_source(source, temp.path()), LOAD_NO_VERSION);
    // Resetting returns groups, root, folder, version and both kinds to empty or zero.
    reset_install_source(source);
    EXPECT_TRUE(source.groups.empty());
    EXPECT_TRUE(source.dvd_root.empty() && source.version_folder.empty());
    EXPECT_EQ(source.manifest_version + source.source_kind + source.product_kind, 0);
}

TEST(DvdSource, VersionFileAndArchiveFailures)
{
    rig::temp_dir dir("skyrelm-dvd");
    rig::temp_dir temp("skyrelm-dvd-temp");
    // Each case gets its own disc folder. With no version file there is no drive. A VERSIONS line
    // is not a VERSION line. Format 1001 or a DISC keyword makes a bad version file. Only the last
    // case has the builder's archive copied in.
    struct Case { const char* version_file; bool archive; int result; } cases[] = {
        {nullptr, false, LOAD_NO_DRIVE},
        {"I\n1000\nDVD\n", false, LOAD_NO_VERSION},
        {"I\n1000\nDVD\nVERSIONS x\n", false, LOAD_NO_VERSION},
        {"I\n1001\nDVD\nVERSION x\n", false, LOAD_BAD_VERSION_FILE},
        {"I\n1000\nDISC\nVERSION x\n", false, LOAD_BAD_VERSION_FILE},
        // The archive is missing: a warning, then no manifest to load, even
        // though an old one was left in the temporary folder.
        {"I\n1000\nDVD\nVERSION a\nVERSION  10.00r1\n", false, LOAD_UNREADABLE},
        {"I\n1000\nDVD\nVERSION 10.00r1\n", true, LOAD_OK},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string root = dir / ("disc" + std::to_string(n++) + "/");
        ASSERT_TRUE(rig::write_file(root + "unrelated.txt", "x"));
        if (c.version_file) {
            ASSERT_TRUE(rig::write_file(root + "dvd_version.txt", c.version_file));
        }
        if (c.archive) {
            ASSERT_TRUE(make_disc(dir, "made" + std::to_string(n), "10.00r1", "made"));
            ASSERT_EQ(std::system(("cp -r '" + dir / ("made" + std::to_string(n)) + "/10.00r1' '" + root + "'").c_str()), 0);
        }
        // A stale directory.txt goes into the temporary folder before each load. A case that
        // loaded it instead of its own archive would show the entry "stale".
        ASSERT_TRUE(rig::write_file(temp / "directory.txt", HEAD_1004 + "FILE 0 0 0 0 0 0 1 1 " + MD5_A + " stale\n"));
        optical_roots roots(root);
        ins_source source;
        EXPECT_EQ(load_dvd_source(source, temp.path()), c.result) << (c.version_file ? c.version_file : "none");
        if (c.result == LOAD_OK) {
            ASSERT_EQ(source.groups.size(), 1u);
            EXPECT_EQ(source.groups[0].current().path, "readme.txt");
        } else {
            EXPECT_TRUE(source.groups.empty());
        }
        if (c.result == LOAD_UNREADABLE) {
            // The double blank after the last VERSION is skipped, so the folder reads 10.00r1.
            EXPECT_EQ(source.version_folder, "10.00r1");  // the last VERSION line counts
        }
    }
}

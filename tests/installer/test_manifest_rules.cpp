// Paths a manifest may not name even though they stay inside the install
// folder: the installer's own files, and one path named twice apart.
#include <gtest/gtest.h>

#include "installer/ins_lock.h"
#include "installer/ins_resume.h"
#include "installer/ins_source.h"
#include "installer/ins_stages.h"
#include "rig/nginx_rig.h"

namespace {

// Two different signatures, so entries for one path can differ from line to line.
const std::string MD5_A = "0cc175b9c0f1b6a831c399e269772661";
const std::string MD5_B = "92eb5ffee6ae2fec3ad71c777531578f";
const std::string HEAD = "I\n1004 version\nINSTALLER\n";

std::string file_line(const std::string& name, const std::string& md5 = MD5_A)
{
    // Each call makes exactly one FILE line: fixed numeric fields, then the signature, then the
    // name.
    return "FILE 0 0 0 0 0 0 1 1 " + md5 + " " + name + "\n";
}

struct loaded {
    int result = -1;
    ins_source source;
    std::string message;
};

// Each call writes the header and body into a fresh temporary folder and keeps the load result,
// the parsed source and any message.
loaded load_text(const std::string& body)
{
    rig::temp_dir dir("skyrelm-manifest");
    const std::string path = dir / "directory.txt";
    EXPECT_TRUE(rig::write_file(path, HEAD + body));
    loaded out;
    out.result = load_directory_manifest(path, out.source, mirror_download, &out.message);
    return out;
}

}  // namespace

TEST(ManifestRules, InstallersOwnFilesAreRefusedNamingTheLine)
{
    // The spool folder name ends in '/', so appending a name gives a path inside it, such as spool
    // plus deeper/x.
    const std::string spool = INS_SPOOL_FOLDER;  // with its '/'
    struct {
        std::string body;
        int line;
    } cases[] = {
        {file_line("readme.txt") + file_line(INS_LOCK_FILE), 5},
        {file_line(RESUME_RECORD_NAME), 4},
        {file_line(std::string(RESUME_RECORD_NAME) + ".damaged"), 4},
        {"DIR " + spool + "\n" + file_line("4242_1.spool"), 5},
        {file_line(spool + "deeper/x"), 4},
        {"DIR Resources/\n" + file_line("a.dat") + file_line(std::string("a.dat") + INS_PART_SUFFIX), 6},
        {file_line(std::string("folder") + INS_PART_SUFFIX + "/x"), 4},
        {file_line(".skyrelm-anything-later"), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const loaded l = load_text(c.body);
        // A refused manifest leaves no groups and version 0, so nothing is half loaded.
        EXPECT_EQ(l.result, LOAD_UNSAFE_PATH);
        EXPECT_TRUE(l.source.groups.empty());
        EXPECT_EQ(l.source.manifest_version, 0);
        EXPECT_NE(l.message.find("Line " + std::to_string(c.line) + " "), std::string::npos) << l.message;
        EXPECT_NE(l.message.find("the installer"), std::string::npos) << l.message;
    }
    // Names that only look alike are the release's to use.
    const loaded ok = load_text(file_line("Resources/.skyrelm-lock") + file_line("skyrelm-lock") +
                                file_line(std::string("a") + INS_PART_SUFFIX + ".txt") +
                                file_line(".skyrelm") + file_line("Output/.skyrelm-resume.txt"));
    // These five names are accepted, so the reserved names are matched exactly and by position. A
    // top-level name starting ".skyrelm-" is refused above, while a bare ".skyrelm" or one under
    // Output/ is not.
    ASSERT_EQ(ok.result, LOAD_OK) << ok.message;
    EXPECT_EQ(ok.source.groups.size(), 5u);
}

TEST(ManifestRules, PathNamedAgainApartIsRefusedWithBothLines)
{
    // Each case gives the first and second line of the repeated path, and the path as the message
    // quotes it.
    struct {
        const char* name;
        std::string body;
        int first, second;
        const char* path;
    } cases[] = {
        {"three lines apart", file_line("a", MD5_A) + file_line("b") + file_line("c") + file_line("a", MD5_B), 4, 7,
         "a"},
        {"the same folder given twice",
         "DIR x/\n" + file_line("a") + "DIR y/\n" + file_line("a") + "DIR x/\n" + file_line("a", MD5_B), 5, 9, "x/a"},
        {"after an older entry of its own",
         file_line("a", MD5_B) + file_line("a", MD5_A) + file_line("b") + file_line("a", MD5_A), 4, 7, "a"},
        {"the same signature again", file_line("a") + file_line("b") + file_line("a"), 4, 6, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const loaded l = load_text(c.body);
        EXPECT_EQ(l.result, LOAD_UNSAFE_PATH);
        EXPECT_TRUE(l.source.groups.empty());
        EXPECT_EQ(l.source.manifest_version, 0);
        EXPECT_NE(l.message.find("Lines " + std::to_string(c.first) + " and " + std::to_string(c.second) + " "),
                  std::string::npos)
            << l.message;
        EXPECT_NE(l.message.find(std::string("\"") + c.path + "\""), std::string::npos) << l.message;
    }
    // Consecutive lines of one path are its versions, not a repetition; a
    // DISK line between them changes nothing.
    const loaded ok = load_text(file_line("a", MD5_B) + file_line("a", MD5_A) + "DISK 1\n" + file_line("a") +
                                file_line("b") + file_line("A"));
    ASSERT_EQ(ok.result, LOAD_OK) << ok.message;
    ASSERT_EQ(ok.source.groups.size(), 3u);
    EXPECT_EQ(ok.source.groups[0].entries.size(), 3u);
}

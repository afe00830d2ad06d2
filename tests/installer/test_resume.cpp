// The resume record of a new install: written and read back as the job
// recorded it; anything damaged or foreign is refused with a reason and
// never deleted; only a regular file is ever opened.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "installer/ins_registry.h"
#include "installer/ins_resume.h"
#include "rig/nginx_rig.h"

namespace {

// Builds the record the tests share. Three cells are marked: the first and last index of the grid
// and one interior cell. The platform argument is 1, which the formatted text shows as "PLATFORM
// 1", and the damaged cases below edit that line.
ins_resume_record sample_record()
{
    ins_source src;
    src.version_folder = "10.00r1 beta";
    src.source_kind = dvd_set;
    int32_t grid[TILE_CELL_COUNT] = {};
    grid[0] = 1;                              // corner cells: the ends of both ranges
    grid[TILE_CELL_COUNT - 1] = 1;
    // A cell's index is its longitude index times TILE_LAT_CELLS plus its latitude index. This
    // cell is written as "CELL 6 13", the line the damaged cases below change to out-of-range or
    // duplicate values.
    grid[6 * TILE_LAT_CELLS + 13] = 1;        // +40-120
    ins_resume_record r = make_resume_record(src, 1, grid);
    // A fixed moment, so two samples match even across a second boundary.
    r.started = "2026-12-13T10:00:00Z";
    return r;
}

// Round trips are judged only on the release, target platform, source kind, start time and every
// grid cell. Any other field of the record may differ without failing a test.
bool same_record(const ins_resume_record& a, const ins_resume_record& b)
{
    if (a.release != b.release || a.target_os != b.target_os || a.source_kind != b.source_kind ||
        a.started != b.started)
        return false;
    for (int i = 0; i < TILE_CELL_COUNT; ++i)
        if (a.grid[i] != b.grid[i]) return false;
    return true;
}

// Each test gets its own temporary folder. The record path is built by appending
// RESUME_RECORD_NAME straight onto the folder path, so the path ends in a separator. The members
// are initialised in declaration order, so tmp must stay first.
struct resume_test : ::testing::Test {
    rig::temp_dir tmp{"skyrelm_resume"};
    std::string dir = tmp.path();
    std::string record_file = tmp.path() + RESUME_RECORD_NAME;
};

}  // namespace

TEST_F(resume_test, SavedRecordLoadsBackAndRemovalEndsIt)
{
    const ins_resume_record saved = sample_record();
    // The sample marks three cells, so the count starts at 3.
    EXPECT_EQ(resume_cell_count(saved), 3);
    // Before anything is saved, the folder does not count as an unfinished install.
    EXPECT_FALSE(install_is_unfinished(dir));
    ASSERT_EQ(save_resume_record(dir, saved), 0);
    const std::string text = rig::read_file(record_file);
    // rfind with a start of 0 only matches at offset 0. It checks that the text begins with the
    // three header lines that the damaged cases alter one at a time.
    EXPECT_EQ(text.rfind("I\n10 version\nRESUME\n", 0), 0u) << text;
    // Only the record is listed, so a save leaves no temporary or extra file in the folder.
    EXPECT_EQ(rig::list_tree(dir), std::vector<std::string>{RESUME_RECORD_NAME});  // nothing left beside it
    EXPECT_TRUE(install_is_unfinished(dir));

    ins_resume_record loaded;
    std::string problem;
    ASSERT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_OK) << problem;
    EXPECT_TRUE(same_record(saved, loaded)) << format_resume_record(loaded);

    // Saving again replaces it whole.
    ins_resume_record changed = saved;
    // One of the three cells is cleared. Reading back a count of 2 shows that the second save
    // replaced the first rather than merging with it.
    changed.grid[0] = 0;
    ASSERT_EQ(save_resume_record(dir, changed), 0);
    ASSERT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_OK) << problem;
    EXPECT_EQ(resume_cell_count(loaded), 2);

    EXPECT_EQ(remove_resume_record(dir), 0);
    EXPECT_FALSE(install_is_unfinished(dir));
    EXPECT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_NONE);
    EXPECT_EQ(remove_resume_record(dir), 0);  // already gone is fine
    // Saving into a folder that does not exist fails with a non-zero result.
    EXPECT_NE(save_resume_record(dir + "missing/", saved), 0);
}

TEST_F(resume_test, EditorsAndOtherSystemsLineEndsAreRead)
{
    const std::string good = format_resume_record(sample_record());
    std::string crlf;
    // Rewrites every line end as CR LF, as the variants include an edit made on another system.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::vector<std::string> variants = {
        crlf,
        "\xEF\xBB\xBF" + good,
        "A" + good.substr(1),
        good + "\n\n  \n",
    };
    // Each variant overwrites the same file. Each must load to a record equal to a fresh sample,
    // which works because the sample's start time is fixed.
    for (const std::string& text : variants) {
        ASSERT_TRUE(rig::write_file(record_file, text));
        ins_resume_record loaded;
        std::string problem;
        EXPECT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_OK) << problem << "\n" << text;
        EXPECT_TRUE(same_record(sample_record(), loaded)) << text;
    }
}

TEST_F(resume_test, DamagedOrForeignRecordsAreRefusedAndKept)
{
    const std::string good = format_resume_record(sample_record());
    // Edits the first place `from` occurs in the good text. The check flags a case whose pattern
    // no longer appears; without it, that case would test the unedited, valid text.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    struct damaged_case {
        const char* what;
        std::string text;
        const char* problem;  // part of the reason given
    };
    // In each case only a fragment of the refusal reason is matched. For example, "CELLS 2" with
    // three CELL lines must name both numbers, while 649 fails the range check before any count is
    // compared.
    const std::vector<damaged_case> cases = {
        {"empty", "", "empty"},
        {"only blanks", "   \n", "resume header"},
        {"first line", replace("I\n", "X\n"), "resume header"},
        {"other version", replace("10 version", "11 version"), "resume header"},
        {"server list", replace("RESUME\n", "SERVERS\n"), "resume header"},
        {"manifest", "I\n1004 version\nINSTALLER\nFILE 0 0 0 0 0 0 1 1 x a\n", "resume header"},
        {"header only", "I\n10 version\nRESUME\n", "no END"},
        {"cut short", good.substr(0, good.find("CELL 6")), "no END"},
        {"text after END", good + "CELL 1 1\n", "after END"},
        {"platform 4", replace("PLATFORM 1", "PLATFORM 4"), "PLATFORM must be"},
        {"platform negative", replace("PLATFORM 1", "PLATFORM -1"), "PLATFORM must be"},
        {"platform not a number", replace("PLATFORM 1", "PLATFORM 1x"), "PLATFORM must be"},
        {"platform twice", replace("PLATFORM 1\n", "PLATFORM 1\nPLATFORM 3\n"), "twice"},
        {"two numbers", replace("PLATFORM 1", "PLATFORM 1 2"), "unexpected text"},
        {"source 0", replace("SOURCE 2", "SOURCE 0"), "SOURCE must be"},
        {"huge number", replace("SOURCE 2", "SOURCE 99999999999999999999"), "SOURCE must be"},
        {"no release", replace("RELEASE 10.00r1 beta\n", ""), "no RELEASE"},
        {"empty release", replace("RELEASE 10.00r1 beta", "RELEASE   "), "bad release"},
        {"long release", replace("10.00r1 beta", std::string(300, 'r')), "bad release"},
        {"bad date", replace("STARTED ", "STARTED 2024-13"), "STARTED"},
        {"longitude cell 36", replace("CELL 6 13", "CELL 36 13"), "longitude cell"},
        {"latitude cell 18", replace("CELL 6 13", "CELL 6 18"), "latitude cell"},
        {"negative cell", replace("CELL 6 13", "CELL -6 13"), "longitude cell"},
        {"half a cell", replace("CELL 6 13", "CELL 6"), "latitude cell"},
        {"cell twice", replace("CELL 6 13\n", "CELL 6 13\nCELL 6 13\n"), "twice"},
        {"count too small", replace("CELLS 3", "CELLS 2"), "CELLS says 2 but 3"},
        {"count too large", replace("CELLS 3", "CELLS 649"), "CELLS must be"},
        {"no count", replace("CELLS 3\n", ""), "no CELLS"},
        {"unknown keyword", replace("END", "DELETE_ALL\nEND"), "unknown keyword DELETE_ALL"},
        {"NUL byte", replace("CELL 6 13", std::string("CELL 6\0 13", 10)), "control byte"},
        {"binary junk", std::string("\x7f" "ELF\x02\x01\x01", 7), "control byte"},
        {"too large", good + std::string(RESUME_RECORD_MAX_BYTES, '\n'), "too large"},
    };
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rig::write_file(record_file, c.text));
        ins_resume_record loaded;
        // The sentinel shows that a refused load leaves the caller's record untouched, so no
        // half-filled record escapes.
        loaded.release = "untouched";
        std::string problem;
        EXPECT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_DAMAGED);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_EQ(loaded.release, "untouched");
        // A refused record stays byte for byte as written. Loading neither deletes it nor rewrites
        // it.
        EXPECT_EQ(rig::read_file(record_file), c.text);  // reading never deletes or rewrites it
        // The refused file still exists, so the install still counts as unfinished.
        EXPECT_TRUE(install_is_unfinished(dir));
    }
}

TEST_F(resume_test, OnlyARegularFileIsOpened)
{
    const std::string good = format_resume_record(sample_record());
    ASSERT_TRUE(rig::write_file(tmp.path() + "elsewhere/record.txt", good));
    // The link points at a record that would load. The refusal therefore comes from the link
    // itself, not from its content.
    ASSERT_EQ(symlink((tmp.path() + "elsewhere/record.txt").c_str(), record_file.c_str()), 0);
    ins_resume_record loaded;
    std::string problem;
    EXPECT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_DAMAGED);
    EXPECT_NE(problem.find("not a regular file"), std::string::npos) << problem;
    ASSERT_EQ(unlink(record_file.c_str()), 0);

    // A pipe would block a reader forever: it must be refused without opening.
    ASSERT_EQ(mkfifo(record_file.c_str(), 0644), 0);
    // A reader that opened the FIFO with no writer would block. The five-second bound catches that
    // without hanging the test run forever.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_DAMAGED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(install_is_unfinished(dir));
    ASSERT_EQ(unlink(record_file.c_str()), 0);

    // A folder in the record's place is refused in the same way as a link or a pipe.
    ASSERT_EQ(mkdir(record_file.c_str(), 0755), 0);
    EXPECT_EQ(load_resume_record(dir, &loaded, &problem), RESUME_DAMAGED);
}

TEST_F(resume_test, DamagedRecordIsSetAsideUnderAFreeName)
{
    ASSERT_TRUE(rig::write_file(record_file, "first damaged\n"));
    std::string aside;
    // The name the record was moved to is returned through aside. The first free name is the
    // record path plus ".damaged".
    ASSERT_EQ(set_aside_resume_record(dir, &aside), 0);
    EXPECT_EQ(aside, record_file + ".damaged");
    // With the record moved away, the folder no longer counts as unfinished.
    EXPECT_FALSE(install_is_unfinished(dir));

    ASSERT_TRUE(rig::write_file(record_file, "second damaged\n"));
    ASSERT_EQ(set_aside_resume_record(dir, &aside), 0);
    // ".damaged" is already taken, so the next record gets ".damaged2". Both earlier contents
    // survive unchanged.
    EXPECT_EQ(aside, record_file + ".damaged2");
    EXPECT_EQ(rig::read_file(record_file + ".damaged"), "first damaged\n");
    EXPECT_EQ(rig::read_file(record_file + ".damaged2"), "second damaged\n");
    // With no record present, setting aside fails with a non-zero result.
    EXPECT_NE(set_aside_resume_record(dir, &aside), 0);  // nothing left to set aside
}

// Zip extraction against committed fixture archives (see
// tests/fixtures/zip/make_fixtures.py), through both the path and the memory
// form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/FILE_compress.h"
#include "rig/nginx_rig.h"

namespace {

// Fixture archives are read from the source tree, so every archive name in the tables below is
// appended to this prefix, which depends on SKYRELM_SOURCE_DIR being defined at build time.
const std::string k_fixtures = SKYRELM_SOURCE_DIR "/tests/fixtures/zip/";

// The tests compare statuses as raw numbers, and the log checks turn them into text with
// std::to_string, so these values must equal exactly what zip_to_file returns and logs.
const status_t k_bad_zip = make_status_code(STATUS_ZIP, -103);
const status_t k_bad_crc = make_status_code(STATUS_ZIP, -105);
const status_t k_open_failed = make_status_code(STATUS_INSTALLER, ERR_ZIP_OPEN);
const status_t k_short_read = make_status_code(STATUS_INSTALLER, ERR_ZIP_SHORT_READ);

// In path form zip_to_file gets the archive's file name; in memory form it gets the archive's
// bytes, read in full beforehand.
enum class form { path, memory };

// Runs one extraction in the chosen form, so each case is checked both ways against the same
// expectations; first receives the name of the archive's first entry and may be null.
status_t unzip(form f, const std::string& archive, const std::string& out, std::string* first)
{
    if (f == form::path) return zip_to_file(archive, out, first);
    // The bytes stay alive in this local until zip_to_file returns, since the call receives only a
    // pointer and a length.
    std::string bytes = rig::read_file(archive);
    return zip_to_file(bytes.data(), bytes.size(), out, first);
}

// One scenario: the archive, what to create in the output folder beforehand, the expected status,
// the resulting tree and the first entry name reported.
struct unzip_case {
    const char* archive;
    std::vector<std::string> folders_before;  // made in the output folder first
    // Files written before extraction, as name and contents pairs; afterwards each must still hold
    // exactly these contents.
    std::vector<std::pair<std::string, std::string>> files_before;
    status_t expected;
    std::vector<std::string> tree_after;  // the output folder, sorted
    // For macosx.zip this is "__MACOSX/" even though that folder is not extracted, so the name
    // reported is the archive's first entry, not the first one written.
    const char* first_entry;
};

}  // namespace

TEST(zip_to_file, unpacks_entries_skips_macosx_and_stops_at_a_bad_crc)
{
    const std::vector<unzip_case> cases = {
        {"good/macosx.zip", {}, {}, 0, {"a.txt", "dir/", "dir/b.txt"}, "__MACOSX/"},
        // A folder entry naming a folder that is already there.
        {"good/macosx.zip", {"dir"}, {}, 0, {"a.txt", "dir/", "dir/b.txt"}, "__MACOSX/"},
        // The good entries before the damaged one stay written; the damaged
        // one never replaces the file already there.
        {"good/bad_crc.zip", {}, {{"three.txt", "old\n"}}, k_bad_crc, {"one.txt", "three.txt", "two.txt"}, "one.txt"},
        {"good/bad_crc.zip", {}, {}, k_bad_crc, {"one.txt", "two.txt"}, "one.txt"},
    };
    // Four cases times two forms gives eight extractions, each with its own trace label.
    for (form f : {form::path, form::memory}) {
        for (const unzip_case& c : cases) {
            SCOPED_TRACE(std::string(c.archive) + (f == form::path ? " from path" : " from memory") +
                         (c.folders_before.empty() && c.files_before.empty() ? "" : " over existing"));
            // A fresh temporary folder per case and form, so files from one run cannot show up in
            // the next tree listing.
            rig::temp_dir tmp("zip");
            // Setup uses ASSERT, so a failure here stops the case instead of being blamed on the
            // extractor.
            for (const std::string& d : c.folders_before) ASSERT_EQ(0, ::mkdir((tmp / d).c_str(), 0755));
            for (const auto& [name, bytes] : c.files_before) ASSERT_TRUE(rig::write_file(tmp / name, bytes));

            // Seeded with "unset", so a run that never writes the first entry name shows up as a
            // mismatch.
            std::string first = "unset";
            EXPECT_EQ(c.expected, unzip(f, k_fixtures + c.archive, tmp.path(), &first));
            EXPECT_EQ(c.first_entry, first);
            EXPECT_EQ(c.tree_after, rig::list_tree(tmp.path()));
            // For bad_crc.zip with three.txt holding "old\n", this proves the damaged entry did
            // not overwrite the file already there.
            for (const auto& [name, bytes] : c.files_before) EXPECT_EQ(bytes, rig::read_file(tmp / name));
        }
    }
}

TEST(zip_to_file, written_files_hold_the_entry_bytes)
{
    rig::temp_dir tmp("zip");
    // Called without the first-entry argument, so that parameter must have a default.
    ASSERT_EQ(0, zip_to_file(k_fixtures + "good/macosx.zip", tmp.path()));
    std::string expected;
    // "Skyrelm test payload\n" is 21 bytes, so a.txt must hold 40 × 21 = 840 bytes.
    for (int i = 0; i < 40; ++i) expected += "Skyrelm test payload\n";
    EXPECT_EQ(expected, rig::read_file(tmp / "a.txt"));
    EXPECT_EQ("b\n", rig::read_file(tmp / "dir/b.txt"));
}

TEST(zip_to_file, manifest_from_memory_lands_in_its_folder_and_names_the_first_entry)
{
    rig::temp_dir tmp("zip");
    ASSERT_EQ(0, ::mkdir((tmp / "Temp").c_str(), 0755));
    std::string bytes = rig::read_file(k_fixtures + "good/directory_only.zip");
    // A missing fixture fails here rather than inside zip_to_file.
    ASSERT_FALSE(bytes.empty());
    std::string first;
    EXPECT_EQ(0, zip_to_file(bytes.data(), bytes.size(), tmp / "Temp/", &first));
    EXPECT_EQ("directory.txt", first);
    EXPECT_EQ("I\n10 version\nDIRECTORY\n", rig::read_file(tmp / "Temp/directory.txt"));
}

TEST(zip_to_file, missing_archive_cannot_be_opened)
{
    rig::temp_dir tmp("zip");
    rig::log_capture log;
    // The archive path lies inside the temp folder and contains a space; after the failed open the
    // folder must still be empty.
    const std::string archive = tmp / "no such.zip";
    std::string first = "unset";
    EXPECT_EQ(k_open_failed, zip_to_file(archive, tmp.path(), &first));
    // A failed open reports no entry name, so first keeps its seed.
    EXPECT_EQ("unset", first);
    EXPECT_TRUE(rig::list_tree(tmp.path()).empty());

    const std::string text = log.text();
    // The size line gives the length of the path string; for a 20-character path it reads "The
    // size is 20".
    const std::string four =
        "E/ZIP: OK I am about to report that I could not open a zip file for extraction!\n"
        "E/ZIP: That incoming file is " + archive + "\n"
        "E/ZIP: In c-form, it is " + archive + "\n"
        "E/ZIP: The size is " + std::to_string(archive.size()) + "\n";
    std::string plain;  // the lines without their time prefix
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at + 1);
        // Each line keeps everything after its first space; with no space, npos + 1 wraps to 0 and
        // the whole line is kept.
        plain += line.substr(line.find(' ') + 1);
        at = end + 1;
    }
    // Searching for the four lines as one block checks that they are logged consecutively and in
    // this order.
    EXPECT_NE(std::string::npos, plain.find(four)) << text;
    // Matching stops at "line = ", so the logged source line number can change without breaking
    // the test.
    EXPECT_NE(std::string::npos,
              plain.find("E/ZIP: Zip to file failed with error err = " + std::to_string(k_open_failed) +
                         ". file = FILE_compress.cpp line = "))
        << text;
    EXPECT_NE(std::string::npos, plain.find(". zip_file=" + archive + ", out_dir=" + tmp.path() + ".\n")) << text;
}

TEST(zip_to_file, failures_name_the_entry_and_the_archive_in_the_log)
{
    // Each string must appear somewhere in the log, in any order.
    struct row {
        const char* archive;
        std::vector<std::string> lines;  // each found in the log
    };
    const std::string crc = std::to_string(k_bad_crc);
    const std::string bad = std::to_string(k_bad_zip);
    const std::vector<row> table = {
        {"good/bad_crc.zip",
         {"E/ZIP: Zip to file failed with error " + crc + ". file = FILE_compress.cpp line = ",
          "three.txt.\n", "E/ZIP: UNZIP zip_to_file failed with err=" + crc + "\n",
          "E/ZIP: Zip to file failed with error err = " + crc + ". file = FILE_compress.cpp line = "}},
        {"hostile/dotdot_leading.zip",
         {"E/ZIP: Zip entry '../escape.txt' would land outside ", ": refused.\n",
          "E/ZIP: UNZIP zip_to_file failed with err=" + bad + "\n",
          "E/ZIP: Zip to file failed with error err = " + bad + ". file = FILE_compress.cpp line = "}},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.archive);
        rig::temp_dir tmp("zip");
        rig::log_capture log;
        // Only a non-zero status is required here; the exact codes are checked in the
        // hostile-archive test.
        EXPECT_NE(0, zip_to_file(k_fixtures + r.archive, tmp.path()));
        const std::string text = log.text();
        for (const std::string& line : r.lines) EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
        EXPECT_NE(std::string::npos, text.find("zip_file=" + k_fixtures + r.archive + ", out_dir=" + tmp.path() + ".\n"))
            << text;
    }
}

// Every archive in fixtures/zip/hostile/ must leave everything outside the
// output folder as it was. The table says what each one gives; an archive
// without a row fails the test, so a new fixture needs an expectation.
TEST(zip_to_file, hostile_archives_never_write_outside_the_output_folder)
{
    struct expectation {
        const char* archive;
        status_t code;
        // Paths expected inside the output folder, relative to it, sorted as list_tree gives them.
        std::vector<std::string> out_tree;
    };
    const std::vector<expectation> table = {
        {"absolute.zip", k_bad_zip, {"ok.txt"}},
        {"backslash.zip", k_bad_zip, {}},
        {"dotdot_folder.zip", k_bad_zip, {}},
        {"dotdot_inner.zip", k_bad_zip, {"sub/"}},
        {"dotdot_leading.zip", k_bad_zip, {}},
        {"empty.zip", k_open_failed, {}},
        {"garbage.zip", k_open_failed, {}},
        {"short_declared.zip", k_short_read, {}},
        // The link entry is skipped, so the file's folder does not exist.
        {"symlink_then_file.zip", errno_status(ENOENT), {}},
        {"symlink_only.zip", 0, {"readme.txt"}},
        {"truncated.zip", k_open_failed, {}},
    };
    // Must not exist after any run; it is removed after each check, so one leak cannot fail every
    // later run.
    const std::string escape_abs = "/tmp/skyrelm-zip-escape-absolute.txt";

    // The table must name exactly the files in the fixture folder: the size check catches an
    // archive added or removed, and the lookup below names an archive with no row.
    std::vector<std::string> archives = rig::list_tree(k_fixtures + "hostile/");
    ASSERT_EQ(table.size(), archives.size());
    for (const std::string& archive : archives) {
        const expectation* e = nullptr;
        // A linear lookup by name; e stays null for an archive the table lacks.
        for (const expectation& row : table)
            if (archive == row.archive) e = &row;
        ASSERT_NE(nullptr, e) << archive << " has no expectation";
        for (form f : {form::path, form::memory}) {
            SCOPED_TRACE(archive + (f == form::path ? " from path" : " from memory"));
            // root/ holds the output folder two levels down, so "../" and
            // "../../" both land inside root where we can see them.
            rig::temp_dir root("zip-hostile");
            // keep.txt, a/ and a/out/ are the only entries root should hold outside the output
            // tree, so a file placed by "../" or "../../" appears as an extra entry.
            ASSERT_TRUE(rig::write_file(root / "keep.txt", "keep"));
            const std::string out = root / "a/out/";
            ASSERT_EQ(0, ::mkdir((root / "a").c_str(), 0755));
            ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));

            EXPECT_EQ(e->code, unzip(f, k_fixtures + "hostile/" + archive, out, nullptr));

            std::vector<std::string> expected_root = {"a/", "a/out/", "keep.txt"};
            for (const std::string& p : e->out_tree) expected_root.push_back("a/out/" + p);
            // For absolute.zip this yields {"a/", "a/out/", "a/out/ok.txt", "keep.txt"}.
            std::sort(expected_root.begin(), expected_root.end());
            EXPECT_EQ(expected_root, rig::list_tree(root.path()));
            EXPECT_FALSE(rig::path_exists(escape_abs));
            ::unlink(escape_abs.c_str());
        }
    }
}

// A link already in the output folder (left by anything) is never followed.
TEST(zip_to_file, does_not_follow_a_link_already_in_the_output_folder)
{
    rig::temp_dir root("zip");
    ASSERT_EQ(0, ::mkdir((root / "outside").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((root / "out").c_str(), 0755));
    // out/dir is a link to the sibling folder outside; macosx.zip holds dir/b.txt, so following
    // the link would put b.txt in outside/.
    ASSERT_EQ(0, ::symlink((root / "outside").c_str(), (root / "out/dir").c_str()));

    // The extraction must fail rather than write through the link.
    EXPECT_NE(0, zip_to_file(k_fixtures + "good/macosx.zip", root / "out/"));
    EXPECT_TRUE(rig::list_tree(root / "outside/").empty());
    // The missing file is expected to read as an empty string.
    EXPECT_EQ("", rig::read_file(root / "outside/b.txt"));
}

TEST(zip_to_file, entry_name_rule)
{
    // Accepted: plain relative paths, a leading "./", and dots that do not form a whole ".."
    // component. Rejected: an empty name, an absolute path, any ".." component and any backslash.
    // For example, "a..b/c.." passes while "a/.." fails.
    const std::vector<std::pair<const char*, bool>> table = {
        {"a.txt", true},         {"dir/", true},           {"dir/sub/a.txt", true},
        {"./a.txt", true},       {"a..b/c..", true},       {"...", true},
        {"", false},             {"/etc/passwd", false},   {"../a", false},
        {"a/../../b", false},    {"a/..", false},          {"..", false},
        {"a\\b", false},         {"..\\a", false},         {"C:\\x", false},
    };
    for (const auto& [name, safe] : table) EXPECT_EQ(safe, zip_entry_name_is_safe(name)) << name;
}

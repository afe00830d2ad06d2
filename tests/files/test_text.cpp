// Control characters in outside text are shown, never passed to a terminal:
// the helper's table, and the log that uses it.
#include <gtest/gtest.h>

#include <string>

#include "files/FILE_text.h"
#include "rig/nginx_rig.h"
#include "services/hl_log.h"

TEST(text_escape_controls, table)
{
    struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "Resources/plugins/a.dll", "Resources/plugins/a.dll"},
        {"empty", "", ""},
        {"screen clear and title", "a\x1b[2J\x1b]0;owned\x07z", "a\\x1b[2J\\x1b]0;owned\\x07z"},
        {"every C0 byte is shown", std::string("\x00\x01\t\n\r\x1f", 6), "\\x00\\x01\\x09\\x0a\\x0d\\x1f"},
        {"delete", "a\x7f" "b", "a\\x7fb"},
        {"blank, tilde and backslash stay", " ~\\x", " ~\\x"},
        {"valid UTF-8 stays", "\xC3\xBC" "ber \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xBC" "ber \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"raw C1 bytes", "a\x9b" "31mb\x85", "a\\x9b31mb\\x85"},
        {"C1 written as UTF-8", "a\xC2\x9B" "31m \xC2\x85 \xC2\xA0", "a\\xc2\\x9b31m \\xc2\\x85 \xC2\xA0"},
        {"C1 byte after a cut sequence", "\xE2\x9b" "a", "\xE2\\x9ba"},
        {"C1 byte as a sequence's own part stays", "\xE2\x82\x9b", "\xE2\x82\x9b"},
        {"overlong and surrogate forms are no sequence", "\xC0\x80\xED\xA0\x80", "\xC0\\x80\xED\xA0\\x80"},
        {"stray bytes past the C1 range stay", "\xA0\xFF\xFE", "\xA0\xFF\xFE"},
        {"sequence cut at the end", "x\xE2\x82", "x\xE2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_escape_controls(c.in), c.out) << c.what;
        EXPECT_EQ(text_has_controls(c.in), c.in != c.out) << c.what;
        // Shown once, a text has nothing left to show.
        EXPECT_FALSE(text_has_controls(c.out)) << c.what;
    }
}

namespace {

double g_zero_time = 0;
double zero_clock() { return g_zero_time; }

class log_escape : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_set_clock(zero_clock);
        log_start(dir / "log.txt");
    }
    void TearDown() override
    {
        log_close();
        log_set_clock(nullptr);
    }
    std::string text()
    {
        flush_log();
        return rig::read_file(dir / "log.txt");
    }
    rig::temp_dir dir{"skyrelm-log"};
};

}  // namespace

TEST_F(log_escape, outside_text_cannot_drive_the_terminal)
{
    const std::string name = "Docs/\x1b[2J\x1b]0;title\x07name\r\nINS: forged line\xC2\x9B.txt";
    log_line(LOG_ERROR, "INS", "Cannot write %s", name.c_str());
    log_line(LOG_INFO, "INS", "Deleting file %s: %s\n", "a\tb", "");
    log_line(LOG_INFO, "INS", "%s", "\xC3\xBC" "ber");
    EXPECT_EQ(text(),
              "0:00:00.000 E/INS: Cannot write Docs/\\x1b[2J\\x1b]0;title\\x07name\\x0d\\x0aINS: forged "
              "line\\xc2\\x9b.txt\n"
              "0:00:00.000 I/INS: Deleting file a\\x09b: \n"
              "0:00:00.000 I/INS: \xC3\xBC" "ber\n");
}

// A line that grows past the line size by its escapes is cut between two
// escapes, and still ends in its newline.
TEST_F(log_escape, long_escaped_line_is_cut_between_escapes)
{
    log_line(LOG_INFO, "X", "%s", std::string(3000, '\x1b').c_str());
    const std::string line = text();
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size(), 4096u);
    EXPECT_EQ(line.back(), '\n');
    const std::string prefix = "0:00:00.000 I/X: ";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0);
    const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    EXPECT_EQ(body.size() % 4, 0u) << body.substr(body.size() - 8);
    EXPECT_GT(body.size(), 3000u);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

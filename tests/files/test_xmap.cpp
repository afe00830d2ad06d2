// The mapped reader: scanner cursor rules, header check, binary reads,
// embedded resources and the path rules.
#include <functional>

#include <gtest/gtest.h>

#include "files/FILE_ops.h"
#include "files/xmap.h"
#include "rig/nginx_rig.h"

namespace {

struct scan_case {
    const char* label;
    std::string text;
    std::function<std::string(xmap&)> op;  // result rendered as text
    std::string expected;
    long cursor;  // expected cursor offset from start; -1 = at end
};

std::string bracketed(const std::string& s) { return "[" + s + "]"; }

}  // namespace

TEST(Xmap, ScannerOperationsAndCursor)
{
    using std::string;
    auto int_of = [](xmap& m) { return std::to_string(m.read_int()); };
    auto dbl_of = [](xmap& m) { return std::to_string(m.read_double()); };
    const scan_case cases[] = {
        {"int sign pair", "-+12", int_of, "12", -1},
        {"int no digit test", "-12x", int_of, std::to_string(-(12 * 10 + ('x' - '0'))), -1},
        {"int stops on LF", "  7\n", int_of, "7", 3},
        {"int nothing", "   \n", int_of, "0", 3},
        {"int wraps in 32 bits", "4294967297 x", int_of, "1", 10},
        {"double fraction", "1.50", dbl_of, std::to_string(1.5), -1},
        {"double trailing minus", "3-", dbl_of, std::to_string(-3.0), -1},
        {"double stops on blank", " 0.125 9", dbl_of, std::to_string(0.125), 6},
        {"word longer than keyword", "  BETAS 1",
         [](xmap& m) { return std::to_string(m.match_word("BETA", 0, 0)); }, "0", 2},
        {"word then tab", "BETA\tx", [](xmap& m) { return std::to_string(m.match_word("BETA", 0, 0)); },
         "1", 4},
        {"word at end, line end ok", "BETA",
         [](xmap& m) { return std::to_string(m.match_word("BETA", 1, 0)); }, "1", -1},
        {"word at end, line end not ok", "BETA",
         [](xmap& m) { return std::to_string(m.match_word("BETA", 0, 0)); }, "0", 0},
        {"word before CR", "BETA\r\n", [](xmap& m) { return std::to_string(m.match_word("BETA", 1, 0)); },
         "1", 4},
        {"word before delimiter", "BETA,x",
         [](xmap& m) { return std::to_string(m.match_word("BETA", 0, ',')); }, "1", 4},
        {"line prefix of longer word", "  BETAS 1\nnext",
         [](xmap& m) { return std::to_string(m.match_line_prefix("BETA")); }, "1", 10},
        {"line prefix miss restores blanks", "  ALPHA\n",
         [](xmap& m) { return std::to_string(m.match_line_prefix("BETA")); }, "0", 0},
        {"read_line keeps inner and trailing blanks", "  abc def  \r\n\n   next",
         [](xmap& m) { string s; m.read_line(&s); return bracketed(s); }, "[abc def  ]", 17},
        {"read_line unfinished last line", "tail end",
         [](xmap& m) { string s; m.read_line(&s); return bracketed(s); }, "[tail end]", -1},
        {"NUL ends a line", string("ab\0cd", 5),
         [](xmap& m) { string s; m.read_line(&s); return bracketed(s); }, "[ab]", 3},
        {"read_line_raw drops one blank", "   ab\nx",
         [](xmap& m) { string s; m.read_line_raw(&s); return bracketed(s); }, "[  ab]", 6},
        {"read_word stops on tab", "  word\tx",
         [](xmap& m) { string s; m.read_word(&s); return bracketed(s); }, "[word]", 6},
        {"read_until consumes delimiter", "key=value",
         [](xmap& m) { string s; int r = m.read_until(&s, '='); return bracketed(s) + std::to_string(r); },
         "[key]1", 4},
        {"read_until stops on blank", "key value",
         [](xmap& m) { string s; int r = m.read_until(&s, '='); return bracketed(s) + std::to_string(r); },
         "[key]0", 3},
        {"read_field keeps blanks, steps over delimiter", " a b,c",
         [](xmap& m) { string s; m.read_field(&s, ','); return bracketed(s); }, "[a b]", 5},
        {"read_field stays on line end", "a b\nc",
         [](xmap& m) { string s; m.read_field(&s, ','); return bracketed(s); }, "[a b]", 3},
    };
    rig::temp_dir tmp("skyrelm_files");
    ASSERT_FALSE(tmp.path().empty());
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.label);
        rig::write_file(tmp / "scan.txt", c.text);
        xmap m(tmp.path() + "scan.txt");
        ASSERT_TRUE(m.loaded());
        EXPECT_EQ(c.op(m), c.expected);
        long expected_cursor = c.cursor < 0 ? static_cast<long>(c.text.size()) : c.cursor;
        EXPECT_EQ(m.cursor - m.start, expected_cursor);
    }
}

TEST(Xmap, CheckFileHeaders)
{
    const std::string servers = "I\r\n10 version\r\nSERVERS\r\n";
    const int v1000[] = {1000, 0};
    const int v10[] = {5, 10, 0};
    struct header_case {
        const char* label;
        std::string text;
        const int* versions;
        const char* keyword;
        int expected;
        std::string body;  // the bytes from the cursor on, when accepted
    } cases[] = {
        {"version not accepted", servers, v1000, "SERVERS", 0, ""},
        {"accepted with keyword", servers, v10, "SERVERS", 10, ""},
        {"byte-order mark", "\xEF\xBB\xBF" + servers, v10, "SERVERS", 10, ""},
        {"A header, body follows", "A\n10 version\nSERVERS\nbody 1\n", v10, "SERVERS", 10, "body 1\n"},
        {"no keyword asked", "I\n10 version\nrest", v10, nullptr, 10, "rest"},
        {"wrong first byte", "X\n10 version\nSERVERS\n", v10, "SERVERS", 0, ""},
        {"keyword missing", "I\n10 version\nOTHER\n", v10, "SERVERS", 0, ""},
        {"keyword only a prefix", "I\n10 version\nSERVERSX\n", v10, "SERVERS", 0, ""},
    };
    rig::temp_dir tmp("skyrelm_files");
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.label);
        rig::write_file(tmp / "head.txt", c.text);
        xmap m(tmp.path() + "head.txt");
        std::string notice;
        EXPECT_EQ(m.check_file(XMAP_TEXT, c.versions, c.keyword, &notice), c.expected);
        if (c.expected) {
            EXPECT_EQ(notice, "version");
            EXPECT_EQ(std::string(m.cursor, m.end), c.body);
        }
    }
}

TEST(Xmap, BinaryHeaderAndByteOrder)
{
    rig::temp_dir tmp("skyrelm_files");
    const int v7[] = {7, 0};
    rig::write_file(tmp / "le.bin", std::string("i\x07\0\0\0\x34\x12", 7));
    rig::write_file(tmp / "be.bin", std::string("a\0\0\0\x07\x12\x34", 7));
    for (const char* name : {"le.bin", "be.bin"}) {
        SCOPED_TRACE(name);
        xmap m(tmp.path() + name);
        EXPECT_EQ(m.check_file(XMAP_BINARY, v7, nullptr, nullptr), 7);
        EXPECT_EQ(m.read_int16(), 0x1234);
        EXPECT_EQ(m.cursor, m.end);
    }
}

TEST(Xmap, BinaryReadsBeyondTheEndWarnAndStay)
{
    rig::temp_dir tmp("skyrelm_files");
    rig::write_file(tmp / "two.bin", "\x01\x02");
    xmap m(tmp.path() + "two.bin");
    ASSERT_TRUE(m.loaded());
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.read_int32(), 0);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Trying to scan beyond the end of the file!"), std::string::npos);
    EXPECT_NE(said.find(tmp.path() + "two.bin"), std::string::npos);
    EXPECT_EQ(m.cursor, m.start);
    EXPECT_EQ(m.read_int16(), 0x0201);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.read_byte(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("beyond the end"), std::string::npos);
    EXPECT_EQ(m.cursor, m.end);
}

TEST(Xmap, EmbeddedResources)
{
    const int v10[] = {10, 0};
    for (const char* name : {"RESOURCE:test_resource.txt", "RESOURCE:TEST_Resource.TXT"}) {
        SCOPED_TRACE(name);
        xmap m(name);
        ASSERT_TRUE(m.loaded());
        EXPECT_EQ(m.borrowed, 1u);
        EXPECT_EQ(m.check_file(XMAP_TEXT, v10, "TESTRES", nullptr), 10);
        std::string line;
        m.read_line(&line);
        EXPECT_EQ(line, "embedded  line one");
        EXPECT_EQ(m.read_int(), 42);
        EXPECT_EQ(m.read_int(), -7);
        EXPECT_EQ(m.read_double(), 2.25);
        m.close();
        EXPECT_FALSE(m.loaded());
    }
    xmap missing("RESOURCE:not_embedded.txt");
    EXPECT_FALSE(missing.loaded());
}

TEST(Xmap, FilesThatDoNotLoad)
{
    rig::temp_dir tmp("skyrelm_files");
    rig::write_file(tmp / "empty.txt", "");
    rig::write_file(tmp / "small.txt", "0123456789");
    for (std::string p : {tmp.path() + "missing.txt", tmp.path() + "empty.txt", tmp.path()}) {
        SCOPED_TRACE(p);
        xmap m(p);
        EXPECT_FALSE(m.loaded());
        EXPECT_EQ(m.cursor, nullptr);
    }
    // A view that would reach past the end of the file is refused rather
    // than faulting on first touch.
    xmap too_long(tmp.path() + "small.txt", 0, 1 << 20);
    EXPECT_FALSE(too_long.loaded());
}

TEST(Xmap, OffsetLeadIn)
{
    rig::temp_dir tmp("skyrelm_files");
    std::string text(9000, 'a');
    text[4099] = 'X';
    rig::write_file(tmp / "big.txt", text);
    xmap m(tmp.path() + "big.txt", 4099);
    ASSERT_TRUE(m.loaded());
    EXPECT_EQ(*m.cursor, 'X');
    EXPECT_EQ(m.end - m.cursor, 9000 - 4099);
    xmap part(tmp.path() + "big.txt", 4099, 10);
    ASSERT_TRUE(part.loaded());
    EXPECT_EQ(std::string(part.cursor, part.end), "Xaaaaaaaaa");
}

TEST(XmapDeathTest, PathRulesAndBadType)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(xmap("folder\\file.txt"), testing::ExitedWithCode(1), "I got a bad dirchar!");
    // The prefix is case-sensitive: this is a relative path holding ':'.
    EXPECT_EXIT(xmap("resource:test_resource.txt"), testing::ExitedWithCode(1), "bad dirchar");
    EXPECT_EXIT(
        {
            FILE_base_folder = "/opt/sky/";
            xmap m("data//opt/sky/x.txt");
        },
        testing::ExitedWithCode(1), "not Skyrelm-System relative");
    EXPECT_EXIT(
        {
            xmap m("RESOURCE:test_resource.txt");
            m.check_file(7, nullptr, nullptr, nullptr);
        },
        testing::ExitedWithCode(1), "Bad check_file type!");
    // An absolute path in the drive form is not checked.
    xmap drive("C:\\nowhere/x.txt");
    EXPECT_FALSE(drive.loaded());
}

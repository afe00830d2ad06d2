// Command-line options: the parser, the look-ups, the informational answers
// in-process and through the real executable.
#include <gtest/gtest.h>

#include <map>

#include "services/hl_options.h"
#include "ui_test_util.h"

namespace {

// The destructor parses an empty command line, which leaves no options set, as the first table row
// shows. Each test declares this first, so the reset also happens when an ASSERT returns early,
// and no options carry over into the next test.
struct options_reset {
    ~options_reset() { parse_options(""); }
};

}  // namespace

TEST(Options, ParserTable)
{
    options_reset reset;
    using map = std::map<std::string, std::string>;
    // The table pins down the tokenizer. Blanks, tabs, CR and LF all separate tokens. Double
    // quotes group blanks and are removed, whether they wrap the value or the whole token. An
    // unclosed quote runs to the end of the text. Only the first '=' splits the name from the
    // value. A name can be any token, not just one starting with "--".
    struct Case { const char* text; map expected; } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"--version", {{"--version", ""}}},
        {"--lang=fr\t--num_workers=3\r\n", {{"--lang", "fr"}, {"--num_workers", "3"}}},
        {"--a=1 --b --a=2", {{"--a", "2"}, {"--b", ""}}},  // a later token replaces
        {"--x=\"a b\"  --y", {{"--x", "a b"}, {"--y", ""}}},
        {"\"--log_path=/tmp/my logs/log.txt\" SCN/home/", {{"--log_path", "/tmp/my logs/log.txt"}, {"SCN/home/", ""}}},
        {"\"/home/me/My Sim/\" --os=LIN", {{"/home/me/My Sim/", ""}, {"--os", "LIN"}}},
        {"--pref:key=val=ue", {{"--pref:key", "val=ue"}}},
        {"=orphan --k=", {{"--k", ""}}},  // an empty name is not stored
        {"--open=\"never closed", {{"--open", "never closed"}}},
    };
    for (const Case& c : cases) {
        parse_options(c.text);
        // all_options returns the whole map, so extra or missing entries fail the row, not just
        // wrong values.
        EXPECT_EQ(all_options(), c.expected) << c.text;
    }
}

TEST(Options, LookupsAndScriptedRun)
{
    options_reset reset;
    parse_options("--lang=de --flag");
    EXPECT_TRUE(has_option("--flag"));
    EXPECT_EQ(option_value("--flag"), "");
    EXPECT_EQ(option_value("--lang"), "de");
    EXPECT_FALSE(has_option("--lan"));  // exact names only
    EXPECT_EQ(option_value("--missing"), "");

    // Only the exact names --fps_test, --qa_script and --script mark a scripted run, with or
    // without a value. Longer names that merely start with one of them do not.
    struct Case { const char* text; bool scripted; } cases[] = {
        {"--fps_test", true}, {"--qa_script=x", true}, {"--script", true},
        {"--scripted", false}, {"", false}, {"--fps_test_x", false},
    };
    for (const Case& c : cases) {
        parse_options(c.text);
        EXPECT_EQ(is_scripted_run(), c.scripted) << c.text;
    }
}

TEST(Options, CommandLineFromArgv)
{
    const char* argv[] = {"prog", "--lang=fr", "--log_path=/tmp/a b/log.txt", "SCN/x/", "tab\there"};
    // The program name is dropped, and the remaining arguments are joined with single blanks. Only
    // arguments holding a blank or a tab are wrapped in double quotes. Here "--log_path=/tmp/a
    // b/log.txt" and "tab\there" are quoted, while "SCN/x/" is not.
    EXPECT_EQ(command_line_from_argv(5, argv), "--lang=fr \"--log_path=/tmp/a b/log.txt\" SCN/x/ \"tab\there\"");
    // With argc 1 there is only the program name, so the result is empty.
    EXPECT_EQ(command_line_from_argv(1, argv), "");

    // What the join produces, the parser takes apart again.
    options_reset reset;
    // argc 4 stops before the tab argument. The quoted log path must come back from the parser as
    // one value, blank included.
    parse_options(command_line_from_argv(4, argv));
    EXPECT_EQ(option_value("--log_path"), "/tmp/a b/log.txt");
    EXPECT_TRUE(has_option("SCN/x/"));
}

TEST(Options, InformationalAnswers)
{
    options_reset reset;
    // prefix_only rows compare only the start of the output, for answers whose full text is long.
    // answered says whether answer_informational_options claims the command line.
    struct Case { const char* text; bool answered; const char* output; bool prefix_only; } cases[] = {
        {"--version", true, "Skyrelm Installer 3.34r1\n", false},
        {"--fps_test", true, "FRAMERATE TEST\nA stationary framerate test is not meaningful.", true},
        {"--fps_test --load_smo=x.smo", false, "", false},
        {"--version --fps_test", true, "Skyrelm Installer 3.34r1\n", false},
        {"--fps_test --help", true, "FRAMERATE TEST\n", true},
        {"-h", true, "Usage: Skyrelm [options...]\n\n", true},
        {"--help", true, "Usage: Skyrelm [options...]\n\n", true},
        {"--cmnds", true, "sim/\n", false},
        {"--cmnds --version", true, "sim/\n", false},  // "--cmnds" is looked at first
        {"--cmnds=sim/", true, "none/\noperation/\n", false},
        {"--cmnds=sim/operation/", true, "quit\nscreenshot\n", false},
        {"--cmnds=sim/operation/quit", true, "", false},  // a whole name is not longer than itself
        {"--cmnds=nothing", true, "", false},
        {"--lang=fr SCN/home/", false, "", false},
    };
    for (const Case& c : cases) {
        parse_options(c.text);
        std::string out;
        // When the answer is false, out must also stay empty, because every such row expects "".
        EXPECT_EQ(answer_informational_options(out), c.answered) << c.text;
        if (c.prefix_only)
            EXPECT_EQ(out.compare(0, std::string(c.output).size(), c.output), 0) << c.text << "\n" << out;
        else
            EXPECT_EQ(out, c.output) << c.text;
    }

    // With "all", every command is listed by its full name, followed by its description, which
    // starts in a fixed column.
    parse_options("--cmnds=all");
    std::string all;
    ASSERT_TRUE(answer_informational_options(all));
    EXPECT_EQ(all,
              "sim/none/none                                      Do nothing at all!\n"
              "sim/operation/quit                                 Quit the simulation.\n"
              "sim/operation/screenshot                           Take a screenshot.\n");
}

// The real executable answers before any log exists: HOME points at an empty
// folder with a Desktop, which must stay empty.
TEST(Options, ExecutableAnswersInformationalOptions)
{
    const rig::temp_dir tmp("skyrelm_ui");
    const std::string dir = tmp.path();
    // The empty-path check matters because, without it, mkdir below would create "Desktop"
    // relative to the working folder instead of inside the temporary one.
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "Desktop").c_str(), 0755), 0);
    // HOME and XDG_CONFIG_HOME both point into the temporary folder, so the executable cannot read
    // or write the user's real home while it runs.
    const std::vector<std::string> env = {"HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "config"};

    struct Case { std::vector<std::string> args; const char* out; } cases[] = {
        {{"--version"}, "Skyrelm Installer 3.34r1\n"},
        {{"--cmnds"}, "sim/\n"},
        {{"--cmnds=all"},
         "sim/none/none                                      Do nothing at all!\n"
         "sim/operation/quit                                 Quit the simulation.\n"
         "sim/operation/screenshot                           Take a screenshot.\n"},
        {{"--cmnds=sim/operation/"}, "quit\nscreenshot\n"},
    };
    for (const Case& c : cases) {
        rig::run_result r = ui_test::run_installer(c.args, env);
        EXPECT_EQ(r.code, 0) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        // The log file is checked only at this Desktop path: an informational answer must exit 0
        // with exactly this output and must not create it.
        EXPECT_FALSE(rig::path_exists(dir + "Desktop/Skyrelm Installer Log.txt")) << c.args[0];
    }
}

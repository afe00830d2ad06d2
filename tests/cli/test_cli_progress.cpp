// skyrelm-cli's progress line, read as a user sees it: on a terminal (a
// pseudo-terminal) redrawn in place, else a line now and then; percent,
// bytes, the summed rate, time left and each mirror's rate or "paused";
// --quiet drops it, --verbose adds the engine's statistics lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace {

struct cli_progress : clifix::cli_rig {};

// "512.0 kB", "1.2 MB", "80 B": bytes.
double bytes_of(const std::string& text)
{
    const double value = std::atof(text.c_str());
    if (text.find(" GB") != std::string::npos) return value * 1e9;
    if (text.find(" MB") != std::string::npos) return value * 1e6;
    if (text.find(" kB") != std::string::npos) return value * 1e3;
    return value;
}

struct progress {
    std::string text;
    double percent = 0, done = 0, total = 0, rate = 0, left = 0;  // bytes, bytes/s, seconds
    struct row {
        std::string label;
        bool paused = false;
        double rate = 0;
    };
    std::vector<row> rows;
};

// The progress lines of a run's output, in order: every piece between line
// ends and carriage returns that reads as one, trailing blanks dropped.
std::vector<progress> progress_lines(const std::string& output, std::string* not_parsed)
{
    static const std::regex head(R"(^\[ *([0-9.]+)%\] (\S+ \S+) of (\S+ \S+)  (\S+ \S+)/s  ([0-9:]+) left(.*)$)");
    static const std::regex row(R"(^ \| (.+?) (paused|(\S+ \S+)/s)$)");
    std::vector<progress> lines;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find_first_of("\r\n", start);
        if (end == std::string::npos) end = output.size();
        std::string piece = output.substr(start, end - start);
        start = end + 1;
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        if (piece.empty() || piece[0] != '[') continue;
        std::smatch m;
        if (!std::regex_match(piece, m, head)) {
            *not_parsed += piece + "\n";
            continue;
        }
        progress p;
        p.text = piece;
        p.percent = std::atof(m[1].str().c_str());
        p.done = bytes_of(m[2]);
        p.total = bytes_of(m[3]);
        p.rate = bytes_of(m[4]);
        const std::string left = m[5];
        const size_t colon = left.rfind(':');
        p.left = std::atof(left.substr(colon + 1).c_str()) + 60 * std::atof(left.substr(0, colon).c_str());
        std::string rest = m[6];
        while (!rest.empty()) {
            const size_t next = rest.find(" | ", 3);
            const std::string part = rest.substr(0, next);
            rest = next == std::string::npos ? "" : rest.substr(next);
            std::smatch r;
            if (!std::regex_match(part, r, row)) {
                *not_parsed += piece + "\n";
                break;
            }
            p.rows.push_back({r[1], r[2] == "paused", r[2] == "paused" ? 0 : bytes_of(r[3])});
        }
        lines.push_back(p);
    }
    return lines;
}

// A human-readable amount is rounded to its last digit: 0.05 of its unit.
double rounding_of(double bytes) { return bytes >= 1e6 ? 0.05e6 : bytes >= 1e3 ? 50 : 0.5; }

// Runs skyrelm-cli on a pseudo-terminal (python3's pty): its standard
// input, output and error are that terminal.
rig::run_result run_on_terminal(const std::vector<std::string>& env, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                     "import os, pty, sys\n"
                                     "sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))\n"};
    for (const std::string& a : rig::cli_command(env, args)) argv.push_back(a);
    rig::run_options options;
    options.bound_seconds = 240;
    return rig::run(argv, options);
}

}  // namespace

// On a terminal: the line is redrawn in place (carriage returns) while the
// job runs and ends with a line end. One mirror answers 503, so its row
// says "paused" while the other sends slowly; the summed rate is the sum of
// the rows, time left follows from bytes left over that rate, the percent
// only grows and the last line reads 100% with nothing left.
TEST_F(cli_progress, ProgressLineOnATerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_mirrors(2, "128k"));
    ASSERT_NO_FATAL_FAILURE(publish(clifix::release(1)));
    mirrors->set_fault(0, rig::mirror_fault::slow_body);
    mirrors->set_fault(1, rig::mirror_fault::unavailable);
    const rig::run_result r = run_on_terminal(env, {"install", install, "--scenery=none", "--modified=keep"});
    ASSERT_TRUE(r.ended) << r.out;
    ASSERT_EQ(r.code, 0) << r.out;

    std::string not_parsed;
    const std::vector<progress> lines = progress_lines(r.out, &not_parsed);
    EXPECT_EQ(not_parsed, "");
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_NE(r.out.find("\r["), std::string::npos) << "the line is not redrawn in place";
    // The terminal turns each line end into "\r\n"; a redraw is "\r" alone.
    const size_t last = r.out.rfind(lines.back().text);
    const size_t after = r.out.find_first_not_of(' ', last + lines.back().text.size());
    EXPECT_EQ(r.out.compare(after, 2, "\r\n"), 0) << "the last progress line has no line end";

    // Once every payload is in, the job lets go of its mirrors: the lines at
    // 100% have no rows, and the last one's rate is the whole job's average.
    int paused = 0, timed = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const progress& p = lines[i];
        SCOPED_TRACE(p.text);
        if (i > 0) {
            EXPECT_GE(p.percent, lines[i - 1].percent);
        }
        if (p.percent == 100 && p.rows.empty()) continue;
        ASSERT_EQ(p.rows.size(), 2u);
        EXPECT_EQ(p.rows[0].label, "Mirror 1");
        EXPECT_EQ(p.rows[1].label, "Mirror 2");
        double sum = 0, slack = rounding_of(p.rate);
        for (const progress::row& row : p.rows) {
            sum += row.rate;
            slack += rounding_of(row.rate);
        }
        EXPECT_NEAR(p.rate, sum, slack);
        paused += p.rows[1].paused;
        EXPECT_FALSE(p.rows[0].paused);
        if (p.percent < 100 && p.rate > 0) {
            // The bytes are rounded to a tenth of their unit, the rate too.
            const double expected = (p.total - p.done) / p.rate;
            const double slack_s = (rounding_of(p.total) + rounding_of(p.done)) / p.rate +
                                   expected * rounding_of(p.rate) / p.rate + 1;
            EXPECT_NEAR(p.left, expected, slack_s);
            timed += p.left > 0;
        }
    }
    EXPECT_GT(paused, 0) << "no line showed the refusing mirror paused";
    EXPECT_GT(timed, 0) << "no line showed time left";
    EXPECT_LT(lines.front().percent, 100.0);
    EXPECT_EQ(lines.back().percent, 100.0);
    EXPECT_GT(lines.back().rate, 0);
    EXPECT_EQ(lines.back().left, 0.0);
    EXPECT_EQ(lines.back().done, lines.back().total);
    EXPECT_NE(r.out.find("Summary: install into"), std::string::npos) << r.out;
}

// Without a terminal the line is printed whole every few seconds and at
// the job's end, never redrawn. --quiet drops it;
// --verbose adds the engine's statistics on standard error, which otherwise
// go to the log only.
TEST_F(cli_progress, QuietAndVerbose)
{
    ASSERT_NO_FATAL_FAILURE(start_mirrors(2));
    ASSERT_NO_FATAL_FAILURE(publish(clifix::release(1, 60000)));
    struct row {
        std::vector<std::string> flags;
        bool progress, statistics;
    } rows[] = {
        {{}, true, false},
        {{"--quiet"}, false, false},
        {{"--verbose"}, true, true},
        {{"--quiet", "--verbose"}, false, true},
    };
    int n = 0;
    for (const row& c : rows) {
        std::string name;
        for (const std::string& f : c.flags) name += f + " ";
        SCOPED_TRACE(name);
        const std::string target = tmp.path() + "install" + std::to_string(n) + "/";
        const std::string log = tmp.path() + "run" + std::to_string(n++) + ".log";
        std::vector<std::string> args = {"install", target, "--scenery=none", "--log_path=" + log};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        rig::run_options options;
        options.split_stderr = true;
        const rig::run_result r = rig::run(rig::cli_command(env, args), options);
        ASSERT_EQ(r.code, 0) << r.out << r.err;

        std::string not_parsed;
        const std::vector<progress> lines = progress_lines(r.out + r.err, &not_parsed);
        EXPECT_EQ(not_parsed, "");
        if (c.progress) {
            // A short job: the line of the scan before it holds back its
            // first line for a few seconds, the last comes at its end.
            ASSERT_GE(progress_lines(r.err, &not_parsed).size(), 1u) << r.err;
            EXPECT_EQ(lines.back().percent, 100.0) << r.err;
        } else {
            EXPECT_EQ(lines.size(), 0u) << r.err;
        }
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "redrawn without a terminal";
        EXPECT_NE(r.out.find("Summary: install into " + target), std::string::npos) << r.out;
        for (const char* statistic : {"Start time: ", "Files: ", "Complete: yes"}) {
            EXPECT_EQ(r.err.find(statistic) != std::string::npos, c.statistics) << statistic << "\n" << r.err;
            EXPECT_EQ(r.out.find(statistic), std::string::npos) << statistic;
            EXPECT_NE(rig::read_file(log).find(statistic), std::string::npos) << statistic;
        }
    }
}

// Command-line options and the informational options answered before any log
// or window exists.
//
// Sections: parser | look-ups | informational answers | argv joining
#include "services/hl_options.h"

#include <cstdio>
#include <cstdlib>
#include <set>

// Printed, followed by a newline, as the whole answer to --version.
const char* const APP_VERSION_NAME = "Skyrelm Installer 3.34r1";

namespace {

// Name to value, refilled by each parse_options call; a later duplicate overwrites the earlier
// one, and a name given without '=' maps to an empty string, so option_value cannot tell "--x"
// from "--x=".
std::map<std::string, std::string> g_options;

// The separators shared by the parser and by command_line_from_argv; an argument holding any of
// them is wrapped in quotes so that the parser reads it back as one token.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The key commands the installer registers; "--cmnds" lists them.
struct command_row { const char* name; const char* description; };
// Listed in this order by --cmnds=all; prefix listings are re-sorted and de-duplicated instead.
const command_row k_commands[] = {
    {"sim/none/none", "Do nothing at all!"},
    {"sim/operation/quit", "Quit the simulation."},
    {"sim/operation/screenshot", "Take a screenshot."},
};

// Answered only for --fps_test without --load_smo.
const char k_fps_test_text[] =
    "FRAMERATE TEST\n"
    "A stationary framerate test is not meaningful. Therefore, an fps test must\n"
    "be done while using a replay file.\n"
    "Specify a replay the --load_smo=X option, where X is usually a file in\n"
    "Output/replays/ or Output/movies/\n";

const char k_usage_text[] =
    "Usage: Skyrelm [options...]\n\n"
    "Options are separated by blanks. An option is a name, or a name, '=' and a\n"
    "value; a value holding blanks is written in double quotes, for example\n"
    "--log_path=\"/home/me/My Logs/installer.txt\". When an option is given twice,\n"
    "the later one counts.\n\n"
    "GENERAL OPTIONS\n"
    "  --version               Print the program's version and quit.\n"
    "  -h, --help              Print this text and quit.\n"
    "  --cmnds[=PREFIX]        List the key commands below PREFIX and quit;\n"
    "                          --cmnds=all lists every command with its description.\n"
    "  --log_path=FILE         Write the log to FILE instead of\n"
    "                          \"Skyrelm Installer Log.txt\" on the desktop.\n"
    "  --os=LIN|IBM|APL|ALL    Platform whose files an install fetches.\n"
    "  --lang=CODE             Interface language: en, fr, de, ru or es.\n"
    "  --translate_test        Show every translatable text as X characters.\n"
    "  --missing_strings       Record texts without a translation in\n"
    "                          \"Untranslated Strings.txt\".\n"
    "  --num_workers=N         Number of worker threads.\n"
    "  --lock_main_thread      Bind the main thread to the first processor.\n"
    "  --monitor_offset_x=N, --monitor_offset_y=N\n"
    "                          Position of the window.\n\n"
    "SERVER OPTIONS\n"
    "  --server=HOST/PATH/     Download from this server only.\n"
    "  --add_server=HOST/PATH/ Add a server to the list from the lookup server.\n"
    "  --server_clone=N, --install_name=NAME\n"
    "                          Further overrides of the server list.\n\n"
    "OPTIONS THAT SET PREFERENCES\n"
    "  --pref:KEY=VALUE        Use VALUE for the preference KEY during this run;\n"
    "                          the preferences file is not changed by it.\n\n"
    "OPTIONS THAT SWITCH HARDWARE ACCELERATION OFF OR FORCE IT ON\n"
    "  --force_run             Start even when the graphics driver is too old.\n"
    "  --limited_glsl, --unlimited_glsl\n"
    "  --no_aniso_filtering, --no_array_tex, --use_array_tex, --no_fbo_blit,\n"
    "  --no_fence, --no_gpu_shader4, --no_idx_vram, --no_instancing, --no_pbos,\n"
    "  --no_pinned, --no_shader_lod, --use_shader_lod, --no_srgb, --use_srgb,\n"
    "  --no_subtex, --no_tex_rg, --no_threaded_ogl, --no_timer, --no_ubos,\n"
    "  --num_units=N           Switch one capability of the graphics driver off\n"
    "                          or on, to work around driver faults.\n\n"
    "SCRIPTED RUNS AND THE FRAME-RATE TEST\n"
    "  --fps_test, --qa_script Scripted run: alerts go to the log only, fatal ones\n"
    "                          end the program with exit code 1.\n"
    "  --script                Scripted run; preferences are not saved at exit.\n"
    "  --load_smo=FILE         Replay file for a frame-rate test.\n\n"
    "CRASH REPORTS\n"
    "  --report_crash, --send_report, --dump_file=FILE\n"
    "                          Crash-report run: no log file is written.\n";

}  // namespace

// ---------------------------------------------------------------- parser

void parse_options(const std::string& text)
{
    // Each call replaces every option from a previous call.
    g_options.clear();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && is_blank(text[i])) ++i;
        if (i >= n) break;

        // A token opening with '"' is read in quoted mode; for "\"--log_path=/a b\"" the name
        // stops at '=' and the value runs to the closing quote, giving "/a b" with its blank.
        const bool quoted = text[i] == '"';
        if (quoted) ++i;
        // A quoted token keeps its blanks: its name ends at '=' or at the
        // closing quote, so a quoted argument is never split in two.
        size_t name_end = i;
        while (name_end < n && text[name_end] != '=' &&
               (quoted ? text[name_end] != '"' : !is_blank(text[name_end])))
            ++name_end;
        std::string name = text.substr(i, name_end - i);
        i = name_end;

        std::string value;
        if (i < n && text[i] == '=') {
            ++i;
            // A quoted value, as in --log_path="/a b"; with no closing quote the value takes the
            // rest of the text.
            if (i < n && text[i] == '"') {
                ++i;
                size_t close = text.find('"', i);
                if (close == std::string::npos) close = n;
                value = text.substr(i, close - i);
                i = close < n ? close + 1 : n;
                // The outer quote of a quoted token around a quoted value.
                if (quoted && i < n && text[i] == '"') ++i;
            } else if (quoted) {
                // Quoted token, unquoted value: blanks are kept up to the closing quote.
                size_t close = text.find('"', i);
                if (close == std::string::npos) close = n;
                value = text.substr(i, close - i);
                i = close < n ? close + 1 : n;
            } else {
                // A plain value ends at the first blank; any quote inside it stays as a literal
                // character.
                size_t end = i;
                while (end < n && !is_blank(text[end])) ++end;
                value = text.substr(i, end - i);
                i = end;
            }
        } else if (quoted && i < n && text[i] == '"') {
            // Skips the closing quote of a quoted name with no value, such as "\"--help\"".
            ++i;
        }
        // A token with an empty name, such as "=x" or "\"\"", is consumed but stored nowhere.
        if (!name.empty()) g_options[name] = value;
    }
}

// ---------------------------------------------------------------- look-ups

bool has_option(const std::string& name) { return g_options.count(name) != 0; }

std::string option_value(const std::string& name)
{
    auto it = g_options.find(name);
    // A missing option and an option with no value both answer an empty string.
    return it == g_options.end() ? std::string() : it->second;
}

bool is_scripted_run()
{
    // Broader than the alert route, which checks only --fps_test and --qa_script; under --script
    // alone, alerts are still shown.
    return has_option("--fps_test") || has_option("--qa_script") || has_option("--script");
}

const std::map<std::string, std::string>& all_options() { return g_options; }

// ---------------------------------------------------------------- informational answers

bool answer_informational_options(std::string& out)
{
    out.clear();
    // --cmnds outranks the others, which are tried in the order version, frame-rate test, help;
    // "--help --version" prints only the version.
    if (!has_option("--cmnds")) {
        if (has_option("--version")) {
            out = std::string(APP_VERSION_NAME) + "\n";
            return true;
        }
        if (has_option("--fps_test") && !has_option("--load_smo")) {
            out = k_fps_test_text;
            return true;
        }
        if (has_option("-h") || has_option("--help")) {
            out = k_usage_text;
            return true;
        }
        return false;
    }

    // A bare --cmnds gives an empty prefix, which lists every first level, here only "sim/".
    const std::string prefix = option_value("--cmnds");
    if (prefix == "all") {
        for (const command_row& c : k_commands) {
            char line[256];
            // Names are padded to 50 columns; a longer name pushes its description right.
            std::snprintf(line, sizeof line, "%-50s %s\n", c.name, c.description);
            out += line;
        }
        return true;
    }
    // Each matching name adds its next level after the prefix: with "sim/", "sim/none/none" finds
    // '/' at index 8 and adds "none/", and both operation commands add "operation/", kept once; a
    // name equal to the prefix is skipped.
    std::set<std::string> pieces;  // distinct, ascending byte order
    for (const command_row& c : k_commands) {
        const std::string name = c.name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t slash = name.find('/', prefix.size());
        pieces.insert(slash == std::string::npos ? name.substr(prefix.size())
                                                 : name.substr(prefix.size(), slash + 1 - prefix.size()));
    }
    for (const std::string& p : pieces) out += p + "\n";
    return true;
}

void parse_command_line(const std::string& text)
{
    parse_options(text);
    std::string answer;
    // Any answer goes to standard output and ends the process with code 0 before a log or window
    // exists; otherwise the parsed options remain for the look-ups.
    if (answer_informational_options(answer)) {
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
}

// ---------------------------------------------------------------- argv joining

std::string command_line_from_argv(int argc, const char* const* argv)
{
    std::string text;
    // Starts at 1, so argv[0] is left out; arguments are joined by single spaces.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_blank = false;
        for (char c : arg) has_blank |= is_blank(c);
        if (i > 1) text += ' ';
        // {"prog", "--log_path=/a b"} becomes "\"--log_path=/a b\"", which parse_options reads as
        // name --log_path with value "/a b".
        text += has_blank ? "\"" + arg + "\"" : arg;
    }
    return text;
}

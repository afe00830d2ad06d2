// skyrelm-cli: command line, help and exit codes of the headless front end.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "files/FILE_ops.h"
#include "installer/ins_run.h"
#include "sockets/UTL_http.h"
#include "thread/UTL_thread.h"
#include "services/hl_log.h"
#include "services/hl_options.h"

namespace {

// Fixed start of the help; help_text appends one row per OPTIONS entry after it and HELP_TAIL at
// the end.
const char* const HELP_HEAD =
    "Usage: skyrelm-cli COMMAND FOLDER [options]\n"
    "\n"
    "Installs and updates Skyrelm 10 without a display.\n"
    "\n"
    "Commands:\n"
    "  update FOLDER    bring an existing install up to date (also completes an\n"
    "                   interrupted install)\n"
    "  install FOLDER   new install into FOLDER, which must not exist yet\n"
    "  scenery FOLDER   add (--add) or remove (--remove) scenery cells\n"
    "  verify FOLDER    scan the install and report what differs from the release;\n"
    "                   changes nothing\n";

// These codes repeat the cli_exit values in cli.h, so a change to that enum has to be made here
// too.
const char* const HELP_TAIL =
    "\n"
    "Exit codes:\n"
    "  0  done (verify: the install matches the release)\n"
    "  1  failed (the reason is printed)\n"
    "  2  bad command line\n"
    "  3  nothing to do: already up to date\n"
    "  4  cancelled (Ctrl-C, or answer 3 to a question)\n"
    "  5  the next DVD is needed and there is no terminal to ask for it\n"
    "  6  verify: files differ from the release\n"
    "  7  another installer is working on the folder; nothing was changed\n";

// Every option the program accepts; parsing and the help text both come from
// here. An option with a value may be written "--name value" or
// "--name=value" (the engine reads the second form); one without a value
// takes none. A row without a name starts a group of the help text.
struct cli_option {
    const char* name;   // "--server"; null: `help` is a group heading
    const char* value;  // what the value looks like in the help; null: takes no value
    const char* help;   // lines after the first are indented to the text column
};

// Row order is the order of the help text; a named row added here is accepted by main's parser at
// once, because find_option searches this table. "--pref:" arguments are not listed and skip the
// lookup.
const cli_option OPTIONS[] = {
    {nullptr, nullptr, "Source (default: the mirrors named by the lookup server, SKYRELM_LOOKUP_URL):"},
    {"--dvd", nullptr,
     "read a DVD set from the optical drives; folders\n"
     "listed in SKYRELM_OPTICAL_ROOTS (colon-separated)\n"
     "count as drives"},
    {"--beta", nullptr, "the beta release instead of the final one"},
    {"--demo", nullptr, "the demo release instead of the final one"},
    {"--cdn", nullptr, "the content-delivery server list instead of the mirrors"},
    {"--server", "HOST/PATH/", "use only this server"},
    {"--add_server", "HOST/PATH/", "add a server to the list"},
    {"--server_clone", "N", "N more parallel downloads from the first server"},
    {"--install_name", "FOLDER", "use this version folder whatever the list says"},
    {"--proxy", "HOST:PORT", "HTTP proxy (also --pref:_proxy_host=HOST:PORT)"},
    {"--allow-downgrade", nullptr,
     "install a release older than the one installed in the\n"
     "folder (refused otherwise)"},
    {nullptr, nullptr, "What to install:"},
    {"--os", "ALL|APL|IBM|LIN", "platform whose files are installed (default LIN)"},
    {"--scenery", "SPEC",
     "install: default (the default regions), all, none,\n"
     "or cells (see --add)"},
    {"--add", "CELLS",
     "scenery: cells to add; comma-separated, each a cell by\n"
     "its south-west corner such as +40-120, a rectangle\n"
     "+30-130:+40-120, or \"all\""},
    {"--remove", "CELLS", "scenery: cells to remove, written as for --add"},
    {nullptr, nullptr, "Files you modified (neither the current nor an older released version):"},
    {"--modified", "ask|keep|overwrite",
     "ask: ask for each (answers read from standard input:\n"
     "1 overwrite/delete, 2 keep, 3 cancel, 4 overwrite/delete\n"
     "every modified file of that folder, 5 keep them all);\n"
     "keep: keep them; overwrite: replace or delete them.\n"
     "Default: ask with a terminal, else keep"},
    {nullptr, nullptr, "Other:"},
    {"--quiet", nullptr, "no progress line"},
    {"--verbose", nullptr, "the engine's statistics lines on standard error"},
    {"--log_path", "FILE",
     "log file (default: skyrelm-cli.log in $XDG_STATE_HOME/\n"
     "skyrelm/ or ~/.local/state/skyrelm/; skyrelm-cli-2.log\n"
     "... while another run holds it)"},
    {"--help", nullptr, "this text"},
};

// Where the help text of an option starts; a longer name and value gets a
// line of its own.
constexpr size_t HELP_COLUMN = 22;

// Heading rows become a blank line plus the heading. Option rows are padded to HELP_COLUMN, and
// the "+2" keeps at least two spaces before the text. "  --dvd" (7 characters) is padded to 22. "
// --server=HOST/PATH/" (21 characters) gives 21+2 > 22, so its text starts on the next line.
std::string help_text()
{
    std::string text = HELP_HEAD;
    for (const cli_option& o : OPTIONS) {
        if (!o.name) {
            text += std::string("\n") + o.help + "\n";
            continue;
        }
        std::string left = std::string("  ") + o.name + (o.value ? std::string("=") + o.value : "");
        if (left.size() + 2 > HELP_COLUMN) left += "\n" + std::string(HELP_COLUMN, ' ');
        else left.resize(HELP_COLUMN, ' ');
        text += left;
        // Each newline inside the help string is followed by HELP_COLUMN spaces, so continuation
        // lines line up under the first line's text.
        for (const char* h = o.help; *h; ++h) {
            text += *h;
            if (*h == '\n') text += std::string(HELP_COLUMN, ' ');
        }
        text += "\n";
    }
    return text + HELP_TAIL;
}

// Exact match on the part before any '='; heading rows are never matched because their name is
// null.
const cli_option* find_option(const std::string& name)
{
    for (const cli_option& o : OPTIONS)
        if (o.name && name == o.name) return &o;
    return nullptr;
}

// Prints to standard error and returns EXIT_USAGE, so callers can write "return usage(...)"
// straight out of main.
int usage(const std::string& problem)
{
    std::fprintf(stderr, "skyrelm-cli: %s\n(skyrelm-cli --help for help)\n", problem.c_str());
    return EXIT_USAGE;
}

// Appends to out without clearing it, and empty items are dropped: "a,,b," gives "a" and "b", and
// "" gives nothing. The "<=" lets the last item, the one with no comma after it, be taken.
void split_list(const std::string& text, std::vector<std::string>& out)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// Only stores to the atomic flag, which is all the handler does in signal context; cli_run's loops
// poll cli_interrupted and end the run.
void on_interrupt(int) { cli_interrupted.store(true); }

// Callback for set_engine_console; the user pointer is unused, and each line is flushed as it is
// written.
void print_console_line(const char* line, void*)
{
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// The default log's folder: $XDG_STATE_HOME/skyrelm/, else
// ~/.local/state/skyrelm/, created 0700 where missing. A place only this user
// can write, unlike the shared temp folder, where another account could plant
// a link under the log's name.
std::string default_log_folder()
{
    std::string folder;
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG_STATE_HOME is used only when it is an absolute path; otherwise HOME is tried, then the
    // password entry.
    if (state && state[0] == '/') {
        folder = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        // No absolute home folder: the empty string tells open_log to run without a log.
        if (!home || home[0] != '/') return "";
        folder = std::string(home) + "/.local/state";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes were trimmed first, so "/s//" becomes "/s/skyrelm/".
    folder += "/skyrelm/";
    // Calls mkdir on every prefix that ends before a '/', e.g. "/home", "/home/u", …,
    // ".../skyrelm". Errors are ignored here; a folder that could not be made shows up later as a
    // failure of log_start.
    for (size_t i = 1; i < folder.size(); ++i)
        if (folder[i] == '/') mkdir(folder.substr(0, i).c_str(), 0700);  // existing ones: EEXIST
    return folder;
}

// Opens the log; without --log_path a run that finds the default log held by
// another live run takes the next name instead of waiting or sharing it.
void open_log(cli_args& args, bool given)
{
    std::string why;
    int opened = LOG_OPEN_FAILED;
    if (given) {
        opened = log_start(args.log_path, &why);
    } else {
        const std::string folder = default_log_folder();
        if (folder.empty()) {
            std::fprintf(stderr, "skyrelm-cli: warning: no log file: no home folder to keep it in\n");
            return;
        }
        // Tries skyrelm-cli.log, then skyrelm-cli-2.log up to skyrelm-cli-9.log, stopping at the
        // first result other than LOG_OPEN_BUSY. If all nine are busy, opened stays busy and the
        // warning below is printed; args.log_path keeps the last name tried.
        for (int i = 1; i <= 9; ++i) {
            args.log_path = folder + (i == 1 ? std::string("skyrelm-cli") : "skyrelm-cli-" + std::to_string(i)) + ".log";
            opened = log_start(args.log_path, &why);
            if (opened != LOG_OPEN_BUSY) break;
        }
    }
    // A missing log is only a warning; the run goes on.
    if (opened != LOG_OPENED) std::fprintf(stderr, "skyrelm-cli: warning: no log file: %s\n", why.c_str());
}

}  // namespace

// Order matters: arguments are checked, then handed to the engine's option store, then read back
// through has_option/option_value. Every usage error returns before the log is opened, the signal
// handlers are set or the threads start.
int main(int argc, char** argv)
{
    std::vector<std::string> words, options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Help wins as soon as it is reached, but an earlier bad option has already returned
        // EXIT_USAGE.
        if (a == "-h" || a == "--help") {
            std::fputs(help_text().c_str(), stdout);
            return EXIT_OK;
        }
        // Anything not starting with "--", including "-x", counts as a positional word.
        if (a.rfind("--", 0) != 0) {
            words.push_back(a);
            continue;
        }
        // Preferences ("--pref:NAME=VALUE") go to the engine as they are.
        if (a.rfind("--pref:", 0) != 0) {
            // Both "--name value" and "--name=value" are normalised to the second form. For
            // example, "--server" "h/p/" becomes "--server=h/p/".
            const size_t equals = a.find('=');
            const std::string name = a.substr(0, equals);
            const cli_option* o = find_option(name);
            if (!o) return usage("unknown option " + name);
            if (!o->value && equals != std::string::npos) return usage(name + " takes no value");
            if (o->value && equals == std::string::npos) {
                if (i + 1 >= argc) return usage("missing value after " + a);
                a += "=" + std::string(argv[++i]);
            }
        }
        options.push_back(a);
    }
    // Exactly a command and a folder; extra or missing words are a usage error.
    if (words.size() != 2) return usage("expected a command and a folder");

    // The engine reads server overrides and --os from the process's options.
    std::vector<const char*> joined{"skyrelm-cli"};
    // Option strings stay alive in options for the whole of main, and "skyrelm-cli" fills the
    // argv[0] slot.
    for (const std::string& o : options) joined.push_back(o.c_str());
    // Must come before any has_option or option_value call below, which read what this stores.
    parse_options(command_line_from_argv(static_cast<int>(joined.size()), joined.data()));

    cli_args args;
    const std::string& cmd = words[0];
    if (cmd == "update") args.command = CMD_UPDATE;
    else if (cmd == "install") args.command = CMD_INSTALL;
    else if (cmd == "scenery") args.command = CMD_SCENERY;
    else if (cmd == "verify") args.command = CMD_VERIFY;
    else return usage("unknown command " + cmd);

    std::string dir = words[1];
    if (dir.empty()) return usage("empty folder");
    // A relative folder is made absolute against the working directory; ".." parts are kept as
    // written.
    if (dir[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return usage("cannot resolve " + dir);
        dir = std::string(cwd) + "/" + dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes are trimmed first, so "///" also ends up here. Otherwise "/home/u/inst//"
    // becomes "/home/u/inst/".
    if (dir == "/") return usage("refusing to use the root folder");
    args.install_dir = dir + "/";

    args.dvd = has_option("--dvd");
    args.beta = has_option("--beta");
    args.demo = has_option("--demo");
    args.cdn = has_option("--cdn");
    args.quiet = has_option("--quiet");
    args.verbose = has_option("--verbose");
    args.allow_downgrade = has_option("--allow-downgrade");
    // A DVD set has one release, so it does not combine with the release or server-list switches.
    if (args.dvd && (args.beta || args.demo || args.cdn)) return usage("--dvd takes no --beta, --demo or --cdn");

    // "--os": exactly one of the four tags; anything else keeps the default.
    if (has_option("--os")) {
        // The tag's index is the target_os number listed in cli_args; matching is case-sensitive,
        // so "lin" is refused.
        const std::string os = option_value("--os");
        const char* tags[] = {"ALL", "APL", "IBM", "LIN"};
        bool found = false;
        for (int i = 0; i < 4; ++i)
            if (os == tags[i]) args.target_os = i, found = true;
        if (!found) return usage("--os takes ALL, APL, IBM or LIN");
    }

    // --proxy takes precedence over the preference form; with neither, whatever option_value gives
    // for the preference is passed on.
    const std::string proxy =
        has_option("--proxy") ? option_value("--proxy") : option_value("--pref:_proxy_host");
    UTL_http_set_proxy(proxy);

    // Standard input is tested because answers and disc prompts are read from it.
    const bool tty = isatty(0) == 1;
    if (has_option("--modified")) {
        const std::string m = option_value("--modified");
        if (m == "ask") args.modified = MODIFIED_ASK;
        else if (m == "keep") args.modified = MODIFIED_KEEP;
        else if (m == "overwrite") args.modified = MODIFIED_OVERWRITE;
        else return usage("--modified takes ask, keep or overwrite");
    } else {
        args.modified = tty ? MODIFIED_ASK : MODIFIED_KEEP;
    }
    // Set from the terminal test alone, whatever --modified says.
    args.interactive = tty;

    if (has_option("--scenery")) args.scenery = option_value("--scenery");
    split_list(option_value("--add"), args.add);
    split_list(option_value("--remove"), args.remove);
    if (args.command == CMD_SCENERY && args.add.empty() && args.remove.empty())
        return usage("scenery needs --add or --remove");
    // Specs are checked here so a bad one fails with EXIT_USAGE before any log or download; the
    // parsed corners are thrown away and cli_run parses them again.
    for (const std::vector<std::string>* list : {&args.add, &args.remove})
        for (const std::string& spec : *list) {
            int w, s, e, n;
            if (spec != "all" && !cli_parse_cells(spec, &w, &s, &e, &n)) return usage("bad cells: " + spec);
        }
    // For install's --scenery, the three keywords pass as they are; anything else must be a comma
    // list of cells.
    if (args.scenery != "default" && args.scenery != "all" && args.scenery != "none") {
        std::vector<std::string> specs;
        split_list(args.scenery, specs);
        for (const std::string& spec : specs) {
            int w, s, e, n;
            if (!cli_parse_cells(spec, &w, &s, &e, &n)) return usage("bad cells: " + spec);
        }
    }

    const bool log_given = has_option("--log_path");
    if (log_given) args.log_path = option_value("--log_path");

    // sa_flags stays zero, so blocking calls interrupted by Ctrl-C are not restarted.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed pipe or connection then gives a write error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Standard output carries only our messages; the engine's console lines
    // go to the log, and with --verbose to standard error as well.
    if (args.verbose) set_engine_console(print_console_line, nullptr);

    // May set args.log_path to the default name it picked before cli_run sees args.
    open_log(args, log_given);
    UTL_threads_init(false);
    const int code = cli_run(args);
    // The log is flushed and closed on every path through cli_run before its code becomes the exit
    // status.
    flush_log();
    log_close();
    return code;
}

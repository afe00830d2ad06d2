#pragma once
// Command-line options: every blank-separated token of the command line is one
// option, "name" or "name=value". The map is filled once at start-up and read
// from everywhere afterwards.
#include <map>
#include <string>

// Fills the options map from the command-line text (replacing any earlier
// map), then answers the informational options: those print to standard
// output and end the process with exit code 0.
void parse_command_line(const std::string& text);

// Only the parsing step of parse_command_line: no output, never exits.
void parse_options(const std::string& text);

bool has_option(const std::string& name);
// The option's value; empty when absent or given without a value.
std::string option_value(const std::string& name);
// "--fps_test", "--qa_script" or "--script" present.
bool is_scripted_run();
// The whole map, ordered by name.
const std::map<std::string, std::string>& all_options();

// Answers the informational options of the current map into out. Returns
// true when one was answered (the caller then ends with exit code 0).
bool answer_informational_options(std::string& out);

// The command-line text of a process: argv[1..] joined by single blanks, an
// argument holding white space wrapped in double quotes.
std::string command_line_from_argv(int argc, const char* const* argv);

// The program's name and version, as printed by "--version".
extern const char* const APP_VERSION_NAME;

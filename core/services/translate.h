#pragma once
// Interface texts are English literals translated at the point of use.
//
// A translation file maps English texts to the language's texts ("STRING")
// and to genitive plural forms ("GENITIVE", for the Russian rule). Loading
// checks every entry for the usual translator mistakes and logs them.
// Message templates carry placeholders "%N:name%" filled after translation.
// Everything here runs on the main thread.
#include <string>
#include <vector>

enum translate_dictionary { DICT_STRING = 0, DICT_GENITIVE = 1 };

std::string translate(const std::string& english, int dictionary = DICT_STRING);
// Marks an English text that is translated later, where it is shown (a
// dialog title, a reason handed on): it changes nothing, but the check of the
// translation files finds the text here as it finds translate's literals.
constexpr const char* translatable(const char* english) { return english; }
std::string translate_plural(long count, const std::string& singular, const std::string& plural);
// Replaces "%N:name%" placeholders with params[N-1].
std::string fill_template(const std::string& text, const std::vector<std::string>& params);

// ---- Languages ----

enum language_number {
    LANG_ENGLISH = 0, LANG_FRENCH = 1, LANG_GERMAN = 2, LANG_RUSSIAN = 3,
    LANG_ITALIAN = 4, LANG_SPANISH = 5, LANG_PORTUGUESE = 6, LANG_JAPANESE = 7,
};
constexpr int LANGUAGE_COUNT = 8;

// The row's code ("fr"), folder name ("French/") and display label
// ("|Français"); empty for a number outside the table.
std::string get_language_code(int number);
std::string get_language_folder(int number);
std::string get_language_label(int number);
// "RESOURCE:French.txt", or empty when the language has no embedded file.
std::string get_language_file(int number);
int get_language_plural_rule(int number);
// The number of the row whose code is exactly `code`; -1 when none.
int language_of_code(const std::string& code);

// The languages the user may pick, in order. Empty means the default list:
// English and every language with an embedded file.
std::vector<int> available_languages();
// Takes the "LANG xx" lines of the file (the disc's version file) as the
// available list, then chooses again and loads the answer if it changed.
void set_available_languages(const std::string& path);
// The available language that fits: the only one, "--lang", or the
// environment's locale (LC_ALL, LC_MESSAGES, LANG); -1 when none fits.
int choose_language();

// Reads and checks that language's file; English stays on any failure.
void load_language(int number);
// The same with the file named explicitly (tests, tools).
void load_language_file(int number, const std::string& path);
// Empties the dictionaries: English is shown.
void reset_to_english();
// Makes the language current: reset_to_english for English, else load_language.
void reload_language(int number);
int current_language();

// Takes "--translate_test" from the options (start-up calls it once).
void translate_apply_options();
// "translate/debug_hard_coded_strings": 1 shows every text as 'X's.
extern float translate_debug_hard_coded_strings;

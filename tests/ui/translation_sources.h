#pragma once
// The English texts of the program, gathered from its sources: every string
// literal handed to translate(), translate_plural() or translatable(), and
// the message catalogue of core/files/FILE_status.cpp (the literals its
// "..._text" lookup functions return). The translation files are checked
// against this set, so a text added to or removed from the code shows up
// without anyone keeping a list.
#include <map>
#include <set>
#include <string>
#include <vector>

struct source_text {
    std::string english;  // as the program holds it (real line feeds)
    std::string where;    // "app/pages.cpp:123", the first place found
    bool plural = false;  // the plural argument of translate_plural
};

// The texts of one C++ source file. The catalogue rule applies when
// `catalogue` is set.
std::vector<source_text> scan_translated_literals(const std::string& source, const std::string& where_prefix,
                                                  bool catalogue);

// Every text of the program under `source_dir` (app/, core/, tools/), keyed
// by its English text; the plural flag is set when any use is a plural.
std::map<std::string, source_text> program_texts(const std::string& source_dir);

// The entry line of a translation file for an English text: line feeds and
// carriage returns written as "\\n" and "\\r".
std::string translation_file_escape(const std::string& text);

// Placeholders ("%1:name%") of a text as written, sorted, each once, and the
// count of '%' signs outside them.
struct placeholder_set {
    std::set<std::string> placeholders;
    int stray_percent = 0;
    bool operator==(const placeholder_set& o) const
    {
        return placeholders == o.placeholders && stray_percent == o.stray_percent;
    }
};
placeholder_set placeholders_of(const std::string& text);

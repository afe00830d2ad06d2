// Translation engine and message templates.
//
// Sections: language table | state | placeholders and labels | loading |
//           choosing | translate | plural | fill_template
#include "services/translate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "files/FILE_ops.h"
#include "files/xmap.h"
#include "services/hl_log.h"
#include "services/hl_options.h"

// Translates English interface texts through two dictionaries filled from a language's translation
// file, and fills placeholders in the result. A fixed table gives each language number its code,
// embedded file, platform primary id, plural rule, label and folder. load_language_file clears the
// shared state, passes each STRING or GENITIVE line to add_entry, which checks it and logs
// translator mistakes, and marks the dictionaries active only at the end. translate looks texts up
// only while active and otherwise returns the English, recording it when "--missing_strings" was
// given. choose_language and set_available_languages decide which number reload_language makes
// current. When the variable below is exactly 1, translate returns masked text instead.
float translate_debug_hard_coded_strings = 0.0f;

// ---------------------------------------------------------------- language table

namespace {

struct language_row {
    const char* code;
    const char* file;  // null: no embedded translation
    int primary_id;    // low 10 bits of a platform language identifier
    // 0 gives the singular for any count below 2, 2 uses the genitive dictionary for some counts,
    // and any other value gives the singular only for exactly 1 (see translate_plural).
    int plural_rule;
    const char* label;
    const char* folder;
};

// Indexed by language_number, so the row order must follow that enum. Every label begins with '|',
// which load_language_file skips when it logs the label. A row with a null file is offered only
// when a version file lists its code.
const language_row k_languages[LANGUAGE_COUNT] = {
    {"en", nullptr, 0x09, 1, "|English", "English/"},
    {"fr", "RESOURCE:French.txt", 0x0C, 0, "|Fran\xC3\xA7" "ais", "French/"},
    {"de", "RESOURCE:German.txt", 0x07, 1, "|Deutsch", "German/"},
    {"ru", "RESOURCE:Russian.txt", 0x19, 2, "|\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", "Russian/"},
    {"it", nullptr, 0x10, 1, "|Italiano", "Italian/"},
    {"es", "RESOURCE:Spanish.txt", 0x0A, 1, "|Espa\xC3\xB1ol", "Spanish/"},
    {"pt", nullptr, 0x16, 1, "|Portugu\xC3\xAAs", "Portuguese/"},
    {"ja", nullptr, 0x11, 1, "|\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "Japanese/"},
};

bool valid_language(int n) { return n >= 0 && n < LANGUAGE_COUNT; }

// ---------------------------------------------------------------- state

struct translation_state {
    // The number last given to reload_language, kept even when that language's file failed to
    // load.
    int current = LANG_ENGLISH;
    int plural_rule = 1;
    std::unordered_map<std::string, std::string> dict[2];  // DICT_STRING, DICT_GENITIVE
    // Set only after a file was read to its end; until then translate ignores the dictionaries and
    // returns the English.
    bool active = false;
    // Empty means available_languages gives its default list.
    std::vector<int> available;
    bool record_missing = false;
    // Guarded by g_record_lock and cleared at each load, so a text is written once per load.
    std::unordered_set<std::string> recorded;
    std::FILE* missing_file = nullptr;  // "Untranslated Strings.txt", once per run
};

translation_state g;
// Error texts are sometimes built on worker threads, so the one path of
// translate that writes state (the missing-strings record) takes a lock.
std::mutex g_record_lock;

// ---------------------------------------------------------------- placeholders and labels

// Parameter numbers of the placeholders, each once, in ascending order; the
// scan is the one fill_template uses.
std::set<int> parameter_numbers(const std::string& text)
{
    std::set<int> numbers;
    size_t pos = 0;
    // A placeholder is '%', its digits, then the next ':' and the '%' after it. For example,
    // "%1:name% of %2:total%" gives {1, 2}. A '%' with no digits (n stays 0), or with no later ':'
    // and '%', is passed over one character at a time. The n < 100000 stop keeps a long digit run
    // from overflowing int.
    while ((pos = text.find('%', pos)) != std::string::npos) {
        const size_t colon = text.find(':', pos + 1);
        const size_t close = colon == std::string::npos ? colon : text.find('%', colon + 1);
        int n = 0;
        for (size_t i = pos + 1; i < text.size() && n < 100000 && text[i] >= '0' && text[i] <= '9'; ++i)
            n = n * 10 + (text[i] - '0');
        if (close != std::string::npos && n >= 1) {
            numbers.insert(n);
            pos = close + 1;
        } else {
            ++pos;
        }
    }
    return numbers;
}

// The widget label convention: main text, '|' second text, '{' help tip; a
// blank next to '|' or '{' is not part of the texts.
struct label_parts { std::string main, second, tip; };

// For example, "Save | all {tip": the blanks beside '|' and '{' are dropped to give
// "Save|all{tip", so main is "Save", second is "all" and tip is "tip". Without a '|', main runs up
// to the '{'.
label_parts split_label(std::string text)
{
    std::string cleaned;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' && ((i + 1 < text.size() && (text[i + 1] == '|' || text[i + 1] == '{')) ||
                         (i > 0 && (text[i - 1] == '|' || text[i - 1] == '{'))))
            continue;
        cleaned += c;
    }
    const size_t last_tip = cleaned.rfind('{');
    const size_t d = last_tip == std::string::npos ? cleaned.size() : last_tip;
    const size_t last_bar = cleaned.rfind('|');
    const size_t b = last_bar == std::string::npos ? d : last_bar;
    label_parts p;
    p.main = cleaned.substr(0, b);
    if (last_bar != std::string::npos && d > b) p.second = cleaned.substr(b + 1, d - b - 1);
    if (last_tip != std::string::npos) p.tip = cleaned.substr(d + 1);
    return p;
}

size_t leading_spaces(const std::string& s)
{
    size_t n = 0;
    while (n < s.size() && s[n] == ' ') ++n;
    return n;
}

size_t trailing_spaces(const std::string& s)
{
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == ' ') ++n;
    return n;
}

// "\\n" and "\\r" in the file stand for a line feed and a carriage return.
std::string unescape(const std::string& s)
{
    // Only these two pairs are replaced; any other backslash stays as it is, so "\\t" keeps both
    // characters.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
            out += s[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

void entry_error(const std::string& entry, const char* message)
{
    log_line(LOG_ERROR, "SYS", "ERROR: language file line '%s%s", entry.c_str(), message);
}

// Checks one entry and adds it to its dictionary.
void add_entry(const std::string& entry, int dictionary)
{
    const size_t split = entry.find("====");
    if (split == std::string::npos) {
        entry_error(entry, "' missing ==== splitter.\n");
        return;
    }
    // A right side shorter than two characters is reported and the entry is dropped. Every later
    // check only logs, and the entry is still added.
    if (entry.size() - (split + 4) < 2) {
        entry_error(entry, "' missing right side translation.\n");
        return;
    }
    const std::string english = unescape(entry.substr(0, split));
    const std::string translated = unescape(entry.substr(split + 4));

    // The two sides must use the same placeholder numbers. For example, English "%1:n% files"
    // against a translation with no %1 is logged.
    if (parameter_numbers(english) != parameter_numbers(translated))
        entry_error(entry, "' has incorrect translated parameters.\n");
    if (!FILE_is_utf8(entry)) entry_error(entry, "' contains invalid UTF8 characters.\n");
    // A label part that is present in the English must also be present in the translation. Extra
    // parts in the translation are not reported.
    const label_parts e = split_label(english), t = split_label(translated);
    if ((!e.tip.empty() && t.tip.empty()) || (!e.second.empty() && t.second.empty()) ||
        (!e.main.empty() && t.main.empty()))
        entry_error(entry, "' does not have its help tips correctly formatted.\n");
    if (leading_spaces(english) != leading_spaces(translated))
        entry_error(entry, "' does not have the same leading spaces.\n");
    if (trailing_spaces(english) != trailing_spaces(translated))
        entry_error(entry, "' does not have the same trailing spaces.\n");

    // emplace keeps the first translation of an English text; a later one is logged and ignored.
    auto inserted = g.dict[dictionary].emplace(english, translated);
    if (!inserted.second)
        log_line(LOG_ERROR, "SYS", "ERROR: language file line '%s' is a second translation of %s====%s\n",
                 entry.c_str(), inserted.first->first.c_str(), inserted.first->second.c_str());
}

void clear_translations()
{
    g.dict[DICT_STRING].clear();
    g.dict[DICT_GENITIVE].clear();
    {
        // record_missing may run on a worker thread while the set is cleared, so clearing it takes
        // the same lock.
        std::lock_guard<std::mutex> guard(g_record_lock);
        g.recorded.clear();
    }
    g.active = false;
}

// A text shown without translation, once per load, into "Untranslated
// Strings.txt" as a ready-made entry for translators.
void record_missing(const std::string& text)
{
    // The text is marked as recorded before the file is opened, so a text whose write failed
    // because the open failed is not tried again during this load.
    std::lock_guard<std::mutex> guard(g_record_lock);
    if (!g.recorded.insert(text).second) return;
    if (!g.missing_file) {
        // Opened the first time a text is missing and then kept open. Mode "w" empties whatever an
        // earlier run left in it.
        std::string path = "Untranslated Strings.txt";
        FILE_make_absolute(path);
        g.missing_file = std::fopen(path.c_str(), "w");
        if (!g.missing_file) return;
    }
    std::string escaped;
    for (char c : text) {
        if (c == '\r') escaped += "\\r";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    // The escaping is the reverse of unescape, so the line reads back as the same text, with the
    // English on both sides of the splitter.
    std::fprintf(g.missing_file, "STRING %s====%s\n", escaped.c_str(), escaped.c_str());
    std::fflush(g.missing_file);
}

// The language of the environment's locale ("fr_FR.UTF-8" gives "fr"). The
// portable locale ("C", "POSIX", or none set) speaks English.
std::string locale_language()
{
    // The first variable that is set and not empty decides, in this order, even when its language
    // is not in the table.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string code = value;
        const size_t cut = code.find_first_of("_.@");
        if (cut != std::string::npos) code.erase(cut);
        // For example, "pt_BR" gives "pt", "de@euro" gives "de" and "C.UTF-8" gives "en".
        return code == "C" || code == "POSIX" ? "en" : code;
    }
    return "en";
}

}  // namespace

// ---------------------------------------------------------------- table access

std::string get_language_code(int n) { return valid_language(n) ? k_languages[n].code : ""; }
std::string get_language_folder(int n) { return valid_language(n) ? k_languages[n].folder : ""; }
std::string get_language_label(int n) { return valid_language(n) ? k_languages[n].label : ""; }
std::string get_language_file(int n)
{
    return valid_language(n) && k_languages[n].file ? k_languages[n].file : "";
}
// Numbers outside the table get rule 1, the rule the English row uses.
int get_language_plural_rule(int n) { return valid_language(n) ? k_languages[n].plural_rule : 1; }
int language_of_code(const std::string& code)
{
    // Codes are compared whole, so "fr_FR" gives -1.
    for (int n = 0; n < LANGUAGE_COUNT; ++n)
        if (code == k_languages[n].code) return n;
    return -1;
}

// ---------------------------------------------------------------- loading

void load_language(int number) { load_language_file(number, get_language_file(number)); }

void load_language_file(int number, const std::string& path)
{
    // Clearing first means any failure below leaves English showing. The plural rule is set before
    // the checks, so it stays the language's rule even when the file is not loaded.
    const std::string label = get_language_label(number);
    log_line(LOG_INFO, "SYS", " ==== CHANGING LANGUAGE TO: %s. ====\n", label.empty() ? "" : label.c_str() + 1);
    clear_translations();
    g.plural_rule = get_language_plural_rule(number);

    if (path.empty()) {
        log_line(LOG_WARN, "SYS", "Could not find translation file: ; using English.\n");
        return;
    }
    xmap file(path);
    if (!file.loaded()) {
        log_line(LOG_WARN, "SYS", "Could not find translation file: %s; using English.\n", path.c_str());
        return;
    }
    static const int versions[] = {900, 0};
    if (!file.check_file(XMAP_TEXT, versions, "TRANSLATION", nullptr)) {
        log_line(LOG_ERROR, "SYS", "Translation file %s is not version 900 or has a bad header.\n", path.c_str());
        return;
    }

    std::string entry;
    // A line that begins with neither keyword is skipped whole; otherwise the rest of the line is
    // the entry.
    while (file.cursor < file.end) {
        int dictionary = -1;
        if (file.match_word("STRING", 0, 0))
            dictionary = DICT_STRING;
        else if (file.match_word("GENITIVE", 0, 0))
            dictionary = DICT_GENITIVE;
        if (dictionary < 0) {
            file.read_line(nullptr);
            continue;
        }
        file.read_line_raw(&entry);
        add_entry(entry, dictionary);
    }

    // Under rule 2, translate_plural uses a genitive form only as an alternative to a plural it
    // also looks up, so a genitive entry without a matching STRING entry is warned about.
    if (g.plural_rule == 2) {
        for (const auto& [english, genitive] : g.dict[DICT_GENITIVE])
            if (!g.dict[DICT_STRING].count(english))
                log_line(LOG_WARN, "SYS",
                         "WARNING: language file line %s====%s is provided in genitive but not plural case.\n",
                         english.c_str(), genitive.c_str());
    }
    // The "--missing_strings" option is read again at each successful load.
    g.active = true;
    g.record_missing = has_option("--missing_strings");
}

void reset_to_english()
{
    clear_translations();
    g.plural_rule = 1;
}

void reload_language(int number)
{
    // Numbers outside the table become English.
    if (!valid_language(number)) number = LANG_ENGLISH;
    g.current = number;
    if (number == LANG_ENGLISH)
        reset_to_english();
    else
        load_language(number);
}

int current_language() { return g.current; }

void translate_apply_options()
{
    translate_debug_hard_coded_strings = has_option("--translate_test") ? 1.0f : 0.0f;
}

// ---------------------------------------------------------------- choosing

std::vector<int> available_languages()
{
    // Returns a copy.
    if (!g.available.empty()) return g.available;
    std::vector<int> defaults;
    for (int n = 0; n < LANGUAGE_COUNT; ++n)
        if (n == LANG_ENGLISH || k_languages[n].file) defaults.push_back(n);
    return defaults;
}

void set_available_languages(const std::string& path)
{
    // When the file cannot be loaded, the list stays empty and the default list applies.
    g.available.clear();
    xmap file(path);
    std::string code;
    while (file.loaded() && file.cursor < file.end) {
        if (!file.match_word("LANG", 0, 0)) {
            file.read_line(nullptr);
            continue;
        }
        file.read_line(&code);
        // Codes not in the table are ignored, and a repeated code is kept once, at its first place
        // in the file.
        for (int n = 0; n < LANGUAGE_COUNT; ++n)
            if (code == k_languages[n].code &&
                std::find(g.available.begin(), g.available.end(), n) == g.available.end())
                g.available.push_back(n);
    }
    // Loads only when a language was found and it differs from the current one.
    const int chosen = choose_language();
    if (chosen >= 0 && chosen != g.current) reload_language(chosen);
}

int choose_language()
{
    const std::vector<int> list = available_languages();
    // A single available language wins even over "--lang".
    if (list.size() == 1) return list[0];
    if (has_option("--lang")) {
        // A "--lang" code that is not in the list falls through to the locale.
        const std::string wanted = option_value("--lang");
        for (int n : list)
            if (wanted == k_languages[n].code) return n;
    }
    // The platform's user-interface language: the locale of the environment,
    // matched by its primary language id.
    const std::string locale_code = locale_language();
    // For example, with LANG=de_DE.UTF-8 the code "de" gives the German row's primary id, and
    // German is returned if it is in the list.
    int primary_id = -1;
    for (const language_row& row : k_languages)
        if (locale_code == row.code) primary_id = row.primary_id;
    for (int n : list)
        if (k_languages[n].primary_id == primary_id) return n;
    // Returned when the locale's code is not in the table, or when its language is not available.
    return -1;
}

// ---------------------------------------------------------------- translate

std::string translate(const std::string& english, int dictionary)
{
    // Every character is masked except '%', '-', ':', '|', '{', '}', blanks and the character
    // right after a '%'. For example, "Save %1:n%" gives "XXXX %1:X%", which fill_template can
    // still fill. A NUL byte is masked by the c == 0 test, since strchr would match it against the
    // terminator. Dictionaries and recording are bypassed.
    if (translate_debug_hard_coded_strings == 1.0f) {
        std::string shown = english;
        for (size_t i = 0; i < shown.size(); ++i) {
            const char c = english[i];
            const bool after_percent = i > 0 && english[i - 1] == '%';
            if (!after_percent && (c == 0 || !std::strchr("%-:|{} ", c))) shown[i] = 'X';
        }
        return shown;
    }
    if (g.active) {
        // Any other dictionary number looks in the STRING dictionary.
        const int d = dictionary == DICT_GENITIVE ? DICT_GENITIVE : DICT_STRING;
        auto it = g.dict[d].find(english);
        if (it != g.dict[d].end()) return it->second;
    }
    // Also reached while no file is active.
    if (g.record_missing) record_missing(english);
    return english;
}

// ---------------------------------------------------------------- plural

std::string translate_plural(long count, const std::string& singular, const std::string& plural)
{
    switch (g.plural_rule) {
    case 0:
        // Counts 0 and 1, and negative counts, take the singular.
        return translate(count < 2 ? singular : plural);
    case 2: {
        if (count == 1) return translate(singular);
        // For example, 22 has last digit 2 and last two 22, so it takes the genitive, while 12
        // (last two 12) and 21 (last digit 1) take the plain plural. The genitive dictionary is
        // keyed by the English plural. A negative count gives a negative remainder, so it takes
        // the plain plural.
        const long last = count % 10, last_two = count % 100;
        if (last >= 2 && last <= 4 && (last_two <= 9 || last_two > 20) && g.active &&
            g.dict[DICT_GENITIVE].count(plural))
            return translate(plural, DICT_GENITIVE);
        return translate(plural);
    }
    default:
        // Only exactly 1 takes the singular; 0 takes the plural.
        return translate(count == 1 ? singular : plural);
    }
}

// ---------------------------------------------------------------- fill_template

std::string fill_template(const std::string& text, const std::vector<std::string>& params)
{
    std::string out = text;
    size_t pos = 0;
    // The scan matches the one in parameter_numbers. For example, "%1:file% saved" with {"a.txt"}
    // gives "a.txt saved". A placeholder whose number is 0 or greater than params.size() stays as
    // written.
    while ((pos = out.find('%', pos)) != std::string::npos) {
        const size_t colon = out.find(':', pos + 1);
        const size_t close = colon == std::string::npos ? colon : out.find('%', colon + 1);
        if (close == std::string::npos) {
            ++pos;
            continue;
        }
        size_t n = 0;
        // Accumulation stops once n exceeds params.size(), so a long digit run cannot overflow and
        // is rejected below.
        for (size_t i = pos + 1; i < out.size() && n <= params.size() && out[i] >= '0' && out[i] <= '9'; ++i)
            n = n * 10 + static_cast<size_t>(out[i] - '0');
        if (n >= 1 && n <= params.size()) {
            out.replace(pos, close - pos + 1, params[n - 1]);
            // The scan resumes after the inserted text, so a '%' inside a parameter is never taken
            // for a placeholder.
            pos += params[n - 1].size();
        } else {
            ++pos;
        }
    }
    return out;
}

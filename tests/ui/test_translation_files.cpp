// The shipped translation files against the program's own texts: every
// English text gathered from the sources (translation_sources.h) has an entry
// in each language with the same placeholders, no entry translates a text the
// program no longer has, the Russian file has a genitive form for every
// plural, and the embedded files load without a complaint and leave nothing
// for "--missing_strings" to record.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "files/FILE_ops.h"
#include "services/hl_options.h"
#include "services/translate.h"
#include "rig/toolkit.h"
#include "translation_sources.h"

namespace {

// This pairs a language number with the name of its file under resources/.
struct shipped_language {
    int number;
    const char* file;
};
// These are the languages the table test marks as having a file.
const shipped_language k_shipped[] = {
    {LANG_FRENCH, "French.txt"}, {LANG_GERMAN, "German.txt"}, {LANG_RUSSIAN, "Russian.txt"}, {LANG_SPANISH, "Spanish.txt"},
};

// Entries of a translation file as the loader reads them: keyword, one blank,
// English, "====", translation; "\\n" and "\\r" unescaped. Entries with an
// empty right side are left out, as the loader drops them.
struct file_entries {
    // The dictionaries are indexed by DICT_STRING and DICT_GENITIVE and keyed by the English text.
    std::map<std::string, std::string> dict[2];
};

// Only \n and \r are turned back into control characters; other backslashes are copied, and a
// backslash at the very end is kept. For example, "a\nb" written with a backslash becomes a,
// newline, b.
std::string unescape(const std::string& s)
{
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

file_entries read_entries(const std::string& path)
{
    file_entries entries;
    // The file is read in binary mode so that a CR left by CR LF line ends is seen and removed
    // just below.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        int dictionary = -1;
        size_t start = 0;
        // rfind with position 0 tests for a prefix; lines with neither keyword (the header,
        // comments) are skipped.
        if (line.rfind("STRING ", 0) == 0) dictionary = DICT_STRING, start = 7;
        else if (line.rfind("GENITIVE ", 0) == 0) dictionary = DICT_GENITIVE, start = 9;
        if (dictionary < 0) continue;
        const size_t split = line.find("====", start);
        // A right side shorter than two bytes is skipped. "One byte====x" gives 1 here, the same
        // case the loader reports as missing.
        if (split == std::string::npos || line.size() - (split + 4) < 2) continue;
        // emplace keeps the first of two entries for the same English, as the loader does.
        entries.dict[dictionary].emplace(unescape(line.substr(start, split - start)), unescape(line.substr(split + 4)));
    }
    return entries;
}

std::string entry_line(const char* keyword, const std::string& english)
{
    // The line is left empty after "====" so that a translation can be typed after it.
    return std::string(keyword) + " " + translation_file_escape(english) + "====\n";
}

}  // namespace

// The scan itself, on small sources: what counts as a text and what does not.
TEST(TranslationSources, ScanFindsTheTextsTheCodeTranslates)
{
    // The rows cover these cases: joined literals, both branches of a conditional, the plural flag
    // only on the last argument of translate_plural, calls nested in the arguments, member calls,
    // comments, strings, macros, and catalogue returns, which are found only when the catalogue
    // flag is set.
    struct Case { const char* source; bool catalogue; std::vector<std::string> texts; std::vector<bool> plural; } cases[] = {
        {"x = translate(\"Plain\");", false, {"Plain"}, {false}},
        {"x = translate(\"Joined \"\n  \"over lines\\n\");", false, {"Joined over lines\n"}, {false}},
        {"x = translate(demo ? \"Demo text\" : \"Full text\");", false, {"Demo text", "Full text"}, {false, false}},
        {"x = translate_plural(n, \"%1:n% file\", \"%1:n% files\");", false, {"%1:n% file", "%1:n% files"}, {false, true}},
        {"t = translatable(\"BE ADVISED\");", false, {"BE ADVISED"}, {false}},
        {"x = fill_template(translate(\"Get %1:f%\"), {name(\"not this\")});", false, {"Get %1:f%"}, {false}},
        {"x = translate(label(\"nested\"));", false, {}, {}},
        {"out = keys.translate(\"member\"); p->translate(\"arrow\");", false, {}, {}},
        {"// translate(\"comment\")\n/* translate(\"block\") */ s = \"translate(\\\"in a string\\\")\";", false, {}, {}},
        {"#define T translate(\"macro\")\nx = translate(\"Caf\\xC3\\xA9\" \"s\");", false, {"Caf\xC3\xA9s"}, {false}},
        {"const char* zip_text(int v) { switch (v) { case -1: return \"bad\" \" zip\"; default: return nullptr; } }\n"
         "const char* http_reason_phrase(int s) { return \"Not Found\"; }\n"
         "std::string f(int v) { return \"plain return\"; }",
         true, {"bad zip"}, {false}},
        {"const char* zip_text(int v) { return \"outside the catalogue file\"; }", false, {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<source_text> found = scan_translated_literals(c.source, "t.cpp", c.catalogue);
        std::vector<std::string> texts;
        std::vector<bool> plural;
        for (const source_text& t : found) texts.push_back(t.english), plural.push_back(t.plural);
        EXPECT_EQ(texts, c.texts) << c.source;
        EXPECT_EQ(plural, c.plural) << c.source;
    }
}

TEST(TranslationSources, PlaceholdersAsWritten)
{
    struct Case { const char* text; std::set<std::string> placeholders; int stray; } cases[] = {
        {"%1:progress%% done", {"%1:progress%"}, 1},
        {"100% of %1:n%", {"%1:n%"}, 1},
        {"%2:b% then %1:a% and %2:b%", {"%1:a%", "%2:b%"}, 0},
        {"no placeholder", {}, 0},
        {"%x:not% %:none%", {}, 4},
    };
    for (const Case& c : cases) {
        const placeholder_set p = placeholders_of(c.text);
        EXPECT_EQ(p.placeholders, c.placeholders) << c.text;
        EXPECT_EQ(p.stray_percent, c.stray) << c.text;
    }
}

// On failure the message lists the entries to add, ready to paste into the
// file with the translation written after "====".
TEST(TranslationFiles, EveryLanguageCoversEveryTextOfTheProgram)
{
    const std::map<std::string, source_text> program = program_texts(SKYRELM_SOURCE_DIR);
    // If the count is too low, the scan is assumed not to have read the sources, and the test
    // stops before comparing.
    ASSERT_GT(program.size(), 200u) << "the scan found too few texts to be reading the sources";
    ASSERT_TRUE(program.count("Welcome") && program.count("zip CRC error") && program.count("BE ADVISED"));

    for (const shipped_language& language : k_shipped) {
        const std::string path = std::string(SKYRELM_SOURCE_DIR) + "/resources/" + language.file;
        const file_entries entries = read_entries(path);
        // Only rule 2 languages need a GENITIVE entry for each plural text.
        const bool genitive = get_language_plural_rule(language.number) == 2;
        std::string missing, stale, wrong;
        for (const auto& [english, where] : program) {
            const auto it = entries.dict[DICT_STRING].find(english);
            if (it == entries.dict[DICT_STRING].end())
                missing += "# " + where.where + "\n" + entry_line("STRING", english);
            else if (!(placeholders_of(it->second) == placeholders_of(english)))
                wrong += "STRING " + translation_file_escape(english) + "====" + translation_file_escape(it->second) + "\n";
            // A plural text in a rule 2 language must also have a GENITIVE entry with the same
            // placeholders.
            if (genitive && where.plural) {
                const auto g = entries.dict[DICT_GENITIVE].find(english);
                if (g == entries.dict[DICT_GENITIVE].end())
                    missing += "# " + where.where + "\n" + entry_line("GENITIVE", english);
                else if (!(placeholders_of(g->second) == placeholders_of(english)))
                    wrong += "GENITIVE " + translation_file_escape(english) + "====" +
                             translation_file_escape(g->second) + "\n";
            }
        }
        // A STRING entry is stale when no scanned text matches its English.
        for (const auto& [english, shown] : entries.dict[DICT_STRING])
            if (!program.count(english)) stale += entry_line("STRING", english);
        for (const auto& [english, shown] : entries.dict[DICT_GENITIVE]) {
            const auto p = program.find(english);
            // A GENITIVE entry is stale in a language without rule 2, or when its text has gone or
            // is not a plural.
            if (!genitive || p == program.end() || !p->second.plural) stale += entry_line("GENITIVE", english);
        }
        EXPECT_EQ(missing, "") << language.file << " lacks these texts; add them:\n" << missing;
        EXPECT_EQ(wrong, "") << language.file << ": these entries' placeholders differ from the English:\n" << wrong;
        EXPECT_EQ(stale, "") << language.file << " translates texts the program no longer has; remove:\n" << stale;
    }
}

// The embedded files as the installer loads them: no complaint in the log,
// and with "--missing_strings" every text of the program is found, so no
// "Untranslated Strings.txt" is written.
TEST(TranslationFiles, EmbeddedFilesLoadCleanlyAndLeaveNothingMissing)
{
    const std::map<std::string, source_text> program = program_texts(SKYRELM_SOURCE_DIR);
    rig::log_capture log;
    const std::string saved_base = FILE_base_folder;
    // The missing strings file goes under the base folder, so it is redirected into the log's
    // folder.
    FILE_base_folder = log.dir();
    parse_options("--missing_strings");
    for (const shipped_language& language : k_shipped) {
        load_language(language.number);
        for (const auto& [english, where] : program) {
            if (where.plural) {
                // The English text is passed as both forms. The counts 0, 2, 5 and 22 reach the
                // singular and plural forms under rules 0 and 1, and both the STRING plural and
                // the GENITIVE form under rule 2.
                for (long n : {0L, 2L, 5L, 22L}) translate_plural(n, english, english);
            } else {
                translate(english);
            }
        }
        // A translated "Welcome" proves that the embedded file for this language was really
        // loaded.
        EXPECT_NE(translate("Welcome"), "Welcome") << language.file;
    }
    // The base folder, options and language are restored before the log is examined, so later
    // tests start from English.
    FILE_base_folder = saved_base;
    parse_options("");
    reload_language(LANG_ENGLISH);

    const std::string text = log.text();
    for (const char* complaint : {"ERROR: language file line", "WARNING: language file line",
                                  "Could not find translation file", "has a bad header"})
        EXPECT_EQ(text.find(complaint), std::string::npos) << complaint << "\n" << text;
    // The file opens only if a missing text was recorded; its contents go into the failure
    // message.
    std::ifstream untranslated(log.dir() + "Untranslated Strings.txt");
    std::stringstream recorded;
    recorded << untranslated.rdbuf();
    EXPECT_FALSE(untranslated.is_open()) << recorded.str();
}

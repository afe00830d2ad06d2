// Translation engine: loading and checking translation files (fixtures on
// disk), plural rules, the language choice, the test and missing-strings
// options, and message templates.
#include <gtest/gtest.h>

#include <cstdlib>

#include "files/FILE_ops.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "services/translate.h"
#include "ui_test_util.h"
#include "rig/toolkit.h"

namespace {

std::string fixture(const char* name)
{
    return std::string(SKYRELM_SOURCE_DIR) + "/tests/fixtures/ui/translate/" + name;
}

// The locale variables the language choice reads, removed for the test
// and put back afterwards; the test sets them through these.
struct locale_env {
    rig::scoped_env lc_all{"LC_ALL", nullptr}, lc_messages{"LC_MESSAGES", nullptr}, lang{"LANG", nullptr};
};

class Translate : public ::testing::Test {
protected:
    void SetUp() override { log.hold_clock(); }
    void TearDown() override
    {
        parse_options("");
        translate_apply_options();
        reload_language(LANG_ENGLISH);
    }
    std::string log_text() { return log.text(); }
    rig::log_capture log;
    const std::string dir = log.dir();
};

}  // namespace

// Every language number has a code, a folder, a label and a plural rule; number 8, one past the
// last row, yields empty strings and rule 1. English is listed as available without a file, while
// Italian, Portuguese and Japanese, which have no file, are left out.
TEST(LanguageTable, Rows)
{
    // The rule column is 0 for French, 2 for Russian and 1 for all others; the tests below show
    // how each rule picks a form.
    struct Case { int n; const char* code; const char* folder; const char* label; int rule; bool has_file; } cases[] = {
        {0, "en", "English/", "|English", 1, false},
        {1, "fr", "French/", "|Fran\xC3\xA7" "ais", 0, true},
        {2, "de", "German/", "|Deutsch", 1, true},
        {3, "ru", "Russian/", "|\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", 2, true},
        {4, "it", "Italian/", "|Italiano", 1, false},
        {5, "es", "Spanish/", "|Espa\xC3\xB1ol", 1, true},
        {6, "pt", "Portuguese/", "|Portugu\xC3\xAAs", 1, false},
        {7, "ja", "Japanese/", "|\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1, false},
        {8, "", "", "", 1, false},
    };
    // For each row, every accessor is checked against that row's columns.
    for (const Case& c : cases) {
        EXPECT_EQ(get_language_code(c.n), c.code);
        EXPECT_EQ(get_language_folder(c.n), c.folder);
        EXPECT_EQ(get_language_label(c.n), c.label);
        EXPECT_EQ(get_language_plural_rule(c.n), c.rule);
        // The row number is streamed into the message so that a failure names the language; an
        // empty file path means no translation file exists.
        EXPECT_EQ(!get_language_file(c.n).empty(), c.has_file) << c.n;
    }
    EXPECT_EQ(get_language_file(LANG_RUSSIAN), "RESOURCE:Russian.txt");
    EXPECT_EQ(available_languages(), (std::vector<int>{0, 1, 2, 3, 5}));
}

TEST_F(Translate, FrenchFileAndPluralRuleZero)
{
    // This loads from an explicit path, so the fixture is used in place of the embedded resource.
    load_language_file(LANG_FRENCH, fixture("French.txt"));
    const std::string logged = log_text();
    // The timestamp reads 0:00:00.000 only because SetUp holds the log clock.
    EXPECT_NE(logged.find("0:00:00.000 I/SYS:  ==== CHANGING LANGUAGE TO: Fran\xC3\xA7" "ais. ====\n"), std::string::npos)
        << logged;

    struct Case { const char* english; const char* shown; } cases[] = {
        {"Install", "Installer"},  // the first of two translations stays
        {"Line one\nLine two", "Ligne un\nLigne deux"},
        {" Indented  ", " Indent\xC3\xA9  "},
        {"Delete %1:file% from %2:parent folder%?", "Supprimer %1:file% ?"},  // logged, still used
        {"Not in the file", "Not in the file"},
    };
    for (const Case& c : cases) EXPECT_EQ(translate(c.english), c.shown) << c.english;
    EXPECT_NE(logged.find("ERROR: language file line 'Install====Installer encore' is a second translation of "
                       "Install====Installer\n"),
              std::string::npos);
    EXPECT_NE(logged.find("ERROR: language file line 'Delete %1:file% from %2:parent folder%?====Supprimer %1:file% "
                       "?' has incorrect translated parameters.\n"),
              std::string::npos);
    // Only an entry that fails a check is logged; this one keeps the English leading and trailing
    // spaces.
    EXPECT_EQ(logged.find("Indented"), std::string::npos) << "a sound entry logs nothing";

    // Under French rule 0, both 0 and 1 take the singular form; German rule 1 below gives 0 the
    // plural.
    for (long n : {0L, 1L}) EXPECT_EQ(translate_plural(n, "%1:seconds% second", "%1:seconds% seconds"), "%1:seconds% seconde");
    EXPECT_EQ(translate_plural(2, "%1:seconds% second", "%1:seconds% seconds"), "%1:seconds% secondes");
    // translate returns the French template, and fill_template then puts "12.5" in place of
    // %1:rate%.
    EXPECT_EQ(fill_template(translate("%1:rate%KB/s"), {"12.5"}), "12.5Ko/s");

    // After the reset, English rule 1 picks the plural for 0, where French picked the singular.
    reset_to_english();
    EXPECT_EQ(translate("Install"), "Install");
    EXPECT_EQ(translate_plural(0, "%1:seconds% second", "%1:seconds% seconds"), "%1:seconds% seconds");
}

TEST_F(Translate, GermanPluralAndUntranslatedEntry)
{
    // Under rule 1, only 1 takes the singular; 0, 2 and -1 all take the plural.
    load_language_file(LANG_GERMAN, fixture("German.txt"));
    struct Case { long count; const char* shown; } cases[] = {
        {0, "%1:seconds% Sekunden"}, {1, "%1:seconds% Sekunde"}, {2, "%1:seconds% Sekunden"}, {-1, "%1:seconds% Sekunden"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translate_plural(c.count, "%1:seconds% second", "%1:seconds% seconds"), c.shown) << c.count;
    // An entry with an empty right side is dropped, so the English text shows, and the drop is
    // logged.
    EXPECT_EQ(translate("Scan Files"), "Scan Files");
    EXPECT_NE(log_text().find("ERROR: language file line 'Scan Files====' missing right side translation.\n"),
              std::string::npos);
}

TEST_F(Translate, RussianPluralRuleTwo)
{
    load_language_file(LANG_RUSSIAN, fixture("Russian.txt"));
    // The three expected forms share this stem and differ only in their endings.
    const std::string one = "%1:count% \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB";
    const std::string many = one + "\xD0\xBE\xD0\xB2";  // STRING plural
    const std::string few = one + "\xD0\xB0";           // GENITIVE
    // In these cases, 1 alone takes the singular. A count ending in 2 to 4 takes the GENITIVE form
    // unless its last two digits are 12 to 14 (112 and 113 stay many). Everything else, including
    // 0, 11 and 21, takes the STRING plural.
    struct Case { long count; std::string shown; } cases[] = {
        {1, one}, {2, few}, {3, few}, {4, few}, {22, few}, {104, few}, {1002, few},
        {0, many}, {5, many}, {11, many}, {12, many}, {14, many}, {21, many}, {112, many}, {113, many},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translate_plural(c.count, "%1:count% file", "%1:count% files"), c.shown) << c.count;
    // Without a genitive entry the STRING plural is used for 22 too.
    EXPECT_EQ(translate_plural(22, "%1:count% disc", "%1:count% discs"),
              "%1:count% \xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA\xD0\xBE\xD0\xB2");
    // A GENITIVE entry without a matching STRING plural is only a warning, not an error.
    EXPECT_NE(log_text().find("WARNING: language file line %1:count% servers====%1:count% "
                              "\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB0"
                              " is provided in genitive but not plural case.\n"),
              std::string::npos);
}

// Faults.txt holds one faulty (or sound) entry per line; each row says what
// the log must say about it and what is shown afterwards.
TEST_F(Translate, EntryChecks)
{
    // Faults.txt is loaded as French, so rule 0 applies, and the genitive check at the end must
    // stay silent.
    load_language_file(LANG_FRENCH, fixture("Faults.txt"));
    const std::string logged = log_text();
    // A null message means the entry must not appear in any error line. Every row also checks what
    // translate shows afterwards, so an entry that fails a check is still used unless it was
    // dropped.
    struct Case { const char* entry; const char* message; const char* english; const char* shown; } cases[] = {
        {"No splitter here", "' missing ==== splitter.\n", "No splitter here", "No splitter here"},
        {"Empty right side====", "' missing right side translation.\n", "Empty right side", "Empty right side"},
        {"One byte====x", "' missing right side translation.\n", "One byte", "One byte"},
        {"Copy %1:file% to %2:folder%====Copier %1:file%", "' has incorrect translated parameters.\n",
         "Copy %1:file% to %2:folder%", "Copier %1:file%"},
        {"Copy %1:file% again====Copier %2:file% encore", "' has incorrect translated parameters.\n",
         "Copy %1:file% again", "Copier %2:file% encore"},
        {"Bad \xff byte====Mauvais \xff octet", "' contains invalid UTF8 characters.\n", "Bad \xff byte",
         "Mauvais \xff octet"},
        {"Truncated \xc3====Tronqu\xc3\xa9", "' contains invalid UTF8 characters.\n", "Truncated \xc3",
         "Tronqu\xc3\xa9"},
        {"Learn More { Click to learn more====En savoir plus", "' does not have its help tips correctly formatted.\n",
         "Learn More { Click to learn more", "En savoir plus"},
        {"|Send data====Envoyer", "' does not have its help tips correctly formatted.\n", "|Send data", "Envoyer"},
        {" Leading====Devant", "' does not have the same leading spaces.\n", " Leading", "Devant"},
        {"Trailing  ====Derriere ", "' does not have the same trailing spaces.\n", "Trailing  ", "Derriere "},
        {"Fine %1:a% and %1:a%====Bien %1:a%", nullptr, "Fine %1:a% and %1:a%", "Bien %1:a%"},
        {"Tip ok { tip====Astuce {astuce", nullptr, "Tip ok { tip", "Astuce {astuce"},
        {"Twice====Encore deux", "' is a second translation of Twice====Deux fois\n", "Twice", "Deux fois"},
    };
    for (const Case& c : cases) {
        const std::string prefix = std::string("ERROR: language file line '") + c.entry;
        if (c.message)
            EXPECT_NE(logged.find(prefix + c.message), std::string::npos) << c.entry << "\n" << logged;
        else
            EXPECT_EQ(logged.find(prefix), std::string::npos) << c.entry;
        EXPECT_EQ(translate(c.english), c.shown) << c.entry;
    }
    // A GENITIVE entry in a rule 0 file is still loaded and can be looked up with DICT_GENITIVE.
    EXPECT_EQ(translate("Alone", DICT_GENITIVE), "Seul");
    EXPECT_EQ(logged.find("genitive but not plural"), std::string::npos) << "only the Russian rule warns";
}

TEST_F(Translate, UnreadableFilesLeaveEnglish)
{
    struct Case { std::string path; std::string line; } cases[] = {
        {fixture("BadVersion.txt"), "Translation file " + fixture("BadVersion.txt") + " is not version 900 or has a bad header.\n"},
        {fixture("NoKeyword.txt"), "Translation file " + fixture("NoKeyword.txt") + " is not version 900 or has a bad header.\n"},
        {fixture("BadFirstLine.txt"), "Translation file " + fixture("BadFirstLine.txt") + " is not version 900 or has a bad header.\n"},
        {dir + "absent.txt", "Could not find translation file: " + dir + "absent.txt; using English.\n"},
    };
    for (const Case& c : cases) {
        // French is reloaded before each case, so the English result proves that the failed load
        // also dropped the dictionary already in use.
        load_language_file(LANG_FRENCH, fixture("French.txt"));
        ASSERT_EQ(translate("Install"), "Installer");
        load_language_file(LANG_FRENCH, c.path);
        EXPECT_EQ(translate("Install"), "Install") << c.path;
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line;
    }
    // Italian has no file, so the message shows an empty path and English stays.
    load_language(LANG_ITALIAN);
    EXPECT_NE(log_text().find("CHANGING LANGUAGE TO: Italiano. ====\n"), std::string::npos);
    EXPECT_NE(log_text().find("Could not find translation file: ; using English.\n"), std::string::npos);
}

TEST_F(Translate, ChoosingTheLanguage)
{
    locale_env env;
    // -1 is expected when the locale names a language that has no file; a "C" or "POSIX" locale,
    // or none at all, gives English.
    struct Case { const char* options; const char* lc_all; const char* lang; int chosen; } cases[] = {
        {"", nullptr, "fr_FR.UTF-8", LANG_FRENCH},
        {"", "de_DE.UTF-8", "fr_FR.UTF-8", LANG_GERMAN},  // LC_ALL comes first
        {"", nullptr, "C", LANG_ENGLISH},                   // the portable locale speaks English
        {"", "POSIX", "fr_FR.UTF-8", LANG_ENGLISH},
        {"", nullptr, "ja_JP.UTF-8", -1},                   // not available
        {"", nullptr, "it_IT.UTF-8", -1},
        {"--lang=ru", nullptr, "fr_FR", LANG_RUSSIAN},
        {"--lang=it", nullptr, "es_ES.UTF-8", LANG_SPANISH}, // Italian is not available: the locale decides
        {"--lang=it", nullptr, "pt_BR.UTF-8", -1},
        {"--lang=it", nullptr, nullptr, LANG_ENGLISH},
        {"--lang=FR", nullptr, "ja_JP", -1},                // codes match exactly
    };
    for (const Case& c : cases) {
        // The options are parsed again for each row, so a --lang from an earlier row cannot carry
        // over; empty options clear it.
        parse_options(c.options);
        env.lc_all.set(c.lc_all);
        env.lang.set(c.lang);
        EXPECT_EQ(choose_language(), c.chosen) << c.options << " " << (c.lang ? c.lang : "-");
    }

    // The disc's LANG lines narrow the list; a single language is taken as it is.
    parse_options("");
    env.lc_all.set(nullptr);
    env.lang.set("de_DE.UTF-8");
    // With the list narrowed to French and German, the German locale picks German.
    set_available_languages(fixture("dvd_version_fr_de.txt"));
    EXPECT_EQ(available_languages(), (std::vector<int>{LANG_FRENCH, LANG_GERMAN}));
    EXPECT_EQ(current_language(), LANG_GERMAN);
    // A single listed language is chosen even though the locale says German.
    set_available_languages(fixture("dvd_version_it.txt"));
    EXPECT_EQ(available_languages(), (std::vector<int>{LANG_ITALIAN}));
    EXPECT_EQ(current_language(), LANG_ITALIAN);
    // A file with no LANG lines restores the full default list, and the choice follows the locale
    // again.
    set_available_languages(fixture("dvd_version_none.txt"));
    EXPECT_EQ(available_languages(), (std::vector<int>{0, 1, 2, 3, 5}));
    EXPECT_EQ(current_language(), LANG_GERMAN);
}

TEST_F(Translate, TestOptionShowsXs)
{
    // Options must be parsed and then applied before loading; TearDown undoes both.
    parse_options("--translate_test");
    translate_apply_options();
    load_language_file(LANG_FRENCH, fixture("French.txt"));
    // Every letter becomes X, while placeholder numbers, spaces, punctuation, "{", "|" and "%" are
    // kept.
    struct Case { const char* english; const char* shown; } cases[] = {
        {"Install %1:name% now", "XXXXXXX %1:XXXX% XXX"},
        {"Install", "XXXXXXX"},  // the dictionaries are not consulted
        {"Learn More { tip-top|x", "XXXXX XXXX { XXX-XXX|X"},
        {"%2:progress%%", "%2:XXXXXXXX%%"},
    };
    for (const Case& c : cases) EXPECT_EQ(translate(c.english), c.shown) << c.english;
}

TEST_F(Translate, MissingStringsAreRecordedOnce)
{
    // The file of missing strings is written under FILE_base_folder, so the folder is pointed at
    // the log's scratch folder and then restored.
    const std::string saved_base = FILE_base_folder;
    FILE_base_folder = dir;
    parse_options("--missing_strings");
    translate("Before any file");  // English: nothing is recorded
    load_language_file(LANG_FRENCH, fixture("French.txt"));
    // A text found in the dictionary is not recorded.
    EXPECT_EQ(translate("Install"), "Installer");
    translate("Not in file");
    // The repeated call must not add a second line.
    translate("Not in file");
    // A CR LF pair is written escaped as \r\n, so each record stays on one line with STRING and
    // the English text on both sides.
    translate("Two\r\nlines");
    FILE_base_folder = saved_base;
    EXPECT_EQ(rig::read_file(dir + "Untranslated Strings.txt"),
              "STRING Not in file====Not in file\nSTRING Two\\r\\nlines====Two\\r\\nlines\n");
}

TEST(FillTemplate, Table)
{
    // In these cases, a number with no matching parameter is left as written, a repeated
    // placeholder is replaced each time, and "%2:progress%%" keeps its last "%". Inserted text is
    // not scanned again, %0 and non-numbered forms are untouched, an unclosed placeholder stays as
    // it is, and %12 is read as twelve, not as 1.
    struct Case { const char* text; std::vector<std::string> params; const char* filled; } cases[] = {
        {"%1:rate%Ko/s", {"12.5"}, "12.5Ko/s"},
        {"only %3:x%", {"a", "b"}, "only %3:x%"},
        {"%2:b% then %1:a% and %2:b%", {"A", "B"}, "B then A and B"},
        {"%2:progress%%", {"x", "50"}, "50%"},
        {"100% of %1:n%", {"7"}, "100% of 7"},
        {"%1:p% %2:q%", {"%2:q%", "Q"}, "%2:q% Q"},  // inserted text is not expanded
        {"%0:zero% %x% %", {"a"}, "%0:zero% %x% %"},
        {"Disk size: %1:total disk space%\nFree disk space: %2:free disk space%", {"10 GB", "2 GB"},
         "Disk size: 10 GB\nFree disk space: 2 GB"},
        {"%1:a%%2:b%", {"x", "y"}, "xy"},
        {"%1:never closed", {"x"}, "%1:never closed"},
        {"%12:twelve%", {"a", "b", "c", "d", "e", "f"}, "%12:twelve%"},
        {"%1:seconds% seconds", {}, "%1:seconds% seconds"},
        {"", {"x"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fill_template(c.text, c.params), c.filled) << c.text;
}

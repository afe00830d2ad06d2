// The installer in each of its languages, in a real X server: the new-install
// wizard from a two-disc set and the update wizard from loopback mirrors are
// clicked through with the labels of the language (the same translation files
// give the test its labels), every page is shot, and on every page the text
// the font layer laid out stays inside its box. The language rules: the
// prompt when no language fits, the preference that remembers the answer,
// the disc's LANG lines, and a language picked in General Preferences
// changing every text at once.
//
// The shots and logs of the five languages are kept in
// <build>/gui-languages/<language>-<wizard>/.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "gui_driver.h"
#include "rig/mirror_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"
#include "services/translate.h"
#include "widgets/butn.h"

namespace {

// The window of the wizards, in pixels.
constexpr int WINDOW_WIDTH = 800, WINDOW_HEIGHT = 600;

struct language_run {
    const char* code;
    int number;
    std::vector<std::string> args, env;  // how the run is told its language
};

// Each language reached another way: the locale variables in their order,
// and "--lang" over a locale that says otherwise.
const language_run k_runs[] = {
    {"en", LANG_ENGLISH, {}, {"LANG=en_GB.UTF-8"}},
    {"fr", LANG_FRENCH, {}, {"LANG=fr_FR.UTF-8"}},
    {"de", LANG_GERMAN, {"--lang=de"}, {"LANG=es_ES.UTF-8"}},
    {"ru", LANG_RUSSIAN, {}, {"LC_ALL=ru_RU.UTF-8", "LANG=de_DE.UTF-8"}},
    {"es", LANG_SPANISH, {}, {"LC_MESSAGES=es_ES.UTF-8", "LANG=fr_FR.UTF-8"}},
};

// The texts of the language, from the files the program has embedded.
struct texts_of {
    explicit texts_of(int number) { reload_language(number); }
    ~texts_of() { reload_language(LANG_ENGLISH); }
    std::string operator()(const std::string& english) const { return translate(english); }
};

bool overlaps(const gui::widget& a, const gui::widget& b, int margin)
{
    return a.left + margin < b.left + b.width && b.left + margin < a.left + a.width && a.top + margin < b.top + b.height &&
           b.top + margin < a.top + a.height;
}

bool inside(const gui::widget& text, const gui::widget& box, int slack)
{
    return text.left >= box.left - slack && text.left + text.width <= box.left + box.width + slack &&
           text.top >= box.top - slack && text.top + text.height <= box.top + box.height + slack;
}

// What the font layer laid out on one frame, against the boxes: every line
// inside the window; a line that is a button's (its middle in the button)
// inside that button; on a page (not a dialog over it), no two lines over
// each other and no line over a button that is not its own.
std::set<std::string> boxes_broken(const gui::trace& t)
{
    std::set<std::string> broken;
    auto name = [&](const gui::widget& text) {
        return "[" + t.page + "/" + std::to_string(t.dialog) + "] '" + text.label + "' at " + std::to_string(text.left) +
               "," + std::to_string(text.top) + " " + std::to_string(text.width) + " wide";
    };
    const gui::widget window{"window", "", "", 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT};
    for (const gui::widget& text : t.texts) {
        if (!inside(text, window, 0)) broken.insert(name(text) + ": leaves the window");
        const int mx = text.left + text.width / 2, my = text.top + text.height / 2;
        for (const gui::widget& w : t.widgets) {
            if (w.kind != "button" && w.kind != "nav" && w.kind != "popup" && w.kind != "item" && w.kind != "map") continue;
            const bool its_own = mx >= w.left && mx <= w.left + w.width && my >= w.top && my <= w.top + w.height;
            if (its_own && !inside(text, w, 1))
                broken.insert(name(text) + ": leaves its " + w.kind + " (" + std::to_string(w.width) + " wide)");
            else if (!its_own && t.dialog == 0 && overlaps(text, w, 2))
                broken.insert(name(text) + ": runs over the " + w.kind + " '" + w.label + "'");
        }
    }
    if (t.dialog != 0) return broken;
    for (size_t i = 0; i < t.texts.size(); ++i)
        for (size_t j = i + 1; j < t.texts.size(); ++j)
            if (overlaps(t.texts[i], t.texts[j], 2))
                broken.insert(name(t.texts[i]) + ": runs over '" + t.texts[j].label + "'");
    return broken;
}

// A session that checks the boxes of every frame it looks at and keeps its
// shots and log under the build folder. A fault counts when it is still
// there a second and a half after it was first seen: the frame that closes a
// dialog draws the dialog and names the page, and the next frame replaces it.
struct checked_session {
    gui::session s;
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    std::set<std::string> broken;
    std::string keep_as;

    checked_session(const std::string& folder, const std::string& keep) : s(folder), keep_as(keep)
    {
        s.set_working_folder(folder);
    }
    ~checked_session()
    {
        const std::string kept = std::string(SKYRELM_BINARY_DIR) + "/gui-languages/" + keep_as + "/";
        rig::run({"/bin/rm", "-rf", kept});
        rig::run({"/bin/mkdir", "-p", kept});
        rig::run({"/bin/sh", "-c", "cp -r '" + s.shots_folder() + "'. '" + kept + "' && cp '" + s.folder() + "log.txt' '" +
                                       kept + "log.txt'"});
        std::printf("[ shots    ] %s\n", kept.c_str());
    }
    bool look(const std::function<bool(const gui::trace&)>& done, double seconds)
    {
        return s.wait_for(
            [&](const gui::trace& t) {
                const auto now = std::chrono::steady_clock::now();
                const std::set<std::string> b = boxes_broken(t);
                for (auto it = seen.begin(); it != seen.end();)
                    it = b.count(it->first) ? std::next(it) : seen.erase(it);
                for (const std::string& fault : b) {
                    const auto first = seen.emplace(fault, now).first->second;
                    if (now - first >= std::chrono::milliseconds(1500)) broken.insert(fault);
                }
                return done(t);
            },
            seconds);
    }
    // Waits for the page, then watches it for two seconds.
    bool page(const std::string& title, double seconds = 30)
    {
        if (!look([&](const gui::trace& t) { return t.page == title && t.dialog == 0; }, seconds)) return false;
        dwell();
        return true;
    }
    void dwell()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        look([&](const gui::trace&) { return std::chrono::steady_clock::now() >= until; }, 5);
    }
    std::string report() const
    {
        std::string out;
        for (const std::string& b : broken) out += b + "\n";
        return out;
    }
};

std::string noise(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

// A two-disc set in a folder the program takes for its drive (a link,
// re-pointed for a disc change), and a destination folder.
struct disc_set {
    rig::temp_dir tmp{"skyrelm-gui-lang"};
    std::string set = tmp.path() + "set/", drive = tmp.path() + "drive", dest = tmp.path() + "dest/";

    ::testing::AssertionResult build(const std::string& lang_lines = "")
    {
        const std::string gs = "common/Global Scenery/Pack/Earth nav data/";
        const std::vector<rig::product_file> files = {
            {"common/Readme.txt", "readme\n"},
            {"common/Aircraft/Plane/plane.acf", noise(300000, 1)},
            {gs + "+40-120/+42-118.dsf", "tile 42 -118\n"},
            {gs + "+50-010/+51-001.dsf", "tile 51 -1\n"},
            {"Linux/Skyrelm", "linux program\n"},
        };
        const std::string product = tmp.path() + "product/";
        if (!rig::write_product(product, files)) return ::testing::AssertionFailure() << "no product";
        std::string output;
        if (rig::run_release_tool({"build", "--product", product, "--version", "10.00r1", "--out", set, "--discs", "2"},
                                  &output) != 0)
            return ::testing::AssertionFailure() << output;
        if (!lang_lines.empty()) {
            std::ofstream version_file(set + "disc1/dvd_version.txt", std::ios::app);
            version_file << lang_lines;
        }
        if (mkdir(dest.c_str(), 0755) != 0) return ::testing::AssertionFailure() << "no " << dest;
        return insert(1);
    }
    ::testing::AssertionResult insert(int disc)
    {
        const std::string next = drive + ".next";
        unlink(next.c_str());
        if (symlink((set + "disc" + std::to_string(disc)).c_str(), next.c_str()) != 0 ||
            rename(next.c_str(), drive.c_str()) != 0)
            return ::testing::AssertionFailure() << "cannot point the drive at disc " << disc;
        return ::testing::AssertionSuccess();
    }
    std::vector<std::string> env() const
    {
        return {"SKYRELM_OPTICAL_ROOTS=" + drive, "SKYRELM_FOLDER_PICKER=echo " + dest};
    }
};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No text the program showed was missing from the language's file.
void expect_nothing_untranslated(const gui::session& s)
{
    EXPECT_FALSE(rig::path_exists(s.folder() + "Untranslated Strings.txt"))
        << rig::read_file(s.folder() + "Untranslated Strings.txt");
}

void PrintTo(const language_run& run, std::ostream* out) { *out << run.code; }

class GuiLanguages : public ::testing::TestWithParam<language_run> {};

// Welcome to Finish of a new install: every page in the language, the
// scenery disc asked for and given, nothing left untranslated.
TEST_P(GuiLanguages, NewInstallWizard)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    const language_run& run = GetParam();
    disc_set d;
    ASSERT_TRUE(d.build());
    std::string welcome, destination, change, licence, agree, scenery, install, finish;
    {
        texts_of t(run.number);
        welcome = t("Welcome"), destination = t("Pick Destination"), change = t("Change Destination");
        licence = t("License"), agree = BTN_split_label(t("|-I agree to the terms of the EULA.")).second.substr(1);
        scenery = t("Select Scenery"), install = t("Install"), finish = t("Finish");
    }
    checked_session c(d.tmp.path(), std::string(run.code) + "-new-install");
    gui::session& s = c.s;
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch(joined({"--missing_strings"}, run.args), joined(d.env(), run.env)));
    ASSERT_TRUE(c.page(welcome)) << s.log();
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(c.page(destination)) << s.log();
    ASSERT_TRUE(s.click("button", change));
    ASSERT_TRUE(s.wait_log("Destination " + d.dest + "Skyrelm 10/: 0")) << s.log();
    c.dwell();
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(c.page(licence)) << s.log();
    ASSERT_TRUE(s.click("check", agree)) << agree;
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(c.page(scenery)) << s.log();
    ASSERT_TRUE(c.look([](const gui::trace& t) { return t.find("nav", "CONTINUE") && t.find("nav", "CONTINUE")->enabled; },
                       60));
    ASSERT_TRUE(s.click("nav", "CONTINUE", 60));
    ASSERT_TRUE(c.page(install)) << s.log();
    ASSERT_TRUE(s.wait_log("-> waiting for disc", 60)) << s.log();
    c.dwell();
    s.screenshot("disc-change");
    ASSERT_TRUE(d.insert(2));
    ASSERT_TRUE(c.page(finish, 90)) << s.log();
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    if (run.number != LANG_ENGLISH) {
        EXPECT_NE(s.log().find("CHANGING LANGUAGE TO: " + get_language_label(run.number).substr(1)), std::string::npos);
    }
    expect_nothing_untranslated(s);
    EXPECT_EQ(c.report(), "") << "text outside its box";
}

// Release 1 installed, release 2 on the mirrors: Welcome, the General
// Preferences dialog, the server check, the scan, the disk space, the install
// and Finish, in the language.
TEST_P(GuiLanguages, UpdateWizard)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    const language_run& run = GetParam();
    rig::temp_dir tmp("skyrelm-gui-lang-update");
    rig::mirror_rig mirrors;
    const std::string install = tmp.path() + "Skyrelm 10/";
    std::string welcome, disk, finish;
    {
        texts_of t(run.number);
        welcome = t("Welcome"), disk = t("Check Disk Space"), finish = t("Finish");
    }
    checked_session c(tmp.path(), std::string(run.code) + "-update");
    gui::session& s = c.s;
    ASSERT_TRUE(mirrors.start()) << mirrors.last_error();
    for (int n : {1, 2}) {
        const std::string product = tmp.path() + "product" + std::to_string(n) + "/";
        ASSERT_TRUE(rig::make_synthetic_product(product, 20, 2u << 20, 6 + n));
        ASSERT_TRUE(mirrors.publish(product, "10.00r" + std::to_string(n))) << mirrors.last_error();
        if (n == 1) {
            const rig::run_result r = rig::run_cli(
                {"SKYRELM_LOOKUP_URL=" + mirrors.lookup_url(), "XDG_DATA_HOME=" + s.folder() + "data",
                 "XDG_STATE_HOME=" + s.folder() + "state", "TMPDIR=" + s.folder()},
                {"install", install, "--scenery=none"});
            ASSERT_EQ(r.code, 0) << r.out;
        }
    }
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch(joined({"--missing_strings", install}, run.args),
                         joined({"SKYRELM_LOOKUP_URL=" + mirrors.lookup_url()}, run.env)));
    ASSERT_TRUE(c.page(welcome)) << s.log();
    ASSERT_TRUE(s.click("nav", "OPTIONS"));
    ASSERT_TRUE(c.look([](const gui::trace& t) { return t.dialog == DIALOG_PREFS; }, 30)) << s.log();
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(c.page(welcome)) << s.log();
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(c.page(disk, 60)) << s.log();
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(c.page(finish, 120)) << s.log();
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    EXPECT_NE(s.log().find("Finish: "), std::string::npos) << s.log();
    expect_nothing_untranslated(s);
    EXPECT_EQ(c.report(), "") << "text outside its box";
}

INSTANTIATE_TEST_SUITE_P(Each, GuiLanguages, ::testing::ValuesIn(k_runs),
                         [](const ::testing::TestParamInfo<language_run>& i) { return std::string(i.param.code); });

// No language fits the system (Japanese is not offered): the prompt lists the
// available languages; the one picked shows at once, is remembered, and the
// next run starts in it without asking.
TEST(GuiLanguageRules, PromptWhenNoLanguageFitsThenRemembered)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui-lang-prompt");
    const std::string install = tmp.path() + "Skyrelm 10/";
    // An empty folder is no copy and would be refused: these folders make one.
    for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources"})
        ASSERT_EQ(mkdir((install + sub).c_str(), 0755), 0);
    checked_session c(tmp.path(), "prompt");
    gui::session& s = c.s;
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({install}, {"LANG=ja_JP.UTF-8"}));
    ASSERT_TRUE(c.look([](const gui::trace& t) { return t.dialog == 994 && t.find("check", "Deutsch"); }, 30))
        << s.log();
    const gui::trace prompt = s.current();
    std::vector<std::string> offered;
    for (const gui::widget& w : prompt.widgets)
        if (w.kind == "check") offered.push_back(w.label);
    EXPECT_EQ(offered, (std::vector<std::string>{"English", "Fran\xC3\xA7" "ais", "Deutsch",
                                                 "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9",
                                                 "Espa\xC3\xB1ol"}));
    s.screenshot("language-prompt");
    ASSERT_TRUE(s.click("check", "Deutsch"));
    ASSERT_TRUE(s.click("button", "Accept"));
    ASSERT_TRUE(c.page("Willkommen")) << s.log();
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    EXPECT_NE(rig::read_file(tmp.path() + "data/Skyrelm Installer.prf").find("\n_language de\n"), std::string::npos);

    ASSERT_TRUE(s.launch({install}, {"LANG=ja_JP.UTF-8"}));
    ASSERT_TRUE(c.page("Willkommen")) << s.log();
    EXPECT_EQ(s.log().find("No language fits"), std::string::npos) << s.log();
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0);
    EXPECT_EQ(c.report(), "") << "text outside its box";
}

// A disc whose version file offers English and Italian: the prompt lists just
// those two (Italian has button captions but no translation file).
TEST(GuiLanguageRules, DiscLangLinesDecideTheLanguagesOffered)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    disc_set d;
    ASSERT_TRUE(d.build("LANG en\nLANG it\n"));
    checked_session c(d.tmp.path(), "disc-languages");
    gui::session& s = c.s;
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}, joined(d.env(), {"LANG=ja_JP.UTF-8"})));
    ASSERT_TRUE(c.look([](const gui::trace& t) { return t.dialog == 994 && t.find("check", "Italiano"); }, 30))
        << s.log();
    std::vector<std::string> offered;
    for (const gui::widget& w : s.current().widgets)
        if (w.kind == "check") offered.push_back(w.label);
    EXPECT_EQ(offered, (std::vector<std::string>{"English", "Italiano"}));
    s.screenshot("language-prompt-disc");
    ASSERT_TRUE(s.click("check", "Italiano"));
    ASSERT_TRUE(s.click("button", "Accept"));
    ASSERT_TRUE(s.wait_log("CHANGING LANGUAGE TO: Italiano")) << s.log();
    ASSERT_TRUE(c.page("Welcome")) << s.log();
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0);
}

// English on Welcome; General Preferences, Deutsch: the dialog, the page, its
// step list and the button captions are German from the next frame on, and
// the choice is saved.
TEST(GuiLanguageRules, PreferencesSwitchEveryTextAtOnce)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui-lang-prefs");
    const std::string install = tmp.path() + "Skyrelm 10/";
    // An empty folder is no copy and would be refused: these folders make one.
    for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources"})
        ASSERT_EQ(mkdir((install + sub).c_str(), 0755), 0);
    checked_session c(tmp.path(), "preferences-switch");
    gui::session& s = c.s;
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({install}, {"LANG=C.UTF-8"}));
    ASSERT_TRUE(c.page("Welcome")) << s.log();
    ASSERT_TRUE(s.click("nav", "OPTIONS"));
    ASSERT_TRUE(c.look([](const gui::trace& t) { return t.dialog == DIALOG_PREFS; }, 30));
    ASSERT_TRUE(s.click("button", "Deutsch"));
    ASSERT_TRUE(c.look([](const gui::trace& t) { return t.find("popup", "Betriebssystem"); }, 10)) << s.log();
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(c.page("Willkommen")) << s.log();
    const gui::trace page = s.current();
    std::string shown;
    for (const gui::widget& t : page.texts) shown += t.label + "\n";
    for (const char* german : {"Skyrelm 10 \xC3\xBC" "ber das Internet aktualisieren", "Speicherplatz pr\xC3\xBC" "fen",
                               "Server pr\xC3\xBC" "fen", "Abschluss"})
        EXPECT_NE(shown.find(german), std::string::npos) << german << "\n" << shown;
    for (const char* english : {"Welcome", "Check Disk Space", "Check Servers", "Finish"})
        EXPECT_EQ(shown.find(std::string(english) + "\n"), std::string::npos) << english;
    s.screenshot("after-switch");
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0);
    EXPECT_NE(rig::read_file(tmp.path() + "data/Skyrelm Installer.prf").find("\n_language de\n"), std::string::npos);
    EXPECT_EQ(c.report(), "") << "text outside its box";
}

}  // namespace

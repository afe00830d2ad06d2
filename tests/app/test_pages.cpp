// Page logic that needs no window: the update's result text by error, the
// install page's progress body, the disk-space verdict, the copy picker's
// handling of a picked folder, and the web update wizard's steps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/pages.h"
#include "app/wizards.h"
#include "files/FILE_status.h"
#include "installer/ins_registry.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "widgets/butn.h"
#include "services/alert.h"

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(FinishPage, ResultTextByOutcome)
{
    const status_t no_connection = make_status_code(STATUS_CURL, 7);
    const status_t disk_full = make_status_code(STATUS_SYSTEM, 28);
    struct Case {
        int code;
        bool had_work;
        std::vector<std::string> parts;
        std::vector<std::string> absent;
    } cases[] = {
        {no_connection, true,
         {"Please check your internet connection", "(The technical problem was: why.)"},
         {"try the updater again later", "I have finished"}},
        {disk_full, true, {"Please try the updater again later", "(The technical problem was: why.)"},
         {"internet connection"}},
        {0, true, {"I have finished updating /sims/Skyrelm 10/."}, {"problem"}},
        {0, false, {"This copy of Skyrelm (/sims/Skyrelm 10/) is already up to date."}, {"finished"}},
    };
    for (const Case& c : cases) {
        const std::string text = net_done_text(c.code, "why", c.had_work, "/sims/Skyrelm 10/");
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(text, p)) << c.code << ": " << text;
        for (const std::string& p : c.absent) EXPECT_FALSE(contains(text, p)) << c.code << ": " << text;
    }
}

TEST(InstallPage, ProgressBodyByServerStates)
{
    struct Case {
        std::vector<ins_server_row> rows;
        float done, total;
        std::vector<std::string> parts;
        std::vector<std::string> absent;
        float first_rate = 0;
    } cases[] = {
        {{}, 0, 100, {"Installing files from DVD."}, {"server"}},
        {{{"A", -1}, {"B", -1}},
         0, 100,
         {"Unable to download. Please check", "Unable to download from server A.", "Unable to download from server B.",
          "Press the Back button to cancel installation."},  // GO BACK cancels, after the question
         {"About", "Quit button"}},
        // One server of three failed: the working two are summed (300 KB/s)
        // for 600 KB left, and the failed one is listed.
        {{{"A", 100}, {"B", -1}, {"C", 200}},
         400, 1000,
         {"About 2 seconds left in the install, downloading at 300 kilobytes/second from 3 download servers.",
          "Downloading at 100 kilobytes/second from A.", "Unable to download from server B.",
          "Downloading at 200 kilobytes/second from C."},
         {}},
        {{{"A", 0}}, 0, 100, {"About 0 seconds left", "from 1 download server.", "Contacting A."}, {"servers."}},
        // No server has a rate yet: the manifest's transfer (50 KB/s) gives
        // the first estimate for 1000 KB.
        {{{"A", 0}}, 0, 1000, {"About 20 seconds left", "Contacting A."}, {}, 50},
    };
    for (const Case& c : cases) {
        const std::string body = install_progress_body(c.rows, c.done, c.total, c.first_rate);
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(body, p)) << body;
        for (const std::string& p : c.absent) EXPECT_FALSE(contains(body, p)) << body;
    }
}

TEST(DiskSpacePanel, EnoughOnlyWhenFreeExceedsNeed)
{
    struct Case {
        uint64_t free_bytes;
        float need_kb, rate;
        bool enough;
        const char* status;
        bool download_line;
    } cases[] = {
        // The manifest's kilobytes are 1024 bytes: 5000 of them need 5,120,000 bytes.
        {5120000, 5000, 0, false, "too little", false},
        {5120001, 5000, 0, true, "enough", false},
        // Enough in kilobytes of 1000 bytes, not in the manifest's.
        {5010000, 5000, 0, false, "too little", false},
        {100000, 5000, 2048000, false, "too little", true},
    };
    for (const Case& c : cases) {
        ins_plan_totals totals;
        totals.install_kb = c.need_kb;
        totals.download_kb = 2048;
        const disk_space_report r =
            disk_space_report_of(ins_space_of(10000000000ULL, c.free_bytes, totals), totals, c.rate, "enough", "too little");
        EXPECT_EQ(r.enough, c.enough) << c.free_bytes;
        EXPECT_TRUE(contains(r.text, std::string("\n\n") + c.status)) << r.text;
        EXPECT_EQ(contains(r.text, "Download size: 2 MB (1 second)"), c.download_line) << r.text;
    }
}

namespace {

int g_alerts = 0;
void count_box(const char*, const char*) { ++g_alerts; }

struct picker_fixture : ::testing::Test {
    rig::temp_dir tmp{"skyrelm-picker"};
    std::string copy = tmp.path() + "Skyrelm 10/";
    std::optional<rig::scoped_env> data_home;
    void SetUp() override
    {
        data_home.emplace("XDG_DATA_HOME", tmp.path() + "appdata");
        for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources", "Resources/plugins"})
            ASSERT_EQ(mkdir((copy + sub).c_str(), 0755), 0) << sub;
        ASSERT_EQ(mkdir((tmp.path() + "elsewhere").c_str(), 0755), 0);
        alert_set_message_box(count_box);
        g_alerts = 0;
        list_installs();
    }
    void TearDown() override
    {
        alert_set_message_box(nullptr);
        data_home.reset();
        list_installs();
    }
};

}  // namespace

// A folder inside a copy registers the copy's root; a folder inside no copy
// raises the alert and keeps the earlier choice, registering nothing.
TEST_F(picker_fixture, PickedFolderChoosesItsCopy)
{
    struct Case {
        std::string picked;
        std::string expected;
        int alerts;
        size_t registered;
    } cases[] = {
        {tmp.path() + "elsewhere/", "/earlier/", 1, 0},
        {copy + "Resources/plugins/", copy, 0, 1},
        {copy, copy, 0, 1},
    };
    for (const Case& c : cases) {
        g_alerts = 0;
        EXPECT_EQ(apply_picked_folder(c.picked, "/earlier/"), c.expected) << c.picked;
        EXPECT_EQ(g_alerts, c.alerts) << c.picked;
        ASSERT_EQ(registered_installs.size(), c.registered) << c.picked;
        if (c.registered) {
            EXPECT_EQ(registered_installs[0], copy);
        }
    }
}

// Started with a folder the update has no Pick Destination step; without one
// it does.
TEST(UpdateWizard, StepsWithAndWithoutAFolder)
{
    auto titles = [](const wizard_collection& w) {
        std::vector<std::string> out;
        for (const auto& p : w.pages) out.push_back(p->title);
        return out;
    };
    const std::vector<std::string> with_folder = {"Welcome", "Check Servers", "Scan Existing Files",
                                                  "Check Disk Space", "Install", "Finish"};
    std::vector<std::string> without = with_folder;
    without.insert(without.begin() + 1, "Pick Destination");
    EXPECT_EQ(titles(net_update_wizard("/sims/Skyrelm 10/", nullptr)), with_folder);
    EXPECT_EQ(titles(net_update_wizard("", nullptr)), without);
}

// Run Skyrelm: one registered copy starts at once; with several the picker
// shows and CONTINUE starts the simulator only once a copy is chosen.
TEST(RunSimPage, OneCopyLaunchesAtOnce)
{
    const std::vector<std::string> saved = registered_installs;
    struct Case {
        std::vector<std::string> installs;
        std::string chosen;
        bool launches_now, can_continue;
        std::string chosen_after;
    } cases[] = {
        {{"/a/"}, "", true, false, "/a/"},
        {{"/a/"}, "/b/", true, false, "/a/"},
        {{"/a/", "/b/"}, "", false, false, ""},
        {{"/a/", "/b/"}, "/b/", false, true, "/b/"},
    };
    run_sim_wizard wizard(nullptr);
    std::vector<btn_draw_record> draws;
    BTN_record_draws(&draws);  // no window: the picker's widgets are only written down
    for (const Case& c : cases) {
        registered_installs = c.installs;
        app.install_dir = c.chosen;
        wizard_view view;
        wizard_func* const page = wizard.pages.front().get();
        wizard_func* const next = page->page_body(view);
        EXPECT_EQ(next == page_launch, c.launches_now) << c.installs.size() << " " << c.chosen;
        EXPECT_EQ(view.next_page == page_launch, c.can_continue) << c.installs.size() << " " << c.chosen;
        EXPECT_EQ(app.install_dir, c.chosen_after);
    }
    BTN_record_draws(nullptr);
    registered_installs = saved;
    app.install_dir.clear();
}

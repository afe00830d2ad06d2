// The install page frame by frame against real mirrors, one file held to a
// slow rate: what its view offers while the job runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/pages.h"
#include "installer/test_job_fixture.h"
#include "rig/toolkit.h"

namespace {

using namespace jobfix;

class before_page : public wizard_func {
public:
    using wizard_func::wizard_func;
    wizard_func* page_body(wizard_view&) override { return this; }
};

}  // namespace

// While the job runs GO BACK is offered on every frame (it cancels after the
// question), and the caption says "Finishing up..." only once the mirrors
// have sent every payload; before that it names the first file the install
// still waits for.
TEST(InstallPage, WhileRunningGoBackAndFinishingOnlyAfterTheLastPayload)
{
    release rel;
    std::vector<rig::product_file> files;
    for (int i = 0; i < 24; ++i) {
        const size_t size = i == 20 ? 600000 : 5000 + (i * 7919) % 15000;
        char name[64];
        std::snprintf(name, sizeof name, "common/Resources/data/file%02d.bin", i);
        files.push_back({name, rig::incompressible_bytes(size, 777 + i)});
    }
    ASSERT_TRUE(rel.publish(files, ""));
    // Two mirrors that send one large file slowly (about six seconds), so
    // the small files after it in the manifest are done while it still comes.
    rig::nginx_server m1, m2;
    const char* slow_one = "location ~ file20 { limit_rate 100k; }\n";
    ASSERT_TRUE(start_mirror(m1, rel.pub(), slow_one));
    ASSERT_TRUE(start_mirror(m2, rel.pub(), slow_one));
    auto logged_payloads = [&] { return rig::count_of(m1.access_log() + m2.access_log(), "GET /v1/"); };

    rig::temp_dir appdata("install-page");
    const rig::scoped_env data_home("XDG_DATA_HOME", appdata.path());
    // The program's globals go back to empty however the test ends.
    struct reset_app {
        ~reset_app()
        {
            end_app_run();
            server_list.servers.clear();
            app.install_dir.clear();
            install_source = ins_source();
        }
    } reset;
    ASSERT_TRUE(rel.load(&install_source));
    server_list.servers = {server_at(m1.host_port(), "/", "one"), server_at(m2.host_port(), "/", "two")};
    app.install_dir = rel.install();
    app.scope = plan_scope();
    start_app_run(ins_run_kind::update, ins_run_source::already_loaded, false, false, false);
    while (!ins_run_finished(app.run->state()) && app.run->state() != ins_run_state::confirm) step_app_run();
    ASSERT_EQ(app.run->state(), ins_run_state::confirm) << app.run->outcome().sentence;

    wizard_collection wizard;
    wizard.add_page<before_page>("before");
    std::array<std::string, 13> texts;
    texts.fill("text");
    auto* page = wizard.add_page<any_run_install>(false, texts, 1);
    ASSERT_EQ(page->on_enter(), page);
    const int payloads = app.run->outcome().totals.files_to_install;
    ASSERT_EQ(payloads, 24);

    int frames = 0, installing = 0, naming_large = 0, finishing = 0, back_offered = 0;
    std::string early_finish;
    wizard_func* next = page;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (next == page && std::chrono::steady_clock::now() < end) {
        wizard_view view;
        next = page->page_body(view);
        ++frames;
        if (view.back_page) ++back_offered;
        const std::string& caption = view.progress_text;
        if (caption.rfind("Installing: ", 0) == 0 && caption.find("data/file") != std::string::npos) ++installing;
        if (caption == "Installing: Resources/data/file20.bin") ++naming_large;
        if (view.progress_text == "Finishing up...") {
            ++finishing;
            // The last payload has reached us, so nginx has logged every one
            // (its line is written as the answer ends: a grace of 2 s, while
            // an early caption comes with seconds of file20 still to send).
            int logged = 0;
            rig::poll_until([&] { return (logged = logged_payloads()) >= payloads; }, 2);
            if (logged < payloads && early_finish.empty())
                early_finish = std::to_string(logged) + " of " + std::to_string(payloads) + " payloads sent, " +
                               std::to_string(view.progress_fraction * 100) + "% done";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_EQ(next, wizard.page_after(page)) << "the install did not finish";
    EXPECT_TRUE(check_install(install_source, rel.install()));
    EXPECT_EQ(back_offered, frames);
    EXPECT_GT(installing, 0) << finishing << " frames said \"Finishing up...\"";
    EXPECT_GT(naming_large, 0) << "the caption never named the file the install waited for";
    EXPECT_TRUE(early_finish.empty()) << "\"Finishing up...\" with " << early_finish;
}

// `skyrelm-installer --gallery` in a private Xvfb, driven with xdotool: it
// starts, shows every kind of widget on its two pages, a control answers a
// click, the drawn alert comes and goes, and Escape on a page ends it.
#include <gtest/gtest.h>

#include <string>

#include "gui_driver.h"
#include "rig/nginx_rig.h"

TEST(GuiGallery, ShowsEveryWidgetAndTheDrawnAlert)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gallery");
    gui::session s(tmp.path());
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({"--gallery"}));
    ASSERT_TRUE(s.wait_page("Look of the wizard", 60)) << s.log();
    const gui::trace sample = s.current();
    for (const char* label : {"A first choice", "Show the controls", "Raise a sample warning"})
        EXPECT_NE(sample.find("button", label), nullptr) << label;
    EXPECT_NE(sample.find("nav", "CONTINUE"), nullptr);

    ASSERT_TRUE(s.click("button", "Show the controls"));
    ASSERT_TRUE(s.wait_page("Controls")) << s.log();
    struct widget {
        const char* kind;
        const char* label;
        const char* state;  // nullptr: not looked at
    } widgets[] = {
        {"check", "Check box with a second text", "1"},
        {"check", "Unchecked", "0"},
        {"check", "Small form", "1"},
        {"check", "First choice", "0"},
        {"check", "Second choice", "1"},
        {"check", "Third choice", "0"},
        {"field", "Name", nullptr},
        {"field", "Folder", nullptr},
        {"field", "Number", nullptr},
        {"popup", "Operating System", "Linux"},
        {"button", "Push button", "0"},
        {"button", "Lit when third", "0"},
        {"button", "Raise a warning", "0"},
        {"nav", "CONTINUE", nullptr},  // on to the world map
        {"nav", "GO BACK", nullptr},
    };
    const gui::trace controls = s.current();
    for (const widget& w : widgets) {
        const gui::widget* found = controls.find(w.kind, w.label);
        ASSERT_NE(found, nullptr) << w.kind << " " << w.label;
        if (w.state) {
            EXPECT_EQ(found->state, w.state) << w.label;
        }
    }

    // A click reaches the controls: the third choice lights its button.
    ASSERT_TRUE(s.click("check", "Third choice"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) {
        const gui::widget* lit = t.find("button", "Lit when third");
        const gui::widget* third = t.find("check", "Third choice");
        return lit && third && lit->state == "1" && third->state == "1";
    }, 30)) << s.log();

    // The drawn alert; Escape answers it and leaves the gallery open.
    ASSERT_TRUE(s.click("button", "Raise a warning"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog != 0; }, 30)) << s.log();
    EXPECT_NE(s.current().find("button", "Back to the gallery"), nullptr);
    ASSERT_TRUE(s.key("Escape"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 0 && t.page == "Controls"; }, 30)) << s.log();
    EXPECT_TRUE(s.running());

    ASSERT_TRUE(s.key("Escape"));
    EXPECT_EQ(s.wait_exit(30), 0) << s.log();
}

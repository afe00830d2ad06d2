// The wizard frame without a window: what one frame draws, in which order,
// and which view a click acts on. The widgets only write down what they draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main_loop.h"
#include "app/wizard.h"
#include "widgets/butn.h"

namespace {

// A page that shows the frame number as its heading, draws one widget of
// its own, and opens CONTINUE and GO BACK in the frames the test chooses.
class numbered_page : public wizard_func {
public:
    using wizard_func::wizard_func;
    wizard_func* page_body(wizard_view& view) override
    {
        ++frames;
        view.heading = "frame " + std::to_string(frames);
        BTN_draw_text(52, 300, 300, "own widget", 200, 0, 0, 1);
        if (frames >= next_from) view.next_page = next;
        if (frames < back_until) view.back_page = back;
        return this;
    }
    int frames = 0;
    int next_from = 1 << 30, back_until = 0;
    wizard_func* next = nullptr;
    wizard_func* back = nullptr;
};

class other_page : public wizard_func {
public:
    using wizard_func::wizard_func;
    wizard_func* page_body(wizard_view&) override { return this; }
};

struct frame_fixture : ::testing::Test {
    wizard_collection wizard;
    other_page* before = wizard.add_page<other_page>("before");
    numbered_page* page = wizard.add_page<numbered_page>("numbered");
    other_page* after = wizard.add_page<other_page>("after");
    std::vector<btn_draw_record> draws;

    void SetUp() override
    {
        ui_screen.window_width = 800;
        ui_screen.window_height = 600;
        ui_screen.scale = 1;
        ui_input = ui_input_state{};
        ui_now = 100;
        ui_begin_frame();
        ui_mouse_button(0, false);
        ui_begin_frame();
        BTN_set_dialog(0);
        main_clock.interval = 0.05;  // no frame cap wait
        page->next = after;
        page->back = before;
        current_page = page;
        BTN_record_draws(&draws);
    }
    void TearDown() override
    {
        BTN_record_draws(nullptr);
        current_page = nullptr;
    }
    // One frame, the left button pressed at (x, y) when press is set.
    void run_frame(bool press = false, float x = 0, float y = 0)
    {
        ui_now += 0.05;
        ui_begin_frame();
        ui_input.mouse_x = x;
        ui_input.mouse_y = y;
        if (press) ui_mouse_button(0, true);
        draws.clear();
        run_wizard_frame();
        if (press) {
            ui_begin_frame();
            ui_mouse_button(0, false);
        }
    }
    int index_of_text(const std::string& text) const
    {
        for (size_t i = 0; i < draws.size(); ++i)
            if (draws[i].kind == btn_draw_record::TEXT && draws[i].text == text) return int(i);
        return -1;
    }
};

}  // namespace

// Background, then the page's own widget, then the heading the body gave in
// this same frame.
TEST_F(frame_fixture, WindowPartsAroundThePagesOwnWidgets)
{
    for (int n = 1; n <= 3; ++n) {
        run_frame();
        int background = -1;
        for (size_t i = 0; i < draws.size() && background < 0; ++i)
            if (draws[i].texture == TEX_SLOT_BACKGROUND) background = int(i);
        const int widget = index_of_text("own widget");
        const int heading = index_of_text("frame " + std::to_string(n));
        ASSERT_GE(background, 0) << n;
        ASSERT_GE(widget, 0) << n;
        ASSERT_GE(heading, 0) << "frame " << n << " drew another heading";
        EXPECT_LT(background, widget) << n;
        EXPECT_LT(widget, heading) << n;
    }
}

// A click acts on the buttons of the view the body gave in the same frame:
// a button the body opens in this frame takes the click, one it closes in
// this frame ignores it.
TEST_F(frame_fixture, ClickActsOnThisFramesView)
{
    struct Case {
        const char* what;
        int next_from, back_until;  // the body opens CONTINUE from, GO BACK until that frame
        float x, y;                  // the click in frame 2
        const char* lands_on;
    } cases[] = {
        {"CONTINUE opened in frame 2", 2, 0, 700, 20, "after"},
        {"GO BACK closed in frame 2", 1 << 30, 2, 600, 20, "numbered"},
        {"GO BACK open in frame 2", 1 << 30, 3, 600, 20, "before"},
    };
    for (const Case& c : cases) {
        page->frames = 0;
        page->next_from = c.next_from;
        page->back_until = c.back_until;
        current_page = page;
        run_frame();
        run_frame(true, c.x, c.y);
        ASSERT_NE(current_page, nullptr) << c.what;
        EXPECT_EQ(current_page->title, c.lands_on) << c.what;
    }
}

// No widget scrolls, so a turn of the wheel only moves the pointer and the
// frame's wheel total stays at nothing.
TEST(WizardFrame, WheelNoWidgetTakesLeavesTheTotal)
{
    frame_input = frame_requests();
    skyrelm_window_delegate delegate;
    for (int amount : {1, -2, 3}) delegate.wheel(10, 20, 0, amount);
    EXPECT_EQ(frame_input.wheel, 0);
}

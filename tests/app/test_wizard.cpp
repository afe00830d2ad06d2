// The wizard framework: page order with skipping, the page-entry rule, a
// frame's transition with leave confirmations, and the shared texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/wizard.h"

namespace {

// Every test_page appends "enter <title>" or "leave <title>" here; each test clears it just before
// the step it checks, so earlier set-up calls never show up in the expected lists.
std::vector<std::string> g_events;

// A page whose answers the test sets; it records enter and leave.
class test_page : public wizard_func {
public:
    test_page(wizard_collection& owner, const std::string& name) : wizard_func(owner, name) {}
    // Returning itself means the page stays; a test sets body_answer to make the body itself
    // choose another page.
    wizard_func* page_body(wizard_view&) override { return body_answer ? body_answer : this; }
    // Returning another page passes entry on, so enter_page calls on_enter again on pass_to until
    // some page returns itself.
    wizard_func* on_enter() override
    {
        g_events.push_back("enter " + title);
        return pass_to ? pass_to : this;
    }
    void on_leave() override { g_events.push_back("leave " + title); }
    // Refusal here is what the "refused" rows of FrameTransitions rely on: a NEXT or QUIT click
    // then leaves the page as it is and records no events.
    bool confirm_leave() override { return allow_leave; }
    bool skip_when_going_back() override { return skip_back; }

    wizard_func* pass_to = nullptr;
    wizard_func* body_answer = nullptr;
    bool allow_leave = true, skip_back = false;
};

// Members are built in declaration order, so a exists before sub is built with a as its parent
// page; moving sub above a would hand it a null parent.
struct two_wizards {
    wizard_collection main;
    test_page* a = main.add_page<test_page>("a");
    test_page* b = main.add_page<test_page>("b");
    test_page* c = main.add_page<test_page>("c");
    wizard_collection sub{a};
    test_page* s1 = sub.add_page<test_page>("s1");
    test_page* s2 = sub.add_page<test_page>("s2");
};

TEST(Wizard, PageOrderWithSkipping)
{
    two_wizards w;
    w.b->skip_back = true;
    EXPECT_EQ(w.main.page_before(w.c), w.a);   // b skips on the way back
    EXPECT_EQ(w.main.page_before(w.a), nullptr);  // start-up wizard: no parent
    // With both a and s1 skipping, the walk back through the sub-wizard still lands on the parent
    // page, never on a skipped page or null.
    EXPECT_EQ(w.sub.page_before(w.s1), w.a);   // sub-wizard: back to its parent page
    w.s1->skip_back = true;
    EXPECT_EQ(w.sub.page_before(w.s2), w.a);   // every earlier page skips
    EXPECT_EQ(w.main.page_after(w.a), w.b);
    // The last page's successor is the page_quit sentinel, not null; null is kept for pages the
    // wizard does not hold.
    EXPECT_EQ(w.main.page_after(w.c), page_quit);
    EXPECT_EQ(w.main.page_after(w.s1), nullptr);  // not a page of this wizard
    EXPECT_EQ(w.main.page_before(w.s1), nullptr);
}

TEST(Wizard, EntryRulePassesOnUntilAPageAccepts)
{
    two_wizards w;
    w.a->pass_to = w.b;
    w.b->pass_to = w.c;
    g_events.clear();
    enter_page(w.a);
    EXPECT_EQ(current_page, w.c);
    EXPECT_EQ(g_events, (std::vector<std::string>{"enter a", "enter b", "enter c"}));

    // enter_page stops as soon as an answer is a sentinel, so current_page ends on page_launch
    // without calling on_enter on it.
    w.c->pass_to = page_launch;  // a sentinel is never entered
    enter_page(w.c);
    EXPECT_EQ(current_page, page_launch);
}

TEST(Wizard, FrameTransitions)
{
    struct row {
        const char* name;
        wizard_input::control clicked;
        bool advance_key;
        bool allow_leave;
        bool body_moves;   // the body answers page c
        bool next_is_quit;
        const char* expected_page;  // "a", "b", "c", "quit", "launch"
        wizard_outcome outcome;
        std::vector<std::string> events;
    } rows[] = {
        {"nothing", wizard_input::NONE, false, true, false, false, "a", FRAME_STAY, {}},
        {"continue", wizard_input::NEXT, false, true, false, false, "b", FRAME_STAY, {"leave a", "enter b"}},
        {"continue refused", wizard_input::NEXT, false, false, false, false, "a", FRAME_STAY, {}},
        {"advance key", wizard_input::NONE, true, true, false, false, "b", FRAME_STAY, {"leave a", "enter b"}},
        {"advance key towards quit", wizard_input::NONE, true, true, false, true, "a", FRAME_STAY, {}},
        {"continue reading QUIT", wizard_input::NEXT, false, true, false, true, "quit", FRAME_QUIT, {"leave a"}},
        {"quit", wizard_input::QUIT, false, true, false, false, "a", FRAME_QUIT, {"leave a"}},
        {"quit refused", wizard_input::QUIT, false, false, false, false, "a", FRAME_STAY, {}},
        {"body moved: no confirmation", wizard_input::NONE, false, false, true, false, "c", FRAME_STAY,
         {"leave a", "enter c"}},
        {"choice to launch", wizard_input::CHOICE, false, true, false, false, "launch", FRAME_LAUNCH, {"leave a"}},
        {"options", wizard_input::OPTIONS, false, true, false, false, "a", FRAME_OPTIONS, {}},
    };
    for (const auto& r : rows) {
        // Each row gets fresh pages and a freshly cleared g_events, so no row's answers or events
        // reach the next one.
        two_wizards w;
        current_page = w.a;
        w.a->allow_leave = r.allow_leave;
        if (r.body_moves) w.a->body_answer = w.c;
        wizard_view view;
        // The body's answer becomes current_page; in the body_moves row it is c, and the frame
        // then moves to c even though a refuses to leave.
        current_page = w.a->page_body(view);
        // The advance key on its own never goes to page_quit: in that row the page stays a with
        // FRAME_STAY, while a NEXT click towards page_quit ends the frame with FRAME_QUIT.
        view.next_page = r.next_is_quit ? page_quit : w.b;
        view.options_enabled = true;
        view.choice_labels = {"Run"};
        view.choice_pages = {page_launch};
        wizard_input input;
        input.clicked = r.clicked;
        input.advance_key = r.advance_key;
        g_events.clear();
        EXPECT_EQ(wizard_finish_frame(w.a, view, input), r.outcome) << r.name;
        // Sentinels are matched by address first; only real pages are read for their title.
        const std::string page = current_page == page_quit     ? "quit"
                                 : current_page == page_launch ? "launch"
                                                               : current_page->title;
        EXPECT_EQ(page, r.expected_page) << r.name;
        EXPECT_EQ(g_events, r.events) << r.name;
    }
    // The last row's pages are destroyed with w, so the global is cleared rather than left
    // pointing at them.
    current_page = nullptr;
}

TEST(Wizard, SharedTexts)
{
    struct row {
        std::string got, expected;
    } rows[] = {
        {time_left_text(1), "1 second"},           {time_left_text(119.9f), "119 seconds"},
        {time_left_text(120), "2 minutes"},        {time_left_text(7199), "119 minutes"},
        {time_left_text(7200), "2 hours"},         {time_left_text(3600 * 1), "60 minutes"},
        {size_text(1024000), "1000 MB"},           {size_text(1024001), "1.0 GB"},
        {size_text(512), "0 MB"},                  {rate_text(1.9f), "1 kilobyte/second"},
        {rate_text(250.5f), "250 kilobytes/second"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);
}

}  // namespace

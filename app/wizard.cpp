// The wizard framework: page order, the page-entry rule, a frame's
// transition, and the shared texts.
#include "app/wizard.h"

#include <algorithm>
#include <cstdio>

#include "OGL/OGL_window.h"
#include "services/hl_log.h"
#include "services/translate.h"

namespace {

// Sentinels are real objects so that they compare unequal to every page;
// nothing ever calls them.
class sentinel_page : public wizard_func {
public:
    using wizard_func::wizard_func;
    // The body answers itself only to satisfy the interface; enter_page and wizard_finish_frame
    // test for sentinels before any page call.
    wizard_func* page_body(wizard_view&) override { return this; }
};
// The sentinels' owner holds no pages, so page_before or page_after on a sentinel finds nothing
// there and answers null.
wizard_collection sentinel_owner;
sentinel_page quit_sentinel(sentinel_owner, "");
sentinel_page launch_sentinel(sentinel_owner, "");

std::string number_text(long n)
{
    return std::to_string(n);
}

}  // namespace

wizard_func* const page_quit = &quit_sentinel;
wizard_func* const page_launch = &launch_sentinel;
// Null until the first enter_page; wizard_finish_frame treats null like page_quit.
wizard_func* current_page = nullptr;

bool is_sentinel(const wizard_func* page)
{
    return page == page_quit || page == page_launch;
}

wizard_func::wizard_func(wizard_collection& owner, const std::string& step_title)
    : wizard(owner), title(step_title)
{
}

// Pages are found by pointer identity. Example: pages A, B (skips going back), C: page_before(C)
// is A and page_before(A) is parent_page, which may be null and so disables GO BACK.
wizard_func* wizard_collection::page_before(const wizard_func* page) const
{
    auto it = std::find_if(pages.begin(), pages.end(), [&](const auto& p) { return p.get() == page; });
    if (it == pages.end()) return nullptr;
    while (it != pages.begin()) {
        --it;
        if (!(*it)->skip_when_going_back()) return it->get();
    }
    return parent_page;
}

// After the last page this answers page_quit, which turns CONTINUE into QUIT.
wizard_func* wizard_collection::page_after(const wizard_func* page) const
{
    auto it = std::find_if(pages.begin(), pages.end(), [&](const auto& p) { return p.get() == page; });
    if (it == pages.end()) return nullptr;
    ++it;
    return it == pages.end() ? page_quit : it->get();
}

// Each on_enter may pass on to another page, so the loop follows the chain until a page answers
// itself, or until a sentinel or null is answered. Only the page that accepts is logged and named
// as the frame-stats phase.
void enter_page(wizard_func* page)
{
    current_page = page;
    while (current_page && !is_sentinel(current_page)) {
        wizard_func* const entered = current_page;
        current_page = entered->on_enter();
        if (current_page == entered) {
            log_line(LOG_INFO, "APP", "Page: %s", entered->title.c_str());
            frame_stats_phase(entered->title);
            break;
        }
    }
}

// Return never quits: it moves only towards a real next page.
bool advance_key_moves(const wizard_view& view)
{
    return view.next_page && view.next_page != page_quit;
}

// body_moved is taken before any click is applied. A move the body chose is not put to
// confirm_leave, but a click overrides the body's answer. QUIT and OPTIONS return before any
// transition. A CHOICE index outside choice_pages is ignored.
wizard_outcome wizard_finish_frame(wizard_func* drew, const wizard_view& view, const wizard_input& input)
{
    const bool body_moved = current_page != drew;
    switch (input.clicked) {
    case wizard_input::CHOICE:
        if (input.choice >= 0 && size_t(input.choice) < view.choice_pages.size())
            current_page = view.choice_pages[size_t(input.choice)];
        break;
    case wizard_input::QUIT:
        // The left-hand QUIT is only drawn while CONTINUE is not QUIT itself.
        if (view.next_page != page_quit && drew->confirm_leave()) {
            drew->on_leave();
            return FRAME_QUIT;
        }
        break;
    case wizard_input::OPTIONS:
        if (view.next_page != page_quit && view.options_enabled) return FRAME_OPTIONS;
        break;
    case wizard_input::NEXT:
        if (view.next_page) current_page = view.next_page;
        break;
    case wizard_input::BACK:
        if (view.back_page) current_page = view.back_page;
        break;
    case wizard_input::NONE:
        break;
    }
    // The advance key counts only in a frame with no click.
    if (input.clicked == wizard_input::NONE && input.advance_key && advance_key_moves(view))
        current_page = view.next_page;

    // A refused confirm_leave puts drew back as current. A sentinel target gets on_leave from drew
    // but is never entered.
    if (current_page != drew) {
        if (body_moved || drew->confirm_leave()) {
            drew->on_leave();
            if (current_page && !is_sentinel(current_page)) enter_page(current_page);
        } else {
            current_page = drew;
        }
    }
    if (current_page == page_quit || current_page == nullptr) return FRAME_QUIT;
    if (current_page == page_launch) return FRAME_LAUNCH;
    return FRAME_STAY;
}

// ---------------------------------------------------------------------------
// Shared texts

std::string size_text(float kilobytes)
{
    // Above 1024000 KB, which is 1000 MB, sizes show in GB with one decimal, else in whole MB.
    // Example: 1048576 KB gives "1.0 GB", and 1024000 KB gives "1000 MB".
    char text[64];
    if (kilobytes > 1024000.0f)
        std::snprintf(text, sizeof text, "%.1f GB", double(kilobytes) / 1048576.0);
    else
        std::snprintf(text, sizeof text, "%.0f MB", double(kilobytes) / 1024.0);
    return text;
}

std::string rate_text(float kilobytes_per_second)
{
    // The rate is truncated, and the plural follows the truncated number: 1.9 gives "1
    // kilobyte/second".
    const long rate = long(kilobytes_per_second);
    return fill_template(translate_plural(rate, "%1:rate% kilobyte/second", "%1:rate% kilobytes/second"),
                         {number_text(rate)});
}

// Each unit truncates: 119.9 s gives "119 seconds", 150 s "2 minutes", 7199 s "119 minutes", 9000
// s "2 hours".
std::string time_left_text(float seconds)
{
    if (seconds < 120) {
        const long n = long(seconds);
        return fill_template(translate_plural(n, "%1:seconds% second", "%1:seconds% seconds"), {number_text(n)});
    }
    if (seconds < 7200) {
        const long n = long(seconds / 60);
        return fill_template(translate_plural(n, "%1:minutes% minute", "%1:minutes% minutes"), {number_text(n)});
    }
    const long n = long(seconds / 3600);
    return fill_template(translate_plural(n, "%1:hours% hour", "%1:hours% hours"), {number_text(n)});
}

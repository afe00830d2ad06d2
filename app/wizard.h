#pragma once
// The wizard framework: pages, wizards, the page-entry rule, navigation
// between pages, and the shared texts for sizes, rates and time left.
//
// Exactly one page is current in the whole installer. Every frame the
// current page describes itself in a wizard_view (heading, body, where
// CONTINUE, GO BACK and the choices lead, progress) and answers the page to
// show from then on; wizard_finish_frame applies the user's action and the
// transition. Everything here runs on the main thread.
#include <memory>
#include <string>
#include <vector>

class wizard_collection;
class wizard_func;

// What the current page shows this frame; cleared before every page_body.
struct wizard_view {
    std::string heading, body;
    wizard_func* back_page = nullptr;  // null disables GO BACK
    wizard_func* next_page = nullptr;  // null disables CONTINUE; page_quit makes it QUIT
    float progress_fraction = -1;      // negative hides the bar
    std::string progress_text;
    bool options_enabled = false;
    std::vector<std::string> choice_labels;
    std::vector<wizard_func*> choice_pages;
};

class wizard_func {
public:
    wizard_func(wizard_collection& owner, const std::string& step_title);
    virtual ~wizard_func() = default;
    wizard_func(const wizard_func&) = delete;
    wizard_func& operator=(const wizard_func&) = delete;

    // Once per frame while current: fill the view, draw the page's own
    // widgets, poll its work; answer itself to stay, or the page to go to.
    virtual wizard_func* page_body(wizard_view& view) = 0;
    // On becoming current: itself accepts, another page passes on to it.
    virtual wizard_func* on_enter() { return this; }
    // Once when the page stops being current: stop the work it started.
    virtual void on_leave() {}
    // Asked before a button or choice takes the user away; false keeps the page.
    virtual bool confirm_leave() { return true; }
    // True makes GO BACK on a later page pass over this one.
    virtual bool skip_when_going_back() { return false; }
    // While a modal dialog stands in front of the page: keep the page's work
    // going and describe what shows behind the dialog; false keeps the view
    // of the page's last frame.
    virtual bool backdrop(wizard_view& /*view*/) { return false; }

    wizard_collection& wizard;
    std::string title;  // the step name, translated once
};

class wizard_collection {
public:
    explicit wizard_collection(wizard_func* parent = nullptr) : parent_page(parent) {}
    virtual ~wizard_collection() = default;

    // Takes ownership; pages keep the order of adding.
    template <class Page, class... Args>
    Page* add_page(Args&&... args)
    {
        pages.push_back(std::make_unique<Page>(*this, std::forward<Args>(args)...));
        return static_cast<Page*>(pages.back().get());
    }

    // The nearest earlier page that does not skip on the way back; the parent
    // page when there is none; null for a page of another wizard.
    wizard_func* page_before(const wizard_func* page) const;
    // The next page; page_quit after the last; null for a page of another wizard.
    wizard_func* page_after(const wizard_func* page) const;

    wizard_func* parent_page;
    std::vector<std::unique_ptr<wizard_func>> pages;
    int error_code = 0;  // the fatal error of the last run, 0 for none
    std::string error_text;
};

// The two sentinels: quit, and launch the simulator of the chosen folder and
// quit. They are never entered.
extern wizard_func* const page_quit;
extern wizard_func* const page_launch;
bool is_sentinel(const wizard_func* page);

extern wizard_func* current_page;

// The page-entry rule: make the page current and enter it; while the page
// entered names another page, enter that one instead.
void enter_page(wizard_func* page);

// What the user did in a frame.
struct wizard_input {
    enum control { NONE, QUIT, OPTIONS, NEXT, BACK, CHOICE } clicked = NONE;
    int choice = 0;              // for CHOICE
    bool advance_key = false;    // Return/Enter reached the frame unused
};
enum wizard_outcome { FRAME_STAY = 0, FRAME_QUIT, FRAME_LAUNCH, FRAME_OPTIONS };

// The second half of a frame: drew is the page whose body ran, and
// current_page already holds what the body answered. Applies the control the
// user clicked and the transition (on_leave, the entry rule, a refusal by
// confirm_leave), and answers what the caller must do next.
wizard_outcome wizard_finish_frame(wizard_func* drew, const wizard_view& view, const wizard_input& input);

// The right-hand button acts on the advance key only towards a real page.
bool advance_key_moves(const wizard_view& view);

// ---- Shared texts ----

std::string size_text(float kilobytes);
std::string rate_text(float kilobytes_per_second);
std::string time_left_text(float seconds);

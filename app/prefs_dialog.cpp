// The General Preferences dialog.
//
//   [frame]   one frame of the dialog's contents
//   [screen]  the modal loop opened by OPTIONS
#include "app/prefs_dialog.h"

#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/main_loop.h"
#include "host/pref.h"
#include "sockets/UTL_http.h"
#include "widgets/butn.h"
#include "widgets/butn_field.h"
#include "services/hl_log.h"
#include "services/translate.h"

namespace {

enum { PROXY_MAX_LENGTH = 255 };

}  // namespace

// ===========================================================================
// [frame]
// ===========================================================================

bool prefs_dialog_frame(int* target_os)
{
    if (ui_screen.dialog != DIALOG_PREFS) return false;
    // The switcher names the dialog "Prefs"; its frame says what it is, in
    // the language of this frame (a language button may just have changed it).
    ui_screen.title = translate("General Preferences");
    BTN_screen_frame(true, 24);
    if (ui_screen.dialog != DIALOG_PREFS) return false;

    // The pop-up lists the systems from 1 on; a stored 0 (every system) is
    // shown as the first item but kept until the user picks.
    int os_index = *target_os - 1;
    if (BTN_popup(250, 300, &os_index,
                  translate("Operating System to download Skyrelm for:|(Install and copy the entire Skyrelm folder "
                            "to another computer if you like)"),
                  translate("Macintosh-Windows-Linux"), '-')) {
        *target_os = os_index + 1;
        log_line(LOG_INFO, "APP", "Preferences: download for system %d", *target_os);
    }

    // Language names are shown in their own language, untranslated; the
    // display label's leading '|' is for radio buttons.
    const std::vector<int> languages = available_languages();
    for (size_t i = 0; i < languages.size(); ++i) {
        const int language = languages[i];
        std::string name = get_language_label(language);
        if (!name.empty() && name[0] == '|') name.erase(0, 1);
        const float x = float(i / 3) * 100 + 50, y = 250 - float(i % 3) * 20;
        if (BTN_button(x, y, 90, language == current_language(), 2, name, "-") && language != current_language()) {
            log_line(LOG_INFO, "APP", "Preferences: language %s", get_language_code(language).c_str());
            reload_language(language);
            installer_preferences.language = get_language_code(language);
        }
    }

    std::string proxy = UTL_http_get_proxy();
    if (BTN_field(85, 40, &proxy, PROXY_MAX_LENGTH, translate("-proxy host"), 400, true)) UTL_http_set_proxy(proxy);

    BTN_draw_popup_list();
    return true;
}

// ===========================================================================
// [screen]
// ===========================================================================

namespace {

void draw_prefs()
{
    on_frame_draw();
    prefs_dialog_frame(&app.scope.target_os);
}

}  // namespace

void general_preferences_screen()
{
    log_line(LOG_INFO, "APP", "Preferences: opened");
    BTN_set_dialog(DIALOG_PREFS);
    // The window's close button closes the dialog, as its close boxes do.
    while (ui_screen.dialog == DIALOG_PREFS && !quit_is_requested()) {
        run_one_frame(draw_prefs);
        if (frame_input.close) break;
    }
    if (ui_screen.dialog == DIALOG_PREFS) BTN_set_dialog(0);
    log_line(LOG_INFO, "APP", "Preferences: closed");
}

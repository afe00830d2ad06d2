#pragma once
// The General Preferences dialog (998), opened by OPTIONS in the wizard
// window: the operating system to download for, the interface language and
// the proxy host. Every change takes effect at once; there is nothing to
// confirm or cancel. The dialog closes by its close boxes, Return or Escape,
// and the wizard goes on with the page it showed. Main thread only.

// One frame of the dialog's contents while dialog 998 is current (the frame
// and close boxes, the pop-up, the language buttons, the proxy field and the
// open pop-up list). target_os: 1 Macintosh, 2 Windows, 3 Linux; a value the
// pop-up does not list (0, every system) stays until the user picks one.
// Answers false once the dialog has been closed (dialog 0 is current).
bool prefs_dialog_frame(int* target_os);

// Switches to dialog 998 and runs its frames (one main-loop step each) until
// it is closed, another dialog takes its place or quit is requested; edits
// the process-wide install_target_os, language and proxy host.
void general_preferences_screen();

#pragma once
// The drawn "BE ADVISED" dialog (dialog 994) that the alert core shows once
// the interface is ready. It runs its own frames until the user acknowledges.

struct alert_request;

// Plugs the drawn dialog into the alert core (alert_set_dialog).
void BTN_install_drawn_alert();

// One frame of the dialog for a request: draws it and answers whether the
// user acknowledged it in this frame (main button, Return/Enter, or Escape
// for kinds 1..3). For kind 0 *language receives the chosen index. Used by
// the dialog's own frame loop and by tests that drive frames directly.
bool alert_dialog_frame(const alert_request& request, int* language);

#pragma once
// The widget gallery of "skyrelm-installer --gallery": opens the window and
// shows the toolkit's widgets until the window is closed, Escape is pressed
// on a page, or "--gallery_frames=N" frames have passed. Returns the exit
// code (1 when no window could be opened).
int run_gallery();

// The installer executable. Host initialisation answers the informational
// options, writes the log and system report; the wizards are not part of
// this build yet. "--gallery" opens the widget gallery (app/gallery.h).
#include <cstdio>

#include "app/gallery.h"
#include "thread/UTL_thread.h"
#include "ui/hl_init.h"
#include "ui/hl_log.h"
#include "ui/hl_options.h"

int main(int argc, char** argv)
{
    host_init(command_line_from_argv(argc, argv));
    if (has_option("--gallery")) {
        const int code = run_gallery();
        UTL_threads_shutdown();
        log_close();
        return code;
    }
    std::printf("%s: the installer window is not built yet; nothing more to do.\n", APP_VERSION_NAME);
    UTL_threads_shutdown();
    log_close();
    return 0;
}

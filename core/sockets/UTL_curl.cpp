// libcurl opened on first use (see UTL_curl.h).
#include "sockets/UTL_curl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "files/FILE_status.h"
#include "services/alert.h"
#include "services/hl_log.h"

namespace {

// The ABI of libcurl 7 and 8; the soname has not changed since 2006.
const char* const k_library = "libcurl.so.4";

curl_functions g_functions;
const curl_functions* g_library = nullptr;

template <typename F>
bool resolve(void* handle, const char* name, F* out, std::string* missing)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (!*out) *missing = name;
    return *out != nullptr;
}

}  // namespace

// The handle stays open for the rest of the run.
bool curl_open_library(const char* soname, curl_functions* out, std::string* error)
{
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        *error = why ? why : soname;
        return false;
    }
    using global_init_fn = CURLcode (*)(long);
    global_init_fn global_init = nullptr;
    curl_functions& f = *out;
    std::string missing;
    const bool all = resolve(handle, "curl_global_init", &global_init, &missing) &&
                     resolve(handle, "curl_easy_init", &f.easy_init, &missing) &&
                     resolve(handle, "curl_easy_setopt", &f.easy_setopt, &missing) &&
                     resolve(handle, "curl_easy_perform", &f.easy_perform, &missing) &&
                     resolve(handle, "curl_easy_getinfo", &f.easy_getinfo, &missing) &&
                     resolve(handle, "curl_easy_reset", &f.easy_reset, &missing) &&
                     resolve(handle, "curl_easy_cleanup", &f.easy_cleanup, &missing) &&
                     resolve(handle, "curl_easy_strerror", &f.easy_strerror, &missing) &&
                     resolve(handle, "curl_slist_append", &f.slist_append, &missing) &&
                     resolve(handle, "curl_slist_free_all", &f.slist_free_all, &missing);
    if (!all) {
        *error = std::string(soname) + " has no " + missing;
        dlclose(handle);
        return false;
    }
    const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        *error = std::string("curl_global_init: ") + f.easy_strerror(rc);
        dlclose(handle);
        return false;
    }
    return true;
}

const curl_functions* curl_library()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::string error;
        if (!curl_open_library(k_library, &g_functions, &error)) {
            log_line(LOG_ERROR, "NET", "Network services unavailable: %s", error.c_str());
            BTN_alert("I could not initialize network services.",
                      "You can still fly, but you will not be able to use multiplayer or other network features.",
                      "", "", ALERT_WARNING, "hl_init", 1448);
            return;
        }
        g_library = &g_functions;
    });
    return g_library;
}

namespace {

// The text of a curl result for status messages, opening the library if need
// be: a code can outlive the transfer that made it (a resumed install's
// record, a test).
const char* curl_text(int code)
{
    const curl_functions* lib = curl_library();
    return lib ? lib->easy_strerror(static_cast<CURLcode>(code)) : nullptr;
}

const bool g_text_hook_set = (FILE_set_curl_error_text(curl_text), true);

}  // namespace

#pragma once
// libcurl, opened when the first transfer needs it instead of when the
// program starts. The library and the chain it brings (TLS, Kerberos, LDAP
// and more) take several milliseconds to map and set up before main(); the
// installer's window would wait for them without using any.
//
// Every call into libcurl goes through the table below; nothing links the
// library itself, so only its headers are needed to build.
#include <curl/curl.h>

#include <string>

struct curl_functions {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_reset)(CURL*);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// The library, opened and set up (curl_global_init) once, on whichever
// thread asks first. Null when it cannot be: the reason is logged and the
// user warned once that network features will not work; callers then fail
// their transfer with CURLE_FAILED_INIT.
const curl_functions* curl_library();

// The loading itself, without the once and the warning: opens the library
// of that name, fills *out and sets it up. False with the reason otherwise.
bool curl_open_library(const char* soname, curl_functions* out, std::string* error);

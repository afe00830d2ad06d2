#pragma once
// Where the installer talks to: the lookup server (server lists, newer-installer
// pages), the maker's web site (support pages) and the analytics service. Each
// has a build-time default over https and can be replaced for one run by an
// environment variable, which is how tests point the installer at loopback.
#include <string>

// SKYRELM_LOOKUP_URL, e.g. "http://127.0.0.1:8080". Carries its scheme.
std::string settings_lookup_url();
// SKYRELM_WEB_URL.
std::string settings_web_url();
// SKYRELM_ANALYTICS_URL; hits go to this + "/collect".
std::string settings_analytics_url();

// SKYRELM_CA_FILE: a PEM file of certificate authorities that https
// servers are checked against instead of the system's; empty by default.
std::string settings_ca_file();

// All three come back without a trailing '/', so callers append absolute
// paths such as "/_lookup_10_/server_list_10.txt".

#pragma once
// Small helpers that tests of every layer share, kept here once:
//
//   1. Text and time: count_of, seconds_since, logged_get, poll_until
//   2. Bytes that do not compress
//   3. Environment variables set for a scope
//   4. Running this build's programs as another account
//
// The log captured into a file (with its clock held still for fixed line
// prefixes) is rig::log_capture in rig/nginx_rig.h.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/nginx_rig.h"

namespace rig {

// ---------------------------------------------------------------------------
// 1. Text and time

// How often `part` occurs in text, overlapping occurrences included.
int count_of(const std::string& text, const std::string& part);

double seconds_since(std::chrono::steady_clock::time_point start);

// The request line's start as nginx logs a GET of this URL path ("/v1/a b.zip"
// -> "GET /v1/a%20b.zip HTTP/"), to count in an access log.
std::string logged_get(const std::string& url_path);

// Asks `done` every step_ms until it holds; after `seconds` one last look
// decides. Deadlines are generous: a poll costs nothing when the test passes.
bool poll_until(const std::function<bool()>& done, double seconds, int step_ms = 20);

// ---------------------------------------------------------------------------
// 2. Bytes that do not compress

// `size` pseudo-random bytes, the same for the same seed: deflate cannot
// shrink them, so a payload is as large as its file and a transfer of it
// takes the time its size says.
std::string incompressible_bytes(size_t size, uint32_t seed);

// ---------------------------------------------------------------------------
// 3. Environment variables set for a scope

// Sets a variable (value) or removes it (nullptr) until the object goes; then
// puts back what was there, also when an ASSERT left the test early.
class scoped_env {
public:
    scoped_env(const char* name, const char* value);
    scoped_env(const char* name, const std::string& value) : scoped_env(name, value.c_str()) {}
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

    // Changes the value for the rest of the scope (nullptr removes it).
    void set(const char* value);

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

// ---------------------------------------------------------------------------
// 4. Running this build's programs as another account

// Runs a program of this build as the account 65534 (no groups; needs
// root). That account may not reach the build folder (a clone in a private
// home folder), so the program is copied into a temporary folder of mode
// 0755 first; the libraries it loads (as ldd lists them) that the account
// could not read are copied beside it and found through LD_LIBRARY_PATH.
// Libraries opened at run time (libcurl) come from the system folders.
class other_account {
public:
    static constexpr uid_t ID = 65534;

    explicit other_account(const std::string& program = "skyrelm-cli");
    other_account(const other_account&) = delete;
    other_account& operator=(const other_account&) = delete;

    // Empty when the copy is ready to run; else why not.
    const std::string& error() const { return m_error; }
    const std::string& program() const { return m_program; }
    // The argv that runs the copy as that account with extra environment
    // entries ("NAME=value", or "-u NAME") and the arguments.
    std::vector<std::string> command(const std::vector<std::string>& env, const std::vector<std::string>& args) const;

private:
    temp_dir m_dir;
    std::string m_program, m_error;
    std::vector<std::string> m_env;
};

// True when an account with no rights of its own (neither owner nor group)
// may read the file (and, with execute, run it) and enter every folder on
// its way.
bool reachable_by_others(const std::string& path, bool execute = false);

}  // namespace rig

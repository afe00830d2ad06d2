// Small shared test helpers (see rig/toolkit.h).
#include "rig/toolkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

namespace rig {

// ---------------------------------------------------------------------------
// 1. Text and time

int count_of(const std::string& text, const std::string& part)
{
    // An empty part would match at every position, so it counts as zero instead.
    if (part.empty()) return 0;
    int n = 0;
    // Searching again from at + 1 rather than past the match counts overlaps: "aaa" holds "aa"
    // twice.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string logged_get(const std::string& url_path)
{
    std::string line = "GET ";
    // Only spaces are escaped, each as %20; every other character goes into the line unchanged, so
    // "/a b.zip" gives "GET /a%20b.zip HTTP/".
    for (char c : url_path) line += c == ' ' ? std::string("%20") : std::string(1, c);
    return line + " HTTP/";
}

bool poll_until(const std::function<bool()>& done, double seconds, int step_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    // One last call after the deadline, so a condition met during the final sleep still counts;
    // with seconds 0 this is the only call.
    return done();
}

// ---------------------------------------------------------------------------
// 2. Bytes that do not compress

std::string incompressible_bytes(size_t size, uint32_t seed)
{
    // mt19937 yields the same sequence for the same seed on every platform, so equal seeds give
    // equal bytes; each byte is the low 8 bits of one draw.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// ---------------------------------------------------------------------------
// 3. Environment variables set for a scope

scoped_env::scoped_env(const char* name, const char* value) : m_name(name)
{
    // m_saved is filled only when the variable exists; left empty, the destructor removes the
    // variable instead of restoring a value.
    if (const char* old = std::getenv(name)) m_saved = old;
    set(value);
}

scoped_env::~scoped_env()
{
    // Brings back the state from before construction, whatever set() changed in between.
    if (m_saved) ::setenv(m_name.c_str(), m_saved->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

void scoped_env::set(const char* value)
{
    if (value) ::setenv(m_name.c_str(), value, 1);
    else ::unsetenv(m_name.c_str());
}

// ---------------------------------------------------------------------------
// 4. Running this build's programs as another account

bool reachable_by_others(const std::string& path, bool execute)
{
    struct stat st;
    // Only absolute paths pass, since every folder from "/" down must be walked.
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0) return false;
    // The target itself needs others' read bit, and others' execute bit when execute is asked.
    if (!(st.st_mode & S_IROTH) || (execute && !(st.st_mode & S_IXOTH))) return false;
    // Each leading folder needs others' execute bit to be entered: for "/a/b/c" the loop checks
    // "/a" and then "/a/b".
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (::stat(path.substr(0, slash).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    // The loop starts after the leading slash and so never checks "/" itself; that check comes
    // last.
    return ::stat("/", &st) == 0 && (st.st_mode & S_IXOTH);
}

namespace {

// The libraries ldd says the program loads, as paths; "not found" ones are
// named in *missing.
std::vector<std::string> linked_libraries(const std::string& program, std::string* missing)
{
    const run_result r = run({"/usr/bin/ldd", program});
    std::vector<std::string> libraries;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("not found") != std::string::npos) {
            *missing += line + "\n";
            continue;
        }
        // "\tname => /path (0x...)" or "\t/path (0x...)"; the vDSO has no file.
        const size_t arrow = line.find("=> ");
        // With "=> " the path follows the arrow; otherwise the first '/' of the line starts it.
        const size_t start = arrow != std::string::npos ? arrow + 3 : line.find('/');
        // Lines with no absolute path where one is expected, such as the vDSO's, are skipped.
        if (start == std::string::npos || start >= line.size() || line[start] != '/') continue;
        // The path runs up to the space before the load address; with no space, npos takes the
        // rest of the line.
        libraries.push_back(line.substr(start, line.find(' ', start) - start));
    }
    // A failing ldd is reported through missing as well, so the constructor reports it like
    // missing libraries.
    if (r.code != 0) *missing += "ldd " + program + " failed: " + r.out;
    return libraries;
}

}  // namespace

other_account::other_account(const std::string& program) : m_dir("skyrelm-other-account")
{
    // The copy keeps its name inside the temporary folder, which is mode 0755 so the other account
    // can enter it.
    m_program = m_dir.path() + program;
    if (run({"/bin/cp", program_path(program), m_program}).code != 0 || ::chmod(m_program.c_str(), 0755) != 0) {
        m_error = "cannot copy " + program_path(program) + " to " + m_program;
        return;
    }
    std::string missing, copied;
    for (const std::string& library : linked_libraries(m_program, &missing)) {
        // Libraries the account can already read are loaded from where they are; only the others
        // are copied.
        if (reachable_by_others(library)) continue;
        // Copied under the file name alone, so every copy sits directly in the folder that
        // LD_LIBRARY_PATH will name.
        const std::string copy = m_dir.path() + library.substr(library.rfind('/') + 1);
        if (run({"/bin/cp", library, copy}).code != 0 || ::chmod(copy.c_str(), 0644) != 0) {
            m_error = "cannot copy " + library + " to " + copy;
            return;
        }
        copied += library + " ";
    }
    // Checked after the loop, so libraries that ldd did find are still copied before the error is
    // set.
    if (!missing.empty()) {
        m_error = "libraries of " + m_program + " are missing:\n" + missing;
        return;
    }
    // LD_LIBRARY_PATH is added only when at least one library was copied.
    if (!copied.empty()) m_env.push_back("LD_LIBRARY_PATH=" + m_dir.path());
    // Also covers $TMPDIR and the folders above it, which the temporary folder's own 0755 mode
    // cannot open.
    if (!reachable_by_others(m_program, true))
        m_error = m_program + " cannot be reached by other accounts (is TMPDIR private?)";
}

std::vector<std::string> other_account::command(const std::vector<std::string>& env,
                                                const std::vector<std::string>& args) const
{
    // setpriv switches real and effective user and group to ID and drops supplementary groups,
    // then runs env, which takes the rig's entries first and the caller's after them, then the
    // copied program and its arguments.
    const std::string id = std::to_string(ID);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     "/usr/bin/env"};
    argv.insert(argv.end(), m_env.begin(), m_env.end());
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(m_program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace rig

// The mirror rig: release builder output served by nginx with fault switches.
//
// Faults are files in a per-server folder that nginx tests on every request
// ("if (-f ...)"), so a switch needs no reload and takes effect at once. The
// locations that do it are tests/rig/mirror_faults.conf.in, which the shell
// rig (scripts/mirror_rig.sh) fills in as well.
#include "rig/mirror_rig.h"

#include <cstdio>
#include <cstdlib>

#include "rig/publish.h"

namespace rig {

namespace {

// The order follows mirror_fault, so static_cast<int>(fault) picks the file name; the empty first
// entry stands for none and is never created or removed.
const char* const FAULT_NAMES[] = {"", "slow_first_byte", "slow_body", "unavailable", "closed_connection",
                                   "stalled_body", "not_found"};

}  // namespace

// m_dir is made here and lives as long as the rig; it holds the lookup pages, the shared mirror
// tree and one fault folder per server.
mirror_rig::mirror_rig(const mirror_rig_options& options) : m_options(options), m_dir("skyrelm-mirrors") {}

mirror_rig::~mirror_rig()
{
    // The servers are stopped before any member is destroyed; m_dir is declared before the
    // servers, so its folder is removed only after they are gone.
    stop();
}

bool mirror_rig::start_server(nginx_server& server, const std::string& doc_root, const std::string& fault_dir,
                              int tls_index)
{
    char delay[32];
    // The template takes seconds, so 500 ms becomes "0.500".
    std::snprintf(delay, sizeof delay, "%.3f", m_options.first_byte_delay_ms / 1000.0);
    nginx_options options;
    options.doc_root = doc_root;
    // Only mirrors pass a tls_index; the lookup server uses the default -1 and so always speaks
    // plain http.
    if (tls_index >= 0 && speaks_tls(tls_index)) {
        options.tls_certificate = m_options.mirror_tls[tls_index].first;
        options.tls_key = m_options.mirror_tls[tls_index].second;
    }
    // STALL_PORT needs m_stall already running, which is why start() starts the stall server
    // before any nginx.
    options.extra_locations = fill_template(read_file(SKYRELM_SOURCE_DIR "/tests/rig/mirror_faults.conf.in"),
                                            {{"FAULTS", fault_dir},
                                             {"DELAY", delay},
                                             {"SLOW_RATE", m_options.slow_rate},
                                             {"STALL_PORT", std::to_string(m_stall.port())}});
    // Writing .keep creates the fault folder, so it exists before nginx starts testing for files
    // in it.
    if (!write_file(fault_dir + ".keep", "")) {
        m_error = "cannot create " + fault_dir;
        return false;
    }
    if (!server.start(options)) {
        m_error = server.last_error();
        return false;
    }
    return true;
}

bool mirror_rig::start()
{
    // Stopping first lets start() be called again: old processes end and the mirror list is
    // emptied.
    stop();
    if (!m_stall.start(m_options.stall_total, m_options.stall_sent)) {
        m_error = "the stall server did not start";
        return false;
    }
    const std::string lookup_root = m_dir / "lookup/";
    static const char* const pages[] = {"new_full_installer_330", "new_demo_installer_330", "installer_support_330",
                                        "installer_about_analytics"};
    for (const char* page : pages)
        if (!write_file(lookup_root + "_lookup_10_/" + page + ".html",
                        "<html><body>" + std::string(page) + "</body></html>\n")) {
            m_error = "cannot write the lookup pages";
            return false;
        }
    // The release root must exist before the mirrors start, because it is what they serve, even
    // before anything is published.
    if (!write_file(release_root() + ".keep", "")) {
        m_error = "cannot create " + release_root();
        return false;
    }
    if (!start_server(m_lookup, lookup_root, m_dir / "faults/lookup/")) return false;
    for (int i = 0; i < m_options.mirrors; ++i) {
        m_mirrors.push_back(std::make_unique<nginx_server>());
        // Every mirror shares the doc root m_dir/mirrors/, hence the same tree, while its fault
        // folder is its own, faults/mirror<i>/, as set_fault expects. On a failure the servers
        // already started keep running until stop() or the destructor.
        if (!start_server(*m_mirrors.back(), m_dir / "mirrors/", m_dir / ("faults/mirror" + std::to_string(i) + "/"), i))
            return false;
    }
    // On a first start all folders are empty, so the lists name only the mirrors; after a restart
    // the folders set before are signed again.
    return set_folders(m_final, m_beta, m_demo);
}

void mirror_rig::stop()
{
    for (auto& mirror : m_mirrors) mirror->stop();
    m_mirrors.clear();
    m_lookup.stop();
    m_stall.stop();
}

bool mirror_rig::publish(const std::string& product_dir, const std::string& version,
                         const std::vector<std::string>& builder_args)
{
    std::vector<std::string> args = {"build",   "--product",  product_dir,
                                     "--version", version,    "--out",
                                     release_root(), "--sign-key", test_key_dir() + "release.key"};
    // Each publish after the first is chained to the previous one through its directory.txt.
    if (!m_last_version.empty()) {
        args.push_back("--previous");
        args.push_back(version_dir(m_last_version) + "directory.txt");
    }
    args.insert(args.end(), builder_args.begin(), builder_args.end());
    std::string output;
    if (run_release_tool(args, &output) != 0) {
        m_error = "skyrelm-release failed: " + output;
        return false;
    }
    // m_last_version changes only on success; the new version becomes FINAL while BETA and DEMO
    // stay as they were.
    m_last_version = version;
    return set_folders(version, m_beta, m_demo);
}

bool mirror_rig::set_folders(const std::string& final_folder, const std::string& beta_folder,
                             const std::string& demo_folder)
{
    // The folders are stored before the tool runs, so a later start() reuses them even if this run
    // fails.
    m_final = final_folder, m_beta = beta_folder, m_demo = demo_folder;
    std::vector<std::string> args = {"lookup", "--out", m_dir / "lookup", "--sign-key", test_key_dir() + "release.key"};
    const std::pair<const char*, const std::string*> folders[] = {
        {"--final", &m_final}, {"--beta", &m_beta}, {"--demo", &m_demo}};
    // Empty folders are left out of the command.
    for (const auto& [option, value] : folders)
        if (!value->empty()) {
            args.push_back(option);
            args.push_back(*value);
        }
    for (int i = 0; i < mirror_count(); ++i) {
        args.push_back("--server");
        args.push_back((speaks_tls(i) ? "https://" : "") + mirror_host(i) + m_options.path + "=Mirror " +
                       std::to_string(i + 1));
    }
    // With no mirrors the tool is not run, and the lists on disk stay as they were.
    if (mirror_count() == 0) return true;
    std::string output;
    if (run_release_tool(args, &output) != 0) {
        m_error = "skyrelm-release lookup failed: " + output;
        return false;
    }
    return true;
}

std::string mirror_rig::server_list_path(bool cdn) const
{
    return m_dir / ("lookup/_lookup_10_/" + std::string(cdn ? "server_list_cdn.txt" : "server_list_10.txt"));
}

bool mirror_rig::write_server_list(const std::string& text, bool cdn)
{
    const std::string path = server_list_path(cdn);
    // A hostile list comes unsigned: the signature of the list it replaces would not match it.
    std::remove((path + ".sig").c_str());
    if (!write_file(path, text)) {
        m_error = "cannot write " + path;
        return false;
    }
    return true;
}

void mirror_rig::set_fault_in(const std::string& fault_dir, mirror_fault fault)
{
    // All fault files are removed first, so each server has at most one fault; none leaves the
    // folder empty.
    for (const char* name : FAULT_NAMES)
        if (*name) std::remove((fault_dir + name).c_str());
    // A failed write is not reported; the server then simply keeps answering without the fault.
    if (fault != mirror_fault::none) write_file(fault_dir + FAULT_NAMES[static_cast<int>(fault)], "");
}

void mirror_rig::set_fault(int mirror, mirror_fault fault)
{
    set_fault_in(m_dir / ("faults/mirror" + std::to_string(mirror) + "/"), fault);
}

void mirror_rig::set_lookup_fault(mirror_fault fault) { set_fault_in(m_dir / "faults/lookup/", fault); }

// emplace replaces an earlier scoped_env, whose destruction puts the old value back before the new
// one is set.
void mirror_rig::set_lookup_env() { m_lookup_env.emplace("SKYRELM_LOOKUP_URL", lookup_url()); }

std::string mirror_rig::lookup_url() const { return "http://" + m_lookup.host_port(); }

// There is no bounds check: i must be below mirror_count(), so this is valid only after start().
std::string mirror_rig::mirror_host(int i) const { return m_mirrors[i]->host_port(); }

std::string mirror_rig::mirror_base_url(int i) const
{
    return (speaks_tls(i) ? "https://" : "http://") + mirror_host(i) + m_options.path;
}

std::string mirror_rig::release_root() const
{
    // Leading slashes are dropped so the path joins under mirrors/; "/skyrelm10/" gives
    // m_dir/mirrors/skyrelm10/.
    std::string path = m_options.path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return m_dir / ("mirrors/" + path);
}

}  // namespace rig

#pragma once
// The mirror rig: a published release served by real nginx on 127.0.0.1 as
// one lookup server and N mirrors, with faults that can be switched per
// server while it runs. Tests, benchmarks and the demo all use this one rig.
//
//   rig::mirror_rig_options options;
//   options.mirrors = 2;
//   rig::mirror_rig rig(options);
//   ASSERT_TRUE(rig.start()) << rig.last_error();
//   ASSERT_TRUE(rig.publish(product_dir, "10.00r1")) << rig.last_error();
//   rig.set_lookup_env();                 // SKYRELM_LOOKUP_URL -> the lookup server
//   rig.set_fault(1, rig::mirror_fault::unavailable);
//
// Layout of what is served:
//   lookup:  /_lookup_10_/server_list_10.txt, server_list_cdn.txt and the
//            newer-installer, support and analytics pages
//   mirrors: options.path + VERSION + "/" + payload, the same tree on every
//            mirror (release_root()); server lists name them "Mirror 1".. in order
//
// Each publish is built with the release builder program, chained to the
// previous publish (older signatures and GONE entries), and becomes the FINAL
// folder of the server lists (set_folders() changes FINAL, BETA and DEMO).
// Releases and server lists are signed with the process's test key
// (rig/publish.h test_key_dir), which the installer then trusts.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace rig {

enum class mirror_fault {
    none,
    slow_first_byte,    // the answer starts after first_byte_delay_ms
    slow_body,          // the body comes at slow_rate
    unavailable,        // 503
    closed_connection,  // connection closed without an answer (curl 52)
    stalled_body,       // 200, half of stall_total bytes, then silence
    not_found,          // 404 for everything
};

struct mirror_rig_options {
    int mirrors = 1;
    std::string path = "/skyrelm10/";      // URL path of the release tree on every mirror
    int first_byte_delay_ms = 500;         // slow_first_byte
    std::string slow_rate = "256k";        // slow_body, nginx rate syntax
    long stall_total = 1 << 20;            // stalled_body: announced length...
    long stall_sent = 1 << 19;             // ...and bytes sent before the silence
    // PEM certificate and key of mirror i (as many as given): that mirror
    // speaks only https, and the server lists name it "https://HOST".
    std::vector<std::pair<std::string, std::string>> mirror_tls;
};

class mirror_rig {
public:
    explicit mirror_rig(const mirror_rig_options& options = {});
    ~mirror_rig();
    mirror_rig(const mirror_rig&) = delete;
    mirror_rig& operator=(const mirror_rig&) = delete;

    // Starts the lookup server and the mirrors (nothing published yet).
    bool start();
    void stop();

    // Builds product_dir as `version` into the release tree (extra builder
    // options may follow, e.g. {"--level", "1"}) and makes it FINAL.
    bool publish(const std::string& product_dir, const std::string& version,
                 const std::vector<std::string>& builder_args = {});
    // Rewrites both server lists with these folders and all mirrors in order.
    bool set_folders(const std::string& final_folder, const std::string& beta_folder = "",
                     const std::string& demo_folder = "");
    // Replaces a server list with raw text (for hostile lists).
    bool write_server_list(const std::string& text, bool cdn = false);
    // Where the lookup server's list lies on disk (to grow it, say).
    std::string server_list_path(bool cdn = false) const;

    // Fault of mirror i (0-based), or of the lookup server; applies from the
    // next request on.
    void set_fault(int mirror, mirror_fault fault);
    void set_lookup_fault(mirror_fault fault);

    // Points the installer's lookup setting (SKYRELM_LOOKUP_URL) at this rig
    // until the rig is destroyed, which puts back what was there.
    void set_lookup_env();

    std::string lookup_url() const;                 // "http://127.0.0.1:PORT"
    int mirror_count() const { return static_cast<int>(m_mirrors.size()); }
    std::string mirror_host(int i) const;           // "127.0.0.1:PORT"
    std::string mirror_base_url(int i) const;       // "http[s]://127.0.0.1:PORT" + path
    const nginx_server& mirror(int i) const { return *m_mirrors[i]; }
    const nginx_server& lookup() const { return m_lookup; }
    std::string release_root() const;               // served under path; ends in '/'
    std::string version_dir(const std::string& version) const { return release_root() + version + "/"; }
    const std::string& last_error() const { return m_error; }

private:
    bool start_server(nginx_server& server, const std::string& doc_root, const std::string& fault_dir,
                      int tls_index = -1);
    bool speaks_tls(int mirror) const { return mirror < static_cast<int>(m_options.mirror_tls.size()); }
    void set_fault_in(const std::string& fault_dir, mirror_fault fault);

    mirror_rig_options m_options;
    temp_dir m_dir;
    nginx_server m_lookup;
    std::vector<std::unique_ptr<nginx_server>> m_mirrors;
    stall_server m_stall;
    std::string m_last_version;
    std::string m_final, m_beta, m_demo;
    std::optional<scoped_env> m_lookup_env;
    std::string m_error;
};

}  // namespace rig

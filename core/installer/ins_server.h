#pragma once
// Server lists and mirror choice: the lookup server's list of version folders
// and mirrors, its command-line overrides, the per-frame `download_directory`
// step that fetches list and manifest, URL rules, the per-server health rule
// and the installer-too-old reaction.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/FILE_status.h"
#include "installer/ins_source.h"

class UTL_http_get_file;

struct ins_server {
    std::string host;  // host name, optionally ":port"
    std::string path;  // URL path prefix, begins and ends with '/'
    std::string name;  // shown to the user
};

struct ins_server_list {
    int32_t list_version = 0;  // 1000, or 0 when none is loaded or the header was rejected
    std::string beta_folder, final_folder, demo_folder;
    int32_t beta_number = 0, final_number = 0, demo_number = 0;  // kept, unused
    std::string beta_installer_word, beta_installer_text;        // kept, unused
    std::string final_installer_word, final_installer_text;      // kept, unused
    std::vector<ins_server> servers;
};

// The process's server list.
extern ins_server_list server_list;

// Result of load_server_list beyond the loader codes of ins_source.h (0, 3, 5).
enum {
    SERVER_LIST_NO_SERVER = 4,   // no usable server, or a bad server option
    SERVER_LIST_NOT_A_LIST = 9,  // not a server list at all (a web page, another file)
};

// Bounds of what the server check downloads (neither size is declared anywhere).
constexpr uint64_t INS_SERVER_LIST_MAX_BYTES = 1ull << 20;
constexpr uint64_t INS_MANIFEST_ARCHIVE_MAX_BYTES = 64ull << 20;  // directory.txt.zip
// (directory.txt itself: INS_MANIFEST_MAX_BYTES of installer/ins_source.h)

// Command-line overrides, applied after the file in this order.
struct ins_server_overrides {
    std::string install_name;              // "--install_name": all three folders
    std::optional<std::string> server;     // "--server": replaces the servers
    std::vector<std::string> add_servers;  // "--add_server": appended
    int server_clone = 0;                  // "--server_clone": copies of the first server
};

// The overrides given on the process's command line.
ins_server_overrides server_overrides_from_options();

// Loads a server list file and applies the overrides. Answers 0, 3 (unreadable
// or empty), 5 (a server list of a newer format: this installer is too old),
// SERVER_LIST_NOT_A_LIST (no server list header at all, e.g. a web page), or
// SERVER_LIST_NO_SERVER (no server with a host and a '/' path remains, or an
// override value has no '/'); *message (when given) then says why. Entries
// without host or path are dropped with a log line; an entry (or
// --add_server) naming a mirror already listed (the same host, in any case,
// and path) is counted once. --server_clone copies stay.
int load_server_list(const std::string& path, ins_server_list& list, const ins_server_overrides& overrides,
                     std::string* message = nullptr);
// The same with the process's command-line overrides.
int load_server_list(const std::string& path, ins_server_list& list);

// Builds a server from "host/path": false when the value has no '/' or no host.
bool server_from_value(const std::string& value, ins_server* server);

// The version folder a job wants: BETA for beta jobs, else DEMO for demo
// jobs, else FINAL. `beta` is already "asked for and allowed by beta_mode".
std::string choose_version_folder(const ins_server_list& list, bool demo, bool beta);

// The scheme ("http://", or "https://" when the entry's host carries it) +
// host + path: the prefix of every request to that server.
std::string server_base_url(const ins_server& server);
// The URL of a file on a server: its base URL (blanks as %20, the rest as
// the list gives it) followed by the file's path below it, percent-encoded
// (UTL_http_encode_path). Every payload and manifest request is built here.
std::string server_file_url(const std::string& base_url, const std::string& relative_path);

// ---------------------------------------------------------------- health rule

// Per-server error state of one downloading stage; lives for one job.
struct ins_server_health {
    int32_t error_count = 0;
    float timeout_end = -1;  // program clock, seconds
};

// Called after a request to the server at `base_url` failed with a network
// error at time `now` (seconds of the program clock, injected for tests).
// Updates the state, logs, and answers how many seconds the stage pauses:
// 10, 70, 130, 190, 250, then 310; the count restarts after 300 quiet seconds.
float server_health_on_error(ins_server_health& health, const std::string& base_url, status_t error,
                             float now);
// After a request to that server was answered badly (ins_error::answered):
// logs and answers the first pause of the rule (10 s), leaving the error
// count alone.
float server_health_on_bad_answer(const std::string& base_url, status_t error);

// ---------------------------------------------------------------- download_directory

enum download_directory_state {
    DD_START = 0,
    DD_FETCH_LIST = 1,
    DD_FETCH_MANIFEST = 3,
    DD_DONE = 4,
    DD_FAILED = 5,
    DD_TOO_OLD = 6,
};

// Fetches the server list from the lookup server, then the chosen version's
// zipped manifest from the first server, and loads it into the install source.
// Polled once per frame with do_work(); never blocks.
class download_directory {
public:
    // `temp_dir` ends in '/'; the list and the manifest land there.
    download_directory(bool demo, bool cdn, bool beta, const std::string& temp_dir,
                       ins_source& source = install_source, ins_server_list& list = server_list);
    ~download_directory();
    download_directory(const download_directory&) = delete;
    download_directory& operator=(const download_directory&) = delete;

    void do_work();
    int progress() const;  // 0..100 for the page's bar
    bool finished() const { return state >= DD_DONE; }

    std::unique_ptr<UTL_http_get_file> list_transfer;
    std::unique_ptr<UTL_http_get_file> manifest_transfer;
    // The detached signature of the list or of the manifest archive, fetched
    // after the file itself and checked before either is used.
    std::unique_ptr<UTL_http_get_file> signature_transfer;
    int32_t state = DD_START;
    status_t error = 0;       // when state is 5
    std::string error_text;   // a clear message for failures that have no catalogue text
    bool demo, cdn, beta;
    float manifest_rate = 0;  // bytes per second of the manifest transfer
    // The tile availability grid of the loaded manifest, built for cdn jobs
    // when they are done (all 0 otherwise); the map page draws it.
    int32_t tile_availability[TILE_CELL_COUNT] = {};

private:
    void fail(status_t code, const std::string& text);
    // The manifest from server index `server` of the list; a mirror whose
    // transfer fails hands over to the next one not yet asked.
    void start_manifest_transfer(size_t server);
    void start_signature_transfer(const std::string& url, const std::string& dest);
    // After the signature transfer ended: false (and the stage failed or
    // handed over) when it failed other than by a missing file.
    bool signature_arrived(const std::string& dest, const char* role);
    void manifest_failed(status_t result);
    void list_arrived();
    void manifest_arrived();
    std::string signature_url_;
    std::vector<std::string> manifest_servers_tried_;  // base URLs
    std::string temp_dir_;
    std::string list_url_, manifest_url_;
    ins_source& source_;
    ins_server_list& list_;
};

// ---------------------------------------------------------------- installer too old

// The page on the lookup server with the newer installer, when published data
// is newer than this installer (state 6); what to say is the front end's.
std::string installer_too_old_page(bool demo);

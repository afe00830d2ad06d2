// Server lists and mirror choice.
//
//   - server values and URLs
//   - server list loading and command-line overrides
//   - per-server health rule
//   - download_directory
//   - installer too old
#include "installer/ins_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "config/settings.h"
#include "files/FILE_ops.h"
#include "files/xmap.h"
#include "installer/ins_records.h"
#include "installer/ins_sign.h"
#include "files/FILE_compress.h"
#include "sockets/UTL_http.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "services/translate.h"

// Process-wide server list; load_server_list resets every field of the list it is given before
// filling it, so a reload leaves nothing from the previous one.
ins_server_list server_list;

// ---------------------------------------------------------------- server values and URLs

namespace {

// Length of a leading "https://" (any case), else 0.
size_t https_prefix(const std::string& host)
{
    static const char scheme[] = "https://";
    if (host.size() < sizeof scheme - 1) return 0;
    for (size_t i = 0; i < sizeof scheme - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(host[i])) != scheme[i]) return 0;
    return sizeof scheme - 1;
}

}  // namespace

bool server_from_value(const std::string& value, ins_server* server)
{
    const size_t slash = value.find('/', https_prefix(value));
    if (slash == std::string::npos || slash == https_prefix(value)) return false;
    server->host = value.substr(0, slash);
    server->path = value.substr(slash);
    // Without the closing '/', base URL + version folder would run together.
    if (server->path.back() != '/') server->path += '/';
    server->name = value;
    return true;
}

std::string server_base_url(const ins_server& server)
{
    // A mirror the list names with "https://" is only ever asked over TLS.
    const size_t tls = https_prefix(server.host);
    return (tls ? "https://" + server.host.substr(tls) : "http://" + server.host) + server.path;
}

// Only spaces of the base URL are escaped, as %20; the relative path goes through
// UTL_http_encode_path. The reserve merely leaves some room for escapes.
std::string server_file_url(const std::string& base_url, const std::string& relative_path)
{
    std::string url;
    url.reserve(base_url.size() + relative_path.size() + 16);
    for (const char c : base_url) {
        if (c == ' ') url += "%20";
        else url += c;
    }
    return url + UTL_http_encode_path(relative_path);
}

// ---------------------------------------------------------------- server list loading

namespace {

// A server the downloads can use: a host and a URL path. Only the path's
// closing '/' is added when missing; nothing else is rewritten.
bool usable_server(ins_server& server)
{
    if (server.host.size() == https_prefix(server.host) || server.host.find_first_of(" \t") != std::string::npos)
        return false;
    if (server.path.empty() || server.path[0] != '/') return false;
    if (server.path.back() != '/') server.path += '/';
    return true;
}

// What makes two entries one mirror: the host (its case does not matter)
// and the path.
std::string mirror_key(const ins_server& server)
{
    std::string key = server.host;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key + server.path;
}

// Clears the servers so a caller never gets a partial list, and answers SERVER_LIST_NO_SERVER
// whatever the cause; the text is logged too.
int refuse(ins_server_list& list, std::string* message, const std::string& text)
{
    log_line(LOG_ERROR, "INS", "%s", text.c_str());
    if (message) *message = text;
    list.servers.clear();
    return SERVER_LIST_NO_SERVER;
}

// The first line of a file, cut short and with control bytes shown as '?',
// to show the user what came instead of a server list.
std::string first_line_of(const xmap& reader)
{
    // At most 60 characters; line breaks before the first text are skipped and the first one after
    // it ends the line: "\r\nabc\ndef" gives "abc".
    std::string line;
    for (const char* p = reader.start; p < reader.end && line.size() < 60; ++p) {
        if (*p == '\n' || *p == '\r') {
            if (!line.empty()) break;
            continue;
        }
        line += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    }
    return line;
}

// A rejected header still belongs to a server list, only a newer one, when
// it has the list's shape: "A" or "I", a version above ours, then SERVERS.
bool newer_list_header(xmap& reader)
{
    reader.cursor = reader.start;
    // A UTF-8 byte-order mark is skipped, but only when the file holds more than those 3 bytes.
    if (reader.end - reader.start > 3 && std::memcmp(reader.start, "\xEF\xBB\xBF", 3) == 0) reader.cursor += 3;
    const uint8_t first = reader.read_byte();
    reader.read_line(nullptr);
    // The first byte must be 'A' or 'I'; the version comes from the next line and must exceed
    // 1000, the only version check_file is given, before the SERVERS word is looked for.
    if (first != 'A' && first != 'I') return false;
    const int version = reader.read_int();
    reader.read_line(nullptr);
    return version > 1000 && reader.match_word("SERVERS", 1, 0);
}

}  // namespace

// The --server_clone value goes through atoi, so a non-numeric value counts as 0 clones;
// install_name is read even when absent, and an empty one is ignored at the folder override below.
ins_server_overrides server_overrides_from_options()
{
    ins_server_overrides overrides;
    overrides.install_name = option_value("--install_name");
    if (has_option("--server")) overrides.server = option_value("--server");
    if (has_option("--add_server")) overrides.add_servers.push_back(option_value("--add_server"));
    if (has_option("--server_clone")) overrides.server_clone = std::atoi(option_value("--server_clone").c_str());
    return overrides;
}

// Same load with the overrides taken from the command line and no message wanted.
int load_server_list(const std::string& path, ins_server_list& list)
{
    return load_server_list(path, list, server_overrides_from_options());
}

int load_server_list(const std::string& path, ins_server_list& list, const ins_server_overrides& overrides,
                     std::string* message)
{
    // Every field starts over, not just the servers: a folder left from an
    // earlier list must not stand in for one the new list lacks.
    list = ins_server_list{};
    // Results: LOAD_UNREADABLE when the file cannot be loaded, LOAD_BAD_HEADER for a newer list
    // (no message set), SERVER_LIST_NOT_A_LIST for anything else with a wrong header,
    // SERVER_LIST_NO_SERVER from refuse, LOAD_OK otherwise.
    if (message) message->clear();
    xmap reader(path);
    if (!reader.loaded()) {
        if (message)
            *message = fill_template(translate("The server list %1:file% is empty or cannot be read."), {path});
        return LOAD_UNREADABLE;
    }
    static const int versions[] = {1000, 0};
    if (!reader.check_file(XMAP_TEXT, versions, "SERVERS", nullptr)) {
        if (newer_list_header(reader)) return LOAD_BAD_HEADER;
        const std::string text = fill_template(translate("%1:file% is not a server list: it begins with \"%2:text%\"."),
                                               {path, first_line_of(reader)});
        log_line(LOG_ERROR, "INS", "%s", text.c_str());
        if (message) *message = text;
        return SERVER_LIST_NOT_A_LIST;
    }
    // Set only once the header has passed, so a refused file leaves list_version at its reset
    // value.
    list.list_version = 1000;

    // A mirror named again is counted once: each entry costs the job a
    // reading stage with its thread and connection.
    std::unordered_set<std::string> mirrors;
    // Counts the duplicates dropped, only for the one warning after the options are applied.
    size_t repeated = 0;
    // The first entry for a mirror wins; later ones with the same key are counted and dropped,
    // keeping the list's order.
    auto add_once = [&](const ins_server& server) {
        if (mirrors.insert(mirror_key(server)).second) list.servers.push_back(server);
        else ++repeated;
    };

    // Lines with no known keyword are skipped whole; ENDOFLIST ends the parse, and anything after
    // it is ignored.
    while (reader.cursor < reader.end) {
        if (reader.match_word("BETA", 0, 0)) {
            reader.read_line(&list.beta_folder);
        } else if (reader.match_word("FINAL", 0, 0)) {
            reader.read_line(&list.final_folder);
        } else if (reader.match_word("DEMO", 0, 0)) {
            reader.read_line(&list.demo_folder);
        } else if (reader.match_word("BETA_INSTALLER_WIN", 1, 0)) {
            reader.read_word(&list.beta_installer_word);
            reader.read_line(&list.beta_installer_text);
        } else if (reader.match_word("FINAL_INSTALLER_WIN", 1, 0)) {
            reader.read_word(&list.final_installer_word);
            reader.read_line(&list.final_installer_text);
        } else if (reader.match_word("BETA_VERSION", 1, 0)) {
            list.beta_number = reader.read_int();
            reader.read_line(nullptr);
        } else if (reader.match_word("FINAL_VERSION", 1, 0)) {
            list.final_number = reader.read_int();
            reader.read_line(nullptr);
        } else if (reader.match_word("DEMO_VERSION", 1, 0)) {
            list.demo_number = reader.read_int();
            reader.read_line(nullptr);
        } else if (reader.match_word("ENDOFLIST", 1, 0)) {
            break;
        } else if (reader.match_word("SERVER", 1, 0)) {
            // A SERVER record takes the next three lines as host, path and name; an unusable
            // record is logged and skipped, and the load goes on.
            ins_server server;
            reader.read_line(&server.host);
            reader.read_line(&server.path);
            reader.read_line(&server.name);
            if (usable_server(server)) {
                add_once(server);
            } else {
                log_line(LOG_WARN, "INS", "Server list %s: skipping server \"%s\" \"%s\": it needs a host and a path.",
                         path.c_str(), server.host.c_str(), server.path.c_str());
            }
        } else {
            reader.read_line(nullptr);
        }
    }

    // One install name replaces all three release folders at once.
    if (!overrides.install_name.empty())
        list.final_folder = list.beta_folder = list.demo_folder = overrides.install_name;
    // Reused for each option value; server_from_value overwrites its host, path and name each
    // time.
    ins_server server;
    if (overrides.server) {
        if (!server_from_value(*overrides.server, &server))
            return refuse(list, message,
                          fill_template(translate("The option --server needs the form host/path, not \"%1:value%\"."),
                                        {*overrides.server}));
        // --server throws away the list's servers and restarts the duplicate set with only itself,
        // so an --add_server naming the same mirror is then counted as repeated.
        list.servers.assign(1, server);
        mirrors.clear();
        mirrors.insert(mirror_key(server));
    }
    // Added after --server, so these join the override server rather than the list's own ones; the
    // first malformed value refuses the whole list.
    for (const std::string& value : overrides.add_servers) {
        if (!server_from_value(value, &server))
            return refuse(list, message,
                          fill_template(translate("The option --add_server needs the form host/path, not \"%1:value%\"."),
                                        {value}));
        add_once(server);
    }
    if (repeated)
        log_line(LOG_WARN, "INS", "Server list %s: %zu entries named a mirror already listed; each mirror counts once.",
                 path.c_str(), repeated);
    // Clones are asked for: copies of the first server, on purpose.
    if (!list.servers.empty())
        for (int i = 0; i < overrides.server_clone; ++i) list.servers.push_back(list.servers.front());
    // Also reached when every SERVER record was unusable and no option supplied one.
    if (list.servers.empty())
        return refuse(list, message,
                      fill_template(translate("The server list %1:file% names no download server with a host and a path."),
                                    {path}));
    return LOAD_OK;
}

// ---------------------------------------------------------------- health rule

float server_health_on_error(ins_server_health& health, const std::string& base_url, status_t error,
                             float now)
{
    // Seconds since the last timeout ended; after more than 300 quiet seconds the count starts
    // over.
    const float quiet = now - health.timeout_end;
    if (health.error_count > 0 && quiet > 300.0f) {
        log_line(LOG_INFO, "INS", "Server %s had its last error %f seconds ago; resetting error counter.",
                 base_url.c_str(), quiet);
        health.error_count = 0;
    }
    // Uses the count before this error: 0 gives 10 s, 1 gives 70 s, 2 gives 130 s, capped at 5 for
    // 310 s. The third error in a row waits 130 s and leaves the count at 3.
    const float timeout = static_cast<float>(std::min(health.error_count, 5) * 60 + 10);
    health.error_count += 1;
    health.timeout_end = now + timeout;
    log_line(LOG_ERROR, "INS", "Server %s hit error %s and will time out for %f seconds.  Error count is now %d.",
             base_url.c_str(), get_error_message(error).c_str(), timeout, health.error_count);
    return timeout;
}

// A flat 10 s that leaves the error count untouched, so bad answers never lengthen later timeouts.
float server_health_on_bad_answer(const std::string& base_url, status_t error)
{
    const float timeout = 10.0f;
    log_line(LOG_ERROR, "INS", "Server %s answered badly (%s) and will time out for %f seconds.", base_url.c_str(),
             get_error_message(error).c_str(), timeout);
    return timeout;
}

// ---------------------------------------------------------------- download_directory

download_directory::download_directory(bool demo_job, bool cdn_job, bool beta_job, const std::string& temp_dir,
                                       ins_source& source, ins_server_list& list)
    : demo(demo_job), cdn(cdn_job), beta(beta_job), temp_dir_(temp_dir), source_(source), list_(list)
{
    // With the trailing '/', file names below append directly; an empty folder stays empty.
    if (!temp_dir_.empty() && temp_dir_.back() != '/') temp_dir_ += '/';
}

download_directory::~download_directory() = default;

// The text is logged when given, otherwise the error message of the code; callers return right
// after, since the state is now DD_FAILED.
void download_directory::fail(status_t code, const std::string& text)
{
    error = code;
    error_text = text;
    state = DD_FAILED;
    log_line(LOG_ERROR, "INS", "Server check failed: %s", (text.empty() ? get_error_message(code) : text).c_str());
}

// Beta wins over demo; an empty answer makes list_arrived fail with LOAD_NO_VERSION.
std::string choose_version_folder(const ins_server_list& list, bool demo, bool beta)
{
    if (beta) return list.beta_folder;
    if (demo) return list.demo_folder;
    return list.final_folder;
}

void download_directory::start_manifest_transfer(size_t server)
{
    const std::string base = server_base_url(list_.servers[server]);
    // Recorded before the transfer starts, so manifest_failed never asks this base URL again
    // during this run.
    manifest_servers_tried_.push_back(base);
    manifest_url_ = server_file_url(base, source_.version_folder + "/directory.txt.zip");
    // The archive is kept whole: its signature covers its bytes, and it is
    // unpacked only once they are proved.
    FILE_delete_file(temp_dir_ + "directory.txt.zip");
    UTL_http_limits limits;
    // A larger answer fails with ERR_ANSWER_TOO_LARGE, which manifest_failed turns into the size
    // hint.
    limits.max_body = INS_MANIFEST_ARCHIVE_MAX_BYTES;
    manifest_transfer =
        std::make_unique<UTL_http_get_file>(manifest_url_, temp_dir_ + "directory.txt.zip", 0, nullptr, limits);
    state = DD_FETCH_MANIFEST;
}

void download_directory::start_signature_transfer(const std::string& url, const std::string& dest)
{
    signature_url_ = url;
    FILE_delete_file(dest);
    UTL_http_limits limits;
    // 64 << 10 is 65536 bytes, the cap on a signature file.
    limits.max_body = 64 << 10;
    signature_transfer = std::make_unique<UTL_http_get_file>(url, dest, 0, nullptr, limits);
}

// Answers true when the caller should go on to the check: on success, or on 404 after the
// destination is deleted so that no stale signature is checked. Any other failure moves to the
// next mirror when role is exactly "mirror", else fails the job, and answers false.
bool download_directory::signature_arrived(const std::string& dest, const char* role)
{
    const bool ok = signature_transfer->is_ok();
    const status_t result = signature_transfer->get_result();
    signature_transfer.reset();
    if (ok) return true;
    // A server without the file has no signature to offer; the check decides.
    if (result == make_status_code(STATUS_HTTP, 404)) {
        FILE_delete_file(dest);
        return true;
    }
    if (std::strcmp(role, "mirror") == 0) {
        manifest_failed(result);
    } else {
        fail(result, ins_transfer_sentence(result, signature_url_, role));
    }
    return false;
}

// Also reached for unpack failures, where ENOENT means the archive lacked directory.txt. Mirrors
// are compared by base URL, so clones of a tried mirror are skipped: with [A, B, A-clone] and A
// failing, B is asked; if B fails too, the job fails with B's result.
void download_directory::manifest_failed(status_t result)
{
    std::string text = ins_transfer_sentence(result, manifest_url_, "mirror");
    if (result == make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE))
        text += translate(" (the manifest archive may hold at most 64 MiB)");
    else if (result == make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE))
        text += translate(" (directory.txt may hold at most 256 MiB)");
    else if (result == errno_status(ENOENT))
        text = fill_template(translate("the manifest archive %1:url% from the mirror %2:host% holds no directory.txt"),
                             {manifest_url_, ins_url_host(manifest_url_)});
    // One sick mirror must not end the job while another may serve
    // the same manifest.
    for (size_t next = 0; next < list_.servers.size(); ++next) {
        const std::string base = server_base_url(list_.servers[next]);
        if (std::find(manifest_servers_tried_.begin(), manifest_servers_tried_.end(), base) !=
            manifest_servers_tried_.end())
            continue;
        log_line(LOG_WARN, "INS", "%s; asking the next mirror", text.c_str());
        start_manifest_transfer(next);
        return;
    }
    fail(result, text);
}

void download_directory::list_arrived()
{
    // The list is saved under one local name even for a CDN job; only the name it is checked
    // against differs.
    const std::string list_file = temp_dir_ + "server_list_10.txt";
    const std::string signature_file = ins_signature_name(list_file);
    const ins_proof_result proof =
        ins_check_signature(list_file, signature_file, cdn ? "server_list_cdn.txt" : "server_list_10.txt",
                            INS_LOOKUP_SIGN_FOLDER, true, static_cast<int64_t>(std::time(nullptr)), ins_trusted_keys());
    // A refused proof fails before the file is parsed, so an unproved list never reaches list_.
    if (proof.proof == ins_proof::refused)
        return fail(make_status_code(STATUS_LOAD, LOAD_NOT_GENUINE),
                    ins_not_genuine_sentence(list_url_, "the lookup server " + ins_url_host(list_url_), proof.reason));
    if (proof.proof == ins_proof::unsigned_accepted)
        log_line(LOG_WARN, "INS", "The server list %s is unsigned; accepted because this build accepts unsigned releases.",
                 list_url_.c_str());
    else
        log_line(LOG_INFO, "INS", "The server list %s is signed by a trusted key.", list_url_.c_str());

    std::string message;
    // Loads into the list given to the constructor, with the command-line overrides applied again.
    const int loaded = load_server_list(list_file, list_, server_overrides_from_options(), &message);
    // A newer list format means a newer installer is needed: the state ends without an error code.
    if (loaded == LOAD_BAD_HEADER) {
        state = DD_TOO_OLD;
        return;
    }
    if (loaded == SERVER_LIST_NOT_A_LIST) {
        // Keeps only what follows the message's first ": " so the sentence names the URL rather
        // than the local temporary path; with no such separator the whole message is kept.
        const size_t colon = message.find(": ");
        return fail(make_status_code(STATUS_LOAD, loaded),
                    fill_template(translate("the lookup server's answer is not a server list: %1:url% %2:what%"),
                                  {list_url_, colon == std::string::npos ? message : message.substr(colon + 2)}));
    }
    if (loaded != LOAD_OK) return fail(make_status_code(STATUS_LOAD, loaded), message);
    reset_install_source(source_);
    // -1 marks that no manifest has been loaded into the reset source yet.
    source_.manifest_version = -1;
    source_.version_folder = choose_version_folder(list_, demo, beta);
    if (source_.version_folder.empty())
        return fail(make_status_code(STATUS_LOAD, LOAD_NO_VERSION),
                    translate(beta   ? "The server list names no beta version."
                              : demo ? "The server list names no demo version."
                                     : "The server list names no final version."));
    // An old manifest must not stand in for one that fails to unpack.
    FILE_delete_file(temp_dir_ + "directory.txt");
    // A new list restarts the mirror rotation; server 0 exists because a LOAD_OK list holds at
    // least one server.
    manifest_servers_tried_.clear();
    start_manifest_transfer(0);
}

void download_directory::manifest_arrived()
{
    const std::string archive = temp_dir_ + "directory.txt.zip";
    const ins_proof_result proof =
        ins_check_signature(archive, ins_signature_name(archive), "directory.txt.zip", source_.version_folder, false,
                            static_cast<int64_t>(std::time(nullptr)), ins_trusted_keys());
    if (proof.proof == ins_proof::refused)
        return fail(make_status_code(STATUS_LOAD, LOAD_NOT_GENUINE),
                    ins_not_genuine_sentence(manifest_url_, "the mirror " + ins_url_host(manifest_url_), proof.reason));
    if (proof.proof == ins_proof::unsigned_accepted)
        log_line(LOG_WARN, "INS", "The manifest archive %s is unsigned; accepted because this build accepts unsigned releases.",
                 manifest_url_.c_str());
    else
        log_line(LOG_INFO, "INS", "The manifest archive %s is signed by a trusted key (signed %s).", manifest_url_.c_str(),
                 ins_sign_time_text(proof.signed_time).c_str());
    // An unpack failure, including one above INS_MANIFEST_MAX_BYTES, goes to the next mirror
    // instead of failing at once.
    const status_t unpacked = zip_extract_entry(archive, "directory.txt", temp_dir_, INS_MANIFEST_MAX_BYTES);
    if (unpacked != 0) return manifest_failed(unpacked);
    std::string message;
    const int loaded =
        load_directory_manifest(temp_dir_ + "directory.txt", source_, cdn ? cdn_download : mirror_download, &message);
    // As for the list, a newer manifest format ends in DD_TOO_OLD.
    if (loaded == LOAD_BAD_HEADER) {
        state = DD_TOO_OLD;
        return;
    }
    if (loaded != LOAD_OK) return fail(make_status_code(STATUS_LOAD, loaded), message);
    // The signing time is kept only once the manifest has loaded.
    source_.signed_time = proof.signed_time;
    if (cdn) build_tile_availability(source_, tile_availability);
    state = DD_DONE;
}

// One poll step of a state machine: each call starts or checks at most one transfer, and the
// caller keeps calling until DD_DONE, DD_FAILED or DD_TOO_OLD, which the default branch leaves as
// they are.
void download_directory::do_work()
{
    switch (state) {
    // The lookup file's name depends on the CDN flag, but it is always saved locally as
    // server_list_10.txt.
    case DD_START: {
        const std::string url = settings_lookup_url() +
                                (cdn ? "/_lookup_10_/server_list_cdn.txt" : "/_lookup_10_/server_list_10.txt");
        list_url_ = url;
        UTL_http_limits limits;
        limits.max_body = INS_SERVER_LIST_MAX_BYTES;
        list_transfer = std::make_unique<UTL_http_get_file>(url, temp_dir_ + "server_list_10.txt", 0, nullptr, limits);
        state = DD_FETCH_LIST;
        return;
    }
    case DD_FETCH_LIST: {
        // A live signature transfer marks the second half of this state; list_transfer has already
        // been reset by then.
        if (signature_transfer) {
            if (!signature_transfer->is_done()) return;
            if (signature_arrived(ins_signature_name(temp_dir_ + "server_list_10.txt"), "lookup server"))
                list_arrived();
            return;
        }
        if (!list_transfer->is_done()) return;
        const bool ok = list_transfer->is_ok();
        const status_t result = list_transfer->get_result();
        list_transfer.reset();
        if (!ok) {
            std::string text = ins_transfer_sentence(result, list_url_, "lookup server");
            if (result == make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE))
                text += translate(" (a server list may hold at most 1 MiB)");
            return fail(result, text);
        }
        // Both the remote and the local signature names come from ins_signature_name, so they
        // follow one rule.
        start_signature_transfer(ins_signature_name(list_url_), ins_signature_name(temp_dir_ + "server_list_10.txt"));
        return;
    }
    case DD_FETCH_MANIFEST: {
        if (signature_transfer) {
            if (!signature_transfer->is_done()) return;
            if (signature_arrived(ins_signature_name(temp_dir_ + "directory.txt.zip"), "mirror")) manifest_arrived();
            return;
        }
        if (!manifest_transfer->is_done()) return;
        const bool ok = manifest_transfer->is_ok();
        const status_t result = manifest_transfer->get_result();
        // The rate is read before the transfer object is destroyed.
        manifest_rate = manifest_transfer->get_rate();
        manifest_transfer.reset();
        if (!ok) return manifest_failed(result);
        start_signature_transfer(ins_signature_name(manifest_url_), ins_signature_name(temp_dir_ + "directory.txt.zip"));
        return;
    }
    default:
        return;
    }
}

// The list phase maps to 0..25 and the manifest phase to 25..100: 60% of the list shows 15, 40% of
// the manifest shows 25 + 30 = 55. During a signature transfer the main transfer is gone, so the
// phase start is shown; every other state, DD_DONE included, shows 0.
int download_directory::progress() const
{
    auto percent = [](const std::unique_ptr<UTL_http_get_file>& transfer) {
        return transfer ? transfer->get_progress() : 0.0f;
    };
    if (state == DD_FETCH_LIST) {
        const float p = percent(list_transfer);
        if (p < 0) return 0;
        if (p > 100) return 25;
        return static_cast<int>(p / 4);
    }
    if (state == DD_FETCH_MANIFEST) {
        const float p = percent(manifest_transfer);
        if (p < 0) return 25;
        if (p > 100) return 100;
        return 25 + static_cast<int>(p * 3 / 4);
    }
    return 0;
}

// ---------------------------------------------------------------- installer too old

std::string installer_too_old_page(bool demo)
{
    // The page is chosen only by the demo flag, on the same lookup server as the server lists.
    return settings_lookup_url() +
           (demo ? "/_lookup_10_/new_demo_installer_330.html" : "/_lookup_10_/new_full_installer_330.html");
}

// Preference files: reading with command-line overrides, writing beside and
// renaming into place, the installer's own file and the analytics file of a
// new install.
#include "host/pref.h"

#include <cstdlib>

#include "files/xmap.h"
#include "sockets/UTL_http.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "services/hl_options.h"

// The process-wide values that load_installer_prefs fills and save_installer_prefs writes back.
installer_prefs installer_preferences;

namespace {

// read_values accepts only a header of this version, and pref_open writes it into every new file.
constexpr int PREF_VERSION = 10;

// A value is the rest of one line: a line break inside it would start a line
// of its own, that is, a key the writer never meant.
std::string one_line(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

void read_values(pref_file& file)
{
    xmap m(file.path);
    if (!m.loaded()) {
        // A missing file is a first run; one that is there but gives no bytes
        // (empty, unreadable) has lost the user's settings.
        if (FILE_exists(file.path) == 1)
            log_line(LOG_WARN, "PREF", "%s is empty or cannot be read; its values are not used", file.path.c_str());
        return;
    }
    static const int versions[] = {PREF_VERSION, 0};
    // A result of 0 means the header did not match, and the whole file is then ignored.
    if (m.check_file(XMAP_TEXT, versions, nullptr, nullptr) == 0) {
        log_line(LOG_WARN, "PREF", "%s has no preference header of version %d; its values are not used", file.path.c_str(),
                 PREF_VERSION);
        return;
    }
    // Each pass reads one line: a key word, then the rest of the line taken raw as its value.
    while (m.cursor < m.end) {
        std::string key;
        m.read_word(&key);
        // Blank keys and the UNSAFE and AUTO_UPDATE keys are skipped with their whole line, so
        // they never reach values.
        if (key.empty() || key == "UNSAFE" || key == "AUTO_UPDATE") {
            m.read_line(nullptr);
            continue;
        }
        std::string value;
        // A key with nothing after it is stored with an empty value.
        if (m.is_line_end())
            m.read_line(nullptr);
        else
            m.read_line_raw(&value);
        // A repeated key keeps the later value and also raises a warning alert naming the key and
        // that value.
        auto [it, added] = file.values.emplace(key, value);
        if (!added) {
            it->second = value;
            BTN_alert("ERROR: A prefs tag is being read twice!", key, value, "", ALERT_WARNING, "pref", __LINE__);
        }
    }
}

}  // namespace

bool pref_open(pref_file& file, const std::string& path, int mode)
{
    file.mode = mode;
    file.path = path;
    file.values.clear();
    // Writing opens the stream and writes the header; nothing is read, so values stays empty.
    if (mode == PREF_WRITE) return ouf_open(file.stream, path, OUF_TEXT, PREF_VERSION, "") == 1;
    // Reading never fails: a missing or rejected file only leaves values empty.
    read_values(file);
    return true;
}

bool pref_string(pref_file& file, const std::string& key, std::string& value)
{
    if (file.mode == PREF_WRITE) {
        file.stream << key << ' ' << one_line(value) << '\n';
        // Answers false so that pref_int leaves its value untouched in write mode.
        return false;
    }
    // An option such as "--pref:_get_beta" wins even when the file has no such line.
    const std::string option = "--pref:" + key;
    if (has_option(option)) {
        value = option_value(option);
        return true;
    }
    auto it = file.values.find(key);
    if (it == file.values.end()) return false;
    value = it->second;
    return true;
}

bool pref_int(pref_file& file, const std::string& key, int& value)
{
    // The current value goes in as text, so write mode writes it and read mode replaces it only
    // when the key was found. atoi turns non-numeric text into 0, so "abc" gives 0.
    std::string text = std::to_string(value);
    const bool found = pref_string(file, key, text);
    if (found) value = std::atoi(text.c_str());
    return found;
}

void pref_close(pref_file& file)
{
    // Nothing to do in read mode, or when pref_open could not open the stream.
    if (file.mode != PREF_WRITE || !file.stream.is_open()) return;
    file.stream.close();
    // The failure is only logged here; write_analytics_prefs checks stream.fail() itself
    // afterwards.
    if (file.stream.fail()) log_line(LOG_ERROR, "PREF", "%s could not be written; the settings were not saved", file.path.c_str());
}

// ---------------------------------------------------------------------------

std::string installer_prefs_path()
{
    const std::string folder = os_user_folder(OS_DIR_PREFS);
    // Without a preferences folder the path is empty, and both load and save then do nothing.
    return folder.empty() ? "" : folder + "Skyrelm Installer.prf";
}

void load_installer_prefs(const std::string& path)
{
    if (path.empty()) return;
    pref_file file;
    pref_open(file, path, PREF_READ);
    // The keys are numbered from 1: messages[0] is "_message_1".
    for (int i = 0; i < 4; ++i) pref_string(file, "_message_" + std::to_string(i + 1), installer_preferences.messages[i]);
    pref_int(file, "_get_beta", installer_preferences.get_beta);
    std::string proxy = UTL_http_get_proxy();
    // The proxy is set only when the key was found, in the file or through a --pref option.
    if (pref_string(file, "_proxy_host", proxy)) UTL_http_set_proxy(proxy);
    pref_string(file, "_language", installer_preferences.language);
}

void save_installer_prefs(const std::string& path)
{
    if (path.empty() || is_scripted_run()) return;
    // An account whose data folder is named but not made yet.
    FILE_make_private_folders(path_folder(path));
    pref_file file;
    if (!pref_open(file, path, PREF_WRITE)) return;
    // Empty messages are left out, so on the next load that slot keeps its default.
    for (int i = 0; i < 4; ++i)
        if (!installer_preferences.messages[i].empty())
            pref_string(file, "_message_" + std::to_string(i + 1), installer_preferences.messages[i]);
    pref_int(file, "_get_beta", installer_preferences.get_beta);
    std::string proxy = UTL_http_get_proxy();
    if (!proxy.empty()) pref_string(file, "_proxy_host", proxy);
    if (!installer_preferences.language.empty()) pref_string(file, "_language", installer_preferences.language);
    pref_close(file);
}

bool write_analytics_prefs(const std::string& install_dir, int analytics_consent)
{
    static const char* const rel = "Output/preferences/Skyrelm Analytics.prf";
    std::string refused;
    // A nonzero code means the path was refused; refused receives the part named in the error
    // text.
    if (const status_t code = FILE_check_write_path(install_dir, rel, &refused)) {
        log_line(LOG_ERROR, "PREF", "%s", FILE_error_text(code, refused).c_str());
        return false;
    }
    // The output layer creates only the last folder level.
    FILE_make_dir(install_dir + "Output");
    pref_file file;
    const std::string path = install_dir + rel;
    if (!pref_open(file, path, PREF_WRITE)) return false;
    // Consent is stored shifted by one, so a consent of 0 is written as 1.
    int send = analytics_consent + 1;
    pref_int(file, "_send_analytics", send);
    std::string proxy = UTL_http_get_proxy();
    if (!proxy.empty()) pref_string(file, "_proxy_host", proxy);
    pref_close(file);
    // Reports how the close went; a failed open has already answered false above.
    return !file.stream.fail();
}

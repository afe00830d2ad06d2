// Release builder: product folder -> version folder (or DVD set) + lookup lists.
//
//   1. product scan      walk the platform folders, refuse what cannot round-trip
//   2. packaging rules   packaging.txt, last matching line wins
//   3. groups            new files, older signatures and GONE entries from the
//                        previous manifest, in (folder, name) order
//   4. payloads          plain copies, zip or 7z per file, zip per folder (parallel);
//                        each file read once, its size and signature taken
//                        from the bytes its payload got
//   5. DVD layout        contiguous runs of payloads per disc, DISK lines
//   6. manifest          directory.txt (format 1004) and directory.txt.zip
//   7. lookup lists      server_list_10.txt and server_list_cdn.txt
// Everything is written under a staging folder and renamed into place at the
// end, so a failed build leaves no half-written version folder behind.
#include "release_builder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "installer/ins_md5.h"
#include "installer/ins_sign.h"
#include "installer/ins_source.h"

namespace fs = std::filesystem;

void (*release_before_read)(const std::string& path) = nullptr;

namespace {

// ---------------------------------------------------------------- helpers

struct product_file {
    std::string path;    // relative, '/'-separated
    std::string source;  // file to read
    int platform = 0;
    uint64_t size = 0;   // size and signature of the bytes its payload got
    std::string md5;
    int packaging = PACK_ZIP_FILE;
};

struct out_group {
    std::string path;
    std::vector<ins_file_entry> entries;  // older versions first, current last
    int file = -1;                        // product file of the current entry; -1 for GONE
    int unit = -1;                        // payload unit
    double download_kb = 0;               // exact sizes of the current entry
    double install_kb = 0;
};

struct payload_unit {
    std::string name;         // relative to the version folder
    int packaging = 0;
    std::vector<int> groups;  // out_group indexes, in manifest order
    uint64_t bytes = 0;       // size written
    std::vector<uint64_t> member_bytes;
    int disc = 0;
};

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Files of a folder come together, before its subfolders, so that a folder
// archive's groups are consecutive in the manifest.
bool manifest_order(const std::string& a, const std::string& b)
{
    const std::string fa = folder_of(a), fb = folder_of(b);
    if (fa != fb) return fa < fb;
    return a < b;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The installer's downloader refuses a URL holding one of these.
bool has_control_character(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool make_dirs(const std::string& dir, std::string* error)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create folder " + dir + ": " + ec.message();
        return false;
    }
    return true;
}

std::string without_trailing_slash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Empties the open folder dir_fd. Every child is reached through its parent's
// descriptor and opened without following a link, so a link met anywhere is
// removed itself and what it points to is never touched.
bool empty_folder_at(int dir_fd, const std::string& shown, std::string* error)
{
    const int list_fd = dup(dir_fd);
    DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (!dir) {
        if (list_fd >= 0) close(list_fd);
        *error = "cannot list " + shown + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        if (unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
        if (errno != EISDIR) {
            *error = "cannot remove " + shown + "/" + name + ": " + std::strerror(errno);
            return false;
        }
        const int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            *error = "cannot open " + shown + "/" + name + ": " + std::strerror(errno);
            return false;
        }
        const bool emptied = empty_folder_at(child, shown + "/" + name, error);
        close(child);
        if (!emptied) return false;
        if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
            *error = "cannot remove " + shown + "/" + name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Removes path and everything below it (missing is fine). The path's last
// component is not followed: a link there is removed, not its target.
bool remove_tree(const std::string& path_text, std::string* error)
{
    const std::string path = without_trailing_slash(path_text);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        if ((errno == ELOOP || errno == ENOTDIR) && (unlink(path.c_str()) == 0 || errno == ENOENT)) return true;
        *error = "cannot remove " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool emptied = empty_folder_at(fd, path, error);
    close(fd);
    if (!emptied) return false;
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Served files must be readable by an unprivileged web server.
bool write_text_file(const std::string& path, const std::string& text, std::string* error)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !ok) {
        *error = "cannot write " + path;
        return false;
    }
    chmod(path.c_str(), 0644);
    return true;
}

bool copy_file(const std::string& from, const std::string& to, source_digest* digest, std::string* error)
{
    source_file in;
    if (!in.open(from, error)) return false;
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        *error = "cannot create " + to + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> block(1 << 20);
    bool ok = true;
    long got;
    while ((got = in.read(block.data(), block.size(), error)) > 0)
        if (std::fwrite(block.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
            *error = "cannot write " + to;
            ok = false;
            break;
        }
    if (got < 0) ok = false;
    if (std::fclose(out) != 0 && ok) {
        *error = "cannot write " + to;
        ok = false;
    }
    if (ok) ok = in.finish(digest, error);
    if (ok) chmod(to.c_str(), 0644);
    return ok;
}

// Runs job(i) for i in [0, count) on `jobs` threads; answers the error of the
// lowest failing index so the message does not depend on timing.
template <class Job>
bool run_parallel(size_t count, int jobs, Job job, std::string* error)
{
    std::vector<std::string> errors(count);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) job(i, &errors[i]);
    };
    const int threads = std::max(1, std::min<int>(jobs, static_cast<int>(count)));
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    for (std::string& e : errors)
        if (!e.empty()) { *error = e; return false; }
    return true;
}

// ---------------------------------------------------------------- 1. product scan

const char* const PLATFORM_FOLDERS[4] = {"common", "Macintosh", "Windows", "Linux"};
const char* const RULES_FILE = "packaging.txt";

// A path the manifest can carry and the installer reads back unchanged.
bool check_product_path(const std::string& path, std::string* error)
{
    const std::string name = name_of(path);
    const char* why = nullptr;
    if (path.find('\\') != std::string::npos) why = "holds a backslash; the manifest cannot carry it";
    else if (path.find_first_of("\r\n") != std::string::npos) why = "holds a line break; the manifest cannot carry it";
    else if (has_control_character(path)) why = "holds a control character; the installer could not download it";
    else if (is_blank(path[0]) || is_blank(name[0])) why = "begins with a blank; the manifest cannot carry it";
    if (!why) return true;
    *error = "the product path \"" + path + "\" " + why;
    return false;
}

bool scan_folder(const fs::path& root, const std::string& prefix, int platform,
                 std::vector<product_file>* files, std::string* error)
{
    std::vector<fs::directory_entry> children;
    std::error_code ec;
    for (fs::directory_iterator it(root / prefix, ec), end; !ec && it != end; it.increment(ec))
        children.push_back(*it);
    if (ec) {
        *error = "cannot list " + (root / prefix).string() + ": " + ec.message();
        return false;
    }
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                  return a.path().filename().string() < b.path().filename().string();
              });
    for (const fs::directory_entry& child : children) {
        const std::string rel = prefix + child.path().filename().string();
        const fs::file_status st = child.symlink_status();
        if (fs::is_directory(st)) {
            if (!scan_folder(root, rel + "/", platform, files, error)) return false;
        } else if (fs::is_regular_file(st)) {
            if (!check_product_path(rel, error)) return false;
            product_file file;
            file.path = rel;
            file.source = child.path().string();
            file.platform = platform;
            files->push_back(std::move(file));
        } else {
            *error = "\"" + child.path().string() +
                     "\" is neither a plain file nor a folder (links are not published)";
            return false;
        }
    }
    return true;
}

bool scan_product(const std::string& product_dir, std::vector<product_file>* files, std::string* error)
{
    const fs::path root(product_dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        *error = "the product folder " + product_dir + " does not exist";
        return false;
    }
    std::set<std::string> known = {RULES_FILE};
    for (const char* folder : PLATFORM_FOLDERS) known.insert(folder);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!known.count(name)) {
            *error = "unexpected \"" + name + "\" in the product folder; it holds only " +
                     "common/, Macintosh/, Windows/, Linux/ and packaging.txt";
            return false;
        }
    }
    for (int platform = 0; platform < 4; ++platform) {
        const fs::path dir = root / PLATFORM_FOLDERS[platform];
        if (!fs::exists(fs::symlink_status(dir, ec))) continue;
        if (!fs::is_directory(fs::symlink_status(dir, ec))) {
            *error = dir.string() + " is not a folder";
            return false;
        }
        if (!scan_folder(dir, "", platform, files, error)) return false;
    }
    std::map<std::string, int> seen;
    for (const product_file& file : *files) {
        auto [it, fresh] = seen.emplace(file.path, file.platform);
        if (!fresh) {
            *error = "\"" + file.path + "\" is in both " + PLATFORM_FOLDERS[it->second] + "/ and " +
                     PLATFORM_FOLDERS[file.platform] + "/; a path belongs to one platform folder";
            return false;
        }
    }
    if (files->empty()) {
        *error = "the product folder " + product_dir + " holds no files";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- 2. packaging rules

struct packaging_rule {
    int packaging;
    std::string pattern;  // folder prefix ending in '/', or an fnmatch pattern
};

bool read_rules(const std::string& product_dir, std::vector<packaging_rule>* rules, std::string* error)
{
    const std::string path = (fs::path(product_dir) / RULES_FILE).string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;  // no rules: zip per file
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        while (!line.empty() && (line.back() == '\r' || is_blank(line.back()))) line.pop_back();
        size_t start = 0;
        while (start < line.size() && is_blank(line[start])) ++start;
        if (start == line.size() || line[start] == '#') continue;
        size_t end = start;
        while (end < line.size() && !is_blank(line[end])) ++end;
        const std::string word = line.substr(start, end - start);
        while (end < line.size() && is_blank(line[end])) ++end;
        packaging_rule rule;
        rule.pattern = line.substr(end);
        if (word == "plain") rule.packaging = PACK_PLAIN;
        else if (word == "zip") rule.packaging = PACK_ZIP_FILE;
        else if (word == "7z") rule.packaging = PACK_7ZIP_FILE;
        else if (word == "zip_folder") rule.packaging = PACK_ZIP_FOLDER;
        else {
            *error = path + " line " + std::to_string(number) + ": unknown packaging \"" + word +
                     "\" (use plain, zip, 7z or zip_folder)";
            return false;
        }
        if (rule.pattern.empty()) {
            *error = path + " line " + std::to_string(number) + ": the rule has no pattern";
            return false;
        }
        rules->push_back(rule);
    }
    return true;
}

int packaging_for(const std::vector<packaging_rule>& rules, const std::string& path)
{
    int packaging = PACK_ZIP_FILE;
    for (const packaging_rule& rule : rules) {
        const bool match = rule.pattern.back() == '/'
                               ? path.compare(0, rule.pattern.size(), rule.pattern) == 0
                               : fnmatch(rule.pattern.c_str(), path.c_str(), 0) == 0;
        if (match) packaging = rule.packaging;
    }
    return packaging;
}

// ---------------------------------------------------------------- 3. groups

ins_file_entry current_entry(const product_file& file)
{
    ins_file_entry entry;
    entry.platform = file.platform;
    entry.packaging = file.packaging;
    entry.install_kb = static_cast<float>(file.size / 1024.0);
    entry.signature = file.md5;
    entry.path = file.path;
    if (is_global_scenery_path(file.path)) {
        entry.content_bits = 0x30;
        int lon, lat;
        if (tile_cells_from_name(file.path, &lon, &lat)) {
            entry.is_tile = 1;
            entry.west_cell = entry.east_cell = lon;
            entry.south_cell = entry.north_cell = lat;
        }
    }
    return entry;
}

// Older versions of a path: every signature the previous manifest knew for it,
// first occurrence kept, without GONE and without the new current signature.
std::vector<ins_file_entry> history_of(const std::vector<const ins_file_group*>& previous,
                                       const std::string& current_signature)
{
    std::vector<ins_file_entry> history;
    std::set<std::string> seen = {current_signature, SIGNATURE_GONE};
    for (const ins_file_group* group : previous)
        for (const ins_file_entry& entry : group->entries)
            if (seen.insert(entry.signature).second) {
                ins_file_entry old = entry;
                old.disk = -1;
                history.push_back(old);
            }
    return history;
}

// The previous manifest's groups by path.
using previous_paths = std::map<std::string, std::vector<const ins_file_group*>>;

previous_paths index_previous(const ins_source& previous)
{
    previous_paths by_path;
    for (const ins_file_group& group : previous.groups) by_path[group.current().path].push_back(&group);
    return by_path;
}

// The groups in manifest order. A product file's entries wait for its one
// read (add_current_entries); a dropped path's are complete.
void build_groups(const std::vector<product_file>& files, const previous_paths& by_path,
                  std::vector<out_group>* groups)
{
    std::set<std::string> present;
    for (size_t i = 0; i < files.size(); ++i) {
        out_group group;
        group.path = files[i].path;
        group.file = static_cast<int>(i);
        groups->push_back(std::move(group));
        present.insert(files[i].path);
    }
    // Files the new version dropped: their known signatures, then GONE. Files
    // that were already gone stay listed so older installs still clean up.
    for (const auto& [path, old_groups] : by_path) {
        if (present.count(path)) continue;
        out_group group;
        group.path = path;
        group.entries = history_of(old_groups, "");
        ins_file_entry gone;
        gone.platform = old_groups.back()->current().platform;
        gone.signature = SIGNATURE_GONE;
        gone.path = path;
        group.entries.push_back(gone);
        groups->push_back(std::move(group));
    }
    std::sort(groups->begin(), groups->end(),
              [](const out_group& a, const out_group& b) { return manifest_order(a.path, b.path); });
}

// Once the payloads are written: each product file's older signatures, then
// its current entry from the bytes its payload got.
void add_current_entries(std::vector<out_group>* groups, const std::vector<product_file>& files,
                         const previous_paths& by_path)
{
    for (out_group& group : *groups) {
        if (group.file < 0) continue;
        const product_file& file = files[group.file];
        auto old = by_path.find(group.path);
        if (old != by_path.end()) group.entries = history_of(old->second, file.md5);
        group.entries.push_back(current_entry(file));
    }
}

// ---------------------------------------------------------------- 4. payloads

bool plan_payloads(std::vector<out_group>* groups, const std::vector<product_file>& files,
                   std::vector<payload_unit>* units, std::string* error)
{
    std::map<std::string, int> folder_units;
    for (size_t g = 0; g < groups->size(); ++g) {
        out_group& group = (*groups)[g];
        if (group.file < 0) continue;
        const int packaging = files[group.file].packaging;
        if (packaging == PACK_ZIP_FOLDER) {
            const std::string folder = folder_of(group.path);
            if (folder.empty()) {
                *error = "\"" + group.path + "\" lies in the top folder, which cannot be packed as a folder archive";
                return false;
            }
            auto [it, fresh] = folder_units.emplace(folder, static_cast<int>(units->size()));
            if (fresh) {
                payload_unit unit;
                unit.name = folder.substr(0, folder.size() - 1) + ".zip";
                unit.packaging = packaging;
                units->push_back(unit);
            }
            group.unit = it->second;
            (*units)[it->second].groups.push_back(static_cast<int>(g));
        } else {
            payload_unit unit;
            unit.name = packaging == PACK_PLAIN ? group.path
                        : packaging == PACK_7ZIP_FILE ? group.path + ".7z"
                                                      : group.path + ".zip";
            unit.packaging = packaging;
            unit.groups.push_back(static_cast<int>(g));
            group.unit = static_cast<int>(units->size());
            units->push_back(unit);
        }
    }
    std::map<std::string, std::string> names = {{"directory.txt", "the manifest"},
                                                {"directory.txt.zip", "the zipped manifest"}};
    for (const payload_unit& unit : *units) {
        const std::string& owner = (*groups)[unit.groups[0]].path;
        auto [it, fresh] = names.emplace(unit.name, owner);
        if (!fresh) {
            *error = "the payload of \"" + owner + "\" would be \"" + unit.name +
                     "\", which is already the payload of " + it->second;
            return false;
        }
    }
    return true;
}

// Writes one payload; its files' sizes and signatures come from this read
// (each file belongs to one unit, so units may run in parallel).
bool write_unit(payload_unit& unit, const std::vector<out_group>& groups, std::vector<product_file>* files,
                const std::string& version_dir, int level, std::string* error)
{
    const std::string target = version_dir + unit.name;
    if (!make_dirs(folder_of(target), error)) return false;
    std::vector<source_digest> digests(1);
    if (unit.packaging == PACK_PLAIN) {
        if (!copy_file((*files)[groups[unit.groups[0]].file].source, target, &digests[0], error)) return false;
        unit.bytes = digests[0].bytes;
        unit.member_bytes = {unit.bytes};
    } else if (unit.packaging == PACK_7ZIP_FILE) {
        const std::string& path = groups[unit.groups[0]].path;
        if (write_7z(target, name_of(path), (*files)[groups[unit.groups[0]].file].source, level, &digests[0], error) != 0)
            return false;
    } else {
        std::vector<zip_member> members;
        for (int g : unit.groups) members.push_back({name_of(groups[g].path), (*files)[groups[g].file].source});
        if (write_zip(target, members, level, &unit.member_bytes, &digests, error) != 0) return false;
    }
    for (size_t m = 0; m < unit.groups.size(); ++m) {
        product_file& file = (*files)[groups[unit.groups[m]].file];
        file.size = digests[m].bytes;
        file.md5 = digests[m].md5;
    }
    if (unit.packaging == PACK_PLAIN) return true;
    struct stat st;
    if (stat(target.c_str(), &st) != 0) {
        *error = "cannot measure " + target;
        return false;
    }
    unit.bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

// ---------------------------------------------------------------- 5. DVD layout

// Contiguous runs in manifest order, split where the running size passes each
// disc's share, so the installer asks for every disc once and in order.
void assign_discs(std::vector<payload_unit>* units, int discs)
{
    uint64_t total = 0;
    for (const payload_unit& unit : *units) total += unit.bytes;
    uint64_t before = 0;
    for (payload_unit& unit : *units) {
        unit.disc = total ? static_cast<int>(before * static_cast<uint64_t>(discs) / total) : 0;
        unit.disc = std::min(unit.disc, discs - 1);
        before += unit.bytes;
    }
}

// ---------------------------------------------------------------- 6. manifest

std::string file_line(const ins_file_entry& entry, double download_kb, double install_kb)
{
    const int flags = (entry.platform & 3) | (entry.is_tile ? 8 : 0) | (entry.content_bits & 0x30) |
                      (entry.packaging & 0xC0);
    char head[160];
    std::snprintf(head, sizeof head, "FILE %d %d %d %d %d %d ", flags, entry.aux, entry.west_cell,
                  entry.south_cell, entry.east_cell, entry.north_cell);
    return std::string(head) + format_kb(download_kb) + " " + format_kb(install_kb) + " " +
           entry.signature + " " + name_of(entry.path) + "\n";
}

// with_disks: the DVD form, with DISK lines before each disc's first group.
std::string manifest_text(const std::vector<out_group>& groups, const std::vector<payload_unit>& units,
                          int product_key, bool with_disks)
{
    std::string text = "I\n1004 version\nINSTALLER\n\n";
    if (product_key >= 0) text += "PRODUCT_KEY " + std::to_string(product_key) + "\n";
    if (with_disks) text += "DISK 0\n";
    std::string dir;
    int disk = 0;
    for (const out_group& group : groups) {
        if (with_disks && group.unit >= 0 && units[group.unit].disc != disk) {
            disk = units[group.unit].disc;
            text += "DISK " + std::to_string(disk) + "\n";
        }
        const std::string folder = folder_of(group.path);
        if (folder != dir) {
            dir = folder;
            text += "DIR " + dir + "\n";
        }
        for (size_t e = 0; e < group.entries.size(); ++e) {
            const ins_file_entry& entry = group.entries[e];
            const bool current = e + 1 == group.entries.size();
            text += current ? file_line(entry, group.download_kb, group.install_kb)
                            : file_line(entry, entry.download_kb, entry.install_kb);
        }
    }
    return text;
}

bool write_manifest(const std::string& version_dir, const std::string& text, const release_options& options,
                    std::string* error)
{
    const std::string plain = version_dir + "directory.txt";
    if (!write_text_file(plain, text, error)) return false;
    const std::string archive = version_dir + "directory.txt.zip";
    if (write_zip(archive, {{"directory.txt", plain}}, 9, nullptr, nullptr, error) != 0) return false;
    // The installer checks the archive it downloads, so the archive is what is signed.
    return options.sign_key.empty() ||
           ins_sign_file(options.sign_key, archive, options.version, options.sign_time, 0, error);
}

// ---------------------------------------------------------------- staging

bool move_into_place(const std::string& from, const std::string& to, bool replace, std::string* error)
{
    if (replace && !remove_tree(to, error)) return false;
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        *error = "cannot move " + from + " to " + to + ": " + ec.message();
        return false;
    }
    return true;
}

std::vector<std::string> final_names(const release_options& options)
{
    std::vector<std::string> names;
    if (options.discs <= 0) names.push_back(options.version);
    for (int d = 1; d <= options.discs; ++d) names.push_back("disc" + std::to_string(d));
    return names;
}

bool check_version_name(const std::string& version, std::string* error)
{
    const bool bad = version.empty() || version == "." || version == ".." ||
                     version.find_first_of("/\\") != std::string::npos || has_control_character(version) ||
                     is_blank(version[0]) || is_blank(version.back());
    if (bad)
        *error = "the version name \"" + version +
                 "\" must be one folder name without control characters or blanks at its ends";
    return !bad;
}

bool build(const release_options& options, const std::string& stage, std::string* error)
{
    std::vector<packaging_rule> rules;
    if (!read_rules(options.product_dir, &rules, error)) return false;
    std::vector<product_file> files;
    if (!scan_product(options.product_dir, &files, error)) return false;
    for (product_file& file : files) file.packaging = packaging_for(rules, file.path);

    const int jobs = options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    ins_source previous;
    if (!options.previous_manifest.empty()) {
        std::string message;
        const int result = load_directory_manifest(options.previous_manifest, previous, mirror_download, &message);
        if (result != LOAD_OK) {
            *error = "cannot load the previous manifest " + options.previous_manifest + " (code " +
                     std::to_string(result) + ")" + (message.empty() ? "" : ": " + message);
            return false;
        }
    }

    const previous_paths by_path = index_previous(previous);
    std::vector<out_group> groups;
    build_groups(files, by_path, &groups);
    std::vector<payload_unit> units;
    if (!plan_payloads(&groups, files, &units, error)) return false;

    const std::string version_dir = stage + options.version + "/";
    if (!make_dirs(version_dir, error)) return false;
    if (!run_parallel(units.size(), jobs,
                      [&](size_t i, std::string* e) {
                          write_unit(units[i], groups, &files, version_dir, options.level, e);
                      },
                      error))
        return false;
    add_current_entries(&groups, files, by_path);
    // A payload of its own counts whole; in a folder archive each file counts
    // its compressed member, so the sizes of a folder add up to about the archive.
    for (const payload_unit& unit : units)
        for (size_t m = 0; m < unit.groups.size(); ++m) {
            out_group& group = groups[unit.groups[m]];
            const uint64_t bytes = unit.packaging == PACK_ZIP_FOLDER ? unit.member_bytes[m] : unit.bytes;
            group.download_kb = bytes / 1024.0;
            group.install_kb = files[group.file].size / 1024.0;
        }

    if (options.discs <= 0) {
        return write_manifest(version_dir, manifest_text(groups, units, options.product_key, false), options, error);
    }

    assign_discs(&units, options.discs);
    const std::string text = manifest_text(groups, units, options.product_key, true);
    for (int d = 0; d < options.discs; ++d) {
        const std::string disc_dir = stage + "disc" + std::to_string(d + 1) + "/";
        const std::string disc_version = disc_dir + options.version + "/";
        if (!make_dirs(disc_version, error)) return false;
        if (!write_text_file(disc_dir + "dvd_version.txt", "I\n1000 version\nDVD\nVERSION " + options.version + "\n", error))
            return false;
        if (!write_manifest(disc_version, text, options, error)) return false;
    }
    for (const payload_unit& unit : units) {
        const std::string to = stage + "disc" + std::to_string(unit.disc + 1) + "/" + options.version + "/" + unit.name;
        if (!make_dirs(folder_of(to), error)) return false;
        if (std::rename((version_dir + unit.name).c_str(), to.c_str()) != 0) {
            *error = "cannot move " + unit.name + " onto disc " + std::to_string(unit.disc + 1) + ": " + std::strerror(errno);
            return false;
        }
    }
    return remove_tree(version_dir, error);
}

// The staging folder is the build's own: a real folder left there by an
// interrupted build is cleared, anything else under that name (a link, a file)
// was put there by someone else and is refused untouched.
bool make_stage(const std::string& stage, std::string* error)
{
    const std::string path = without_trailing_slash(stage);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            *error = "\"" + path + "\" is a symbolic link; the build stages its work under that name and "
                     "follows no link there: remove it and build again";
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *error = "\"" + path + "\" is not a folder; the build stages its work under that name: "
                     "remove it and build again";
            return false;
        }
        if (!remove_tree(path, error)) return false;
    }
    // mkdir follows no link and fails on anything that appeared meanwhile.
    if (mkdir(path.c_str(), 0755) != 0) {
        *error = "cannot create the staging folder " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Folders the web server walks must be world-readable too.
void open_folders(const std::string& root)
{
    std::error_code ec;
    chmod(root.c_str(), 0755);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
}

}  // namespace

// ---------------------------------------------------------------- entry points

std::string format_kb(double kilobytes)
{
    // The reader knows no exponent, infinity or NaN; a size it could not
    // read back (only ever from a damaged previous manifest) is written as 0.
    if (!(kilobytes >= 0 && kilobytes < 1e15)) kilobytes = 0;
    char text[400];
    std::snprintf(text, sizeof text, "%.10f", kilobytes);
    std::string result = text;
    if (result.find('.') != std::string::npos) {
        while (result.back() == '0') result.pop_back();
        if (result.back() == '.') result.pop_back();
    }
    return result;
}

std::string printable(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        shown += escaped;
    }
    return shown;
}

namespace {

// True when path is folder or lies below it (both absolute and normal).
bool lies_within(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

// Output inside the product would be published by the next build; a product
// inside what this build clears or replaces would be deleted by it. Links
// are resolved, so neither can hide behind one.
bool check_folders_apart(const release_options& options, const std::string& out, std::string* error)
{
    std::error_code ec;
    const fs::path product = fs::canonical(options.product_dir, ec);
    if (ec) return true;  // the product scan says what is wrong with it
    const fs::path out_real = fs::weakly_canonical(without_trailing_slash(out), ec);
    if (ec) return true;
    if (lies_within(out_real, product)) {
        *error = "the output folder " + out + " lies inside the product folder " + options.product_dir +
                 ", so the next build would publish this one's output; choose an output folder outside it";
        return false;
    }
    std::vector<std::string> written = final_names(options);
    written.push_back(".staging-" + options.version);
    for (const std::string& name : written)
        if (lies_within(product, out_real / name)) {
            *error = "the product folder " + options.product_dir + " lies inside " + out + name +
                     ", which the build replaces; choose another output folder or version name";
            return false;
        }
    return true;
}

// The folders of path that do not exist yet, deepest first.
std::vector<std::string> missing_folders(const std::string& path)
{
    std::vector<std::string> missing;
    struct stat st;
    for (fs::path p = without_trailing_slash(path); !p.empty() && lstat(p.c_str(), &st) != 0 && errno == ENOENT;
         p = p.parent_path())
        missing.push_back(p.string());
    return missing;
}

int build_release(const release_options& options, const std::string& out, std::string* error)
{
    std::error_code ec;
    for (const std::string& name : final_names(options))
        if (fs::exists(fs::symlink_status(out + name, ec)) && !options.replace) {
            *error = out + name + " already exists (use --replace to overwrite it)";
            return 1;
        }
    const std::string stage = out + ".staging-" + options.version + "/";
    if (!make_stage(stage, error)) return 1;
    bool ok = build(options, stage, error);
    if (ok) {
        open_folders(stage);
        for (const std::string& name : final_names(options))
            if (!(ok = move_into_place(stage + name, out + name, options.replace, error))) break;
    }
    std::string cleanup_error;
    if (!remove_tree(stage, &cleanup_error) && ok) {
        *error = cleanup_error;
        ok = false;
    }
    return ok ? 0 : 1;
}

}  // namespace

int release_build(const release_options& options, std::string* error)
{
    if (!check_version_name(options.version, error)) return 1;
    if (options.discs < 0 || options.discs > 99) {
        *error = "the number of discs must lie in 1..99";
        return 1;
    }
    std::string out = options.out_dir;
    if (out.empty()) out = ".";
    if (out.back() != '/') out += '/';
    if (!check_folders_apart(options, out, error)) return 1;
    const std::vector<std::string> made = missing_folders(out);
    if (!make_dirs(out, error)) return 1;
    const int result = build_release(options, out, error);
    // A failed build takes back the folders it made; rmdir leaves any that
    // someone else filled meanwhile.
    if (result != 0)
        for (const std::string& folder : made)
            if (rmdir(folder.c_str()) != 0) break;
    return result;
}

// ---------------------------------------------------------------- 7. lookup lists

bool parse_release_server(const std::string& text, release_server* server)
{
    std::string spec = text, name;
    const size_t equals = spec.find('=');
    if (equals != std::string::npos) {
        name = spec.substr(equals + 1);
        spec = spec.substr(0, equals);
    }
    // "https://" before the host makes the installer reach that mirror over TLS.
    const size_t scheme = spec.compare(0, 8, "https://") == 0 ? 8 : 0;
    const size_t slash = spec.find('/', scheme);
    if (slash == scheme || slash == std::string::npos) return false;
    if (spec.find_first_of(" \t\r\n") != std::string::npos || name.find_first_of("\r\n") != std::string::npos)
        return false;
    server->host = spec.substr(0, slash);
    server->path = spec.substr(slash);
    if (server->path.back() != '/') server->path += '/';
    server->name = name.empty() ? server->host + server->path : name;
    return true;
}

namespace {

std::string server_list_text(const lookup_options& options, const std::vector<release_server>& servers)
{
    std::string text = "I\n1000 version\nSERVERS\n\n";
    if (!options.final_folder.empty()) text += "FINAL " + options.final_folder + "\n";
    if (!options.beta_folder.empty()) text += "BETA " + options.beta_folder + "\n";
    if (!options.demo_folder.empty()) text += "DEMO " + options.demo_folder + "\n";
    text += "\n";
    for (const release_server& server : servers)
        text += "SERVER " + server.host + "\n" + server.path + "\n" + server.name + "\n\n";
    text += "ENDOFLIST\n";
    return text;
}

}  // namespace

int release_write_lookup(const lookup_options& options, std::string* error)
{
    if (options.servers.empty()) {
        *error = "the server list needs at least one --server";
        return 1;
    }
    for (const std::string* folder : {&options.final_folder, &options.beta_folder, &options.demo_folder})
        if (!folder->empty() && !check_version_name(*folder, error)) return 1;
    const std::string dir = (fs::path(options.out_dir.empty() ? "." : options.out_dir) / "_lookup_10_").string() + "/";
    if (!make_dirs(dir, error)) return 1;
    open_folders(options.out_dir.empty() ? "." : options.out_dir);
    const std::vector<release_server>& cdn =
        options.cdn_servers.empty() ? std::vector<release_server>{options.servers.front()} : options.cdn_servers;
    for (const char* name : {"server_list_10.txt", "server_list_cdn.txt"}) {
        const std::string path = dir + name;
        if (!write_text_file(path, server_list_text(options, name[12] == '1' ? options.servers : cdn), error)) return 1;
        if (options.sign_key.empty()) {
            // A signature left from an earlier run would no longer match.
            std::remove(ins_signature_name(path).c_str());
            continue;
        }
        const int64_t now = options.sign_time;
        if (!ins_sign_file(options.sign_key, path, INS_LOOKUP_SIGN_FOLDER, now, now + options.expires_days * 86400ll,
                           error))
            return 1;
    }
    return 0;
}

// Times the steps between a downloaded manifest and the first request of the
// job, on large synthetic manifests, in the order the front ends run them:
//
//   load     load_directory_manifest + build_tile_availability
//   scan     scan_begin + scan_step once per frame (with the front end's
//            frame pause) until the scan is done
//   plan     build_plan + count_plan_totals (+ select_installed_scenery for
//            the up-to-date case, as an update does)
//   folders  create_folders (empty folder only: the up-to-date plan has
//            nothing to create)
//
// Two cases per size: an empty install folder (every file missing) and an
// install folder holding every file of the release (nothing to do).
//
//   skyrelm-plan-bench WORK_DIR ENTRIES [ENTRIES ...] [--frame-ms N] [--repeat N]
//
// Prints one line per step and size with the median and the raw times in
// seconds. WORK_DIR receives the manifest and the install trees and is
// emptied at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "files/FILE_ops.h"
#include "installer/ins_md5.h"
#include "installer/ins_plan.h"
#include "installer/ins_scan_stages.h"
#include "installer/ins_source.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The shape of bench/manifest_load.sh: folders of 50 files, one group in ten
// with an older signature before the current one, one file in twenty a
// scenery tile with its cell. Each file's contents are a short line, so an
// up-to-date tree can be written for real.
struct synthetic_release {
    std::string manifest;
    std::vector<std::string> paths;     // one per group
    std::vector<std::string> contents;  // the same order
};

std::string file_contents(int i) { return "skyrelm bench file " + std::to_string(i) + "\n"; }

synthetic_release make_release(int entries)
{
    synthetic_release r;
    r.manifest = "I\n1004 version\nINSTALLER\n\n";
    std::string folder;
    int written = 0;
    for (int i = 0; written < entries; ++i) {
        const bool tile = i % 20 == 0;
        std::string name, dir, cells = "0 0 0 0";
        int flags = 0x40;
        if (tile) {
            const int lat = i % 170 - 85, lon = i % 350 - 175;
            const int lat10 = lat < 0 ? -((-lat + 9) / 10) * 10 : lat / 10 * 10;
            const int lon10 = lon < 0 ? -((-lon + 9) / 10) * 10 : lon / 10 * 10;
            char text[96];
            std::snprintf(text, sizeof text, "%+03d%+04d_%d.dsf", lat, lon, i);
            name = text;
            std::snprintf(text, sizeof text, "Global Scenery/Bench Pack/Earth nav data/%+03d%+04d/", lat10, lon10);
            dir = text;
            std::snprintf(text, sizeof text, "%d %d %d %d", (lon10 + 180) / 10, (lat10 + 90) / 10,
                          (lon10 + 180) / 10, (lat10 + 90) / 10);
            cells = text;
            flags = 0x38 | 0x40;
        } else {
            name = "file " + std::to_string(i) + ".bin";
            dir = "Resources/plugins/folder " + std::to_string(i / 50) + "/";
        }
        if (dir != folder) {
            r.manifest += "DIR " + dir + "\n";
            folder = dir;
        }
        const std::string data = file_contents(i);
        const int versions = (i % 10 == 0 && written + 1 < entries) ? 2 : 1;
        for (int v = 0; v < versions; ++v) {
            const std::string sig = v + 1 == versions ? ins_md5_hex(data.data(), data.size())
                                                      : ins_md5_hex((data + "old").data(), data.size() + 3);
            char head[160];
            std::snprintf(head, sizeof head, "FILE %d 0 %s %.4f %.4f ", flags, cells.c_str(), (i % 997) * 1.25,
                          (i % 991) * 2.5);
            r.manifest += head + sig + " " + name + "\n";
            ++written;
        }
        r.paths.push_back(dir + name);
        r.contents.push_back(data);
    }
    return r;
}

struct timings {
    std::vector<double> load, scan, plan, folders;
};

int frame_ms = 5;  // the headless front end's pause between steps

double run_scan(const std::string& install_dir, const plan_scope& scope)
{
    const auto t0 = clock_type::now();
    scan_begin(install_dir, scope);
    int32_t next = 0;
    for (;;) {
        const int r = scan_step(next, false, nullptr);
        if (r == SCAN_DONE) break;
        if (r == SCAN_FAILED) {
            std::string subject;
            const status_t code = scan_error(&subject);
            std::fprintf(stderr, "scan failed: %d %s\n", static_cast<int>(code), subject.c_str());
            std::exit(1);
        }
        if (frame_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(frame_ms));
    }
    return seconds_since(t0);
}

// Plain writes: the tree is only the bench's input, and the engine's own
// writer syncs every file, which would make writing it take minutes.
bool write_plain(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_row(const char* what, int entries, const char* folder, const std::vector<double>& v)
{
    std::printf("%-8s %7d entries  %-10s median %8.3f s  raw:", what, entries, folder, median(v));
    for (double t : v) std::printf(" %.3f", t);
    std::printf("\n");
}

int bench_size(const std::string& work, int entries, int repeat)
{
    const synthetic_release rel = make_release(entries);
    const std::string manifest = work + "/directory.txt";
    if (!write_plain(manifest, rel.manifest)) {
        std::fprintf(stderr, "cannot write %s\n", manifest.c_str());
        return 1;
    }

    timings empty, full;
    plan_scope scope;  // base and tile files, this build's system
    int32_t availability[TILE_CELL_COUNT];
    for (int k = 0; k < repeat; ++k) {
        auto t0 = clock_type::now();
        reset_install_source(install_source);
        if (load_directory_manifest(manifest, install_source, mirror_download) != LOAD_OK) {
            std::fprintf(stderr, "cannot load %s\n", manifest.c_str());
            return 1;
        }
        build_tile_availability(install_source, availability);
        empty.load.push_back(seconds_since(t0));
    }
    install_source.version_folder = "bench";
    std::printf("manifest: %d entries, %zu groups, %zu bytes\n", entries, install_source.groups.size(),
                rel.manifest.size());

    // Empty folder: a new install with all scenery selected.
    const std::string empty_dir = work + "/empty/";
    for (int k = 0; k < repeat; ++k) {
        FILE_delete_dir_recursive(empty_dir);
        FILE_make_dir(empty_dir);
        empty.scan.push_back(run_scan(empty_dir, scope));
        auto t0 = clock_type::now();
        for (int i = 0; i < TILE_CELL_COUNT; ++i) scope.grid[i] = availability[i];
        build_plan(empty_dir, scope, nullptr);
        const ins_plan_totals totals = count_plan_totals();
        empty.plan.push_back(seconds_since(t0));
        t0 = clock_type::now();
        create_folders(empty_dir, scope);
        empty.folders.push_back(seconds_since(t0));
        if (totals.files_to_install != static_cast<int>(install_source.groups.size())) {
            std::fprintf(stderr, "empty folder: the plan installs %d of %zu files\n",
                         totals.files_to_install, install_source.groups.size());
            return 1;
        }
    }
    FILE_delete_dir_recursive(empty_dir);

    // Up to date: every file present with its current contents.
    const std::string full_dir = work + "/full/";
    FILE_delete_dir_recursive(full_dir);
    FILE_make_dir(full_dir);
    for (int i = 0; i < TILE_CELL_COUNT; ++i) scope.grid[i] = availability[i];
    build_plan(full_dir, scope, nullptr);
    create_folders(full_dir, scope);
    const auto tw = clock_type::now();
    for (size_t g = 0; g < rel.paths.size(); ++g)
        if (!write_plain(full_dir + rel.paths[g], rel.contents[g])) {
            std::fprintf(stderr, "cannot write %s\n", rel.paths[g].c_str());
            return 1;
        }
    std::printf("up-to-date tree written in %.3f s\n", seconds_since(tw));
    for (int k = 0; k < repeat; ++k) {
        for (ins_file_group& g : install_source.groups) g.current().have_signature.clear();
        full.scan.push_back(run_scan(full_dir, scope));
        const auto t0 = clock_type::now();
        select_installed_scenery(full_dir, scope);
        build_plan(full_dir, scope, nullptr);
        const ins_plan_totals totals = count_plan_totals();
        full.plan.push_back(seconds_since(t0));
        if (totals.files_to_install != 0 || totals.files_to_delete != 0) {
            std::fprintf(stderr, "up to date: the plan installs %d and deletes %d files\n",
                         totals.files_to_install, totals.files_to_delete);
            return 1;
        }
    }
    FILE_delete_dir_recursive(full_dir);

    print_row("load", entries, "", empty.load);
    print_row("scan", entries, "empty", empty.scan);
    print_row("plan", entries, "empty", empty.plan);
    print_row("folders", entries, "empty", empty.folders);
    print_row("scan", entries, "up-to-date", full.scan);
    print_row("plan", entries, "up-to-date", full.plan);
    std::vector<double> total_empty, total_full;
    for (int k = 0; k < repeat; ++k) {
        total_empty.push_back(empty.load[k] + empty.scan[k] + empty.plan[k] + empty.folders[k]);
        total_full.push_back(empty.load[k] + full.scan[k] + full.plan[k]);
    }
    print_row("TOTAL", entries, "empty", total_empty);
    print_row("TOTAL", entries, "up-to-date", total_full);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string work;
    std::vector<int> sizes;
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frame-ms" && i + 1 < argc) frame_ms = std::atoi(argv[++i]);
        else if (arg == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (work.empty()) work = arg;
        else sizes.push_back(std::atoi(arg.c_str()));
    }
    if (work.empty() || sizes.empty()) {
        std::fprintf(stderr, "usage: skyrelm-plan-bench WORK_DIR ENTRIES [ENTRIES ...] [--frame-ms N] [--repeat N]\n");
        return 2;
    }
    std::printf("frame pause %d ms, %d run(s) per step\n", frame_ms, repeat);
    for (int entries : sizes)
        if (bench_size(work, entries, repeat) != 0) return 1;
    return 0;
}

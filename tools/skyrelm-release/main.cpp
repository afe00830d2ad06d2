// skyrelm-release: the publisher's tool that writes install media.
//   skyrelm-release build  --product DIR --version NAME --out DIR [options]
//   skyrelm-release lookup --out DIR --final NAME --server HOST/PATH[=NAME] ...
//   skyrelm-release check  DIR/directory.txt [--dvd] [--repeat N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "installer/ins_sign.h"
#include "installer/ins_source.h"
#include "release_builder.h"

namespace {

// Printed whole after every command-line problem (to stderr) and, for --help or -h, to stdout.
const char* const USAGE =
    "usage:\n"
    "  skyrelm-release build --product DIR --version NAME --out DIR\n"
    "        [--previous OLD/directory.txt] [--discs N] [--product-key N]\n"
    "        [--level 0..9] [--jobs N] [--replace] [--sign-key FILE]\n"
    "      Writes OUT/NAME/ (directory.txt, directory.txt.zip, payloads), or with\n"
    "      --discs N the DVD set OUT/disc1 .. OUT/discN. --sign-key writes the\n"
    "      signature directory.txt.zip.sig beside every manifest archive.\n"
    "  skyrelm-release lookup --out DIR [--final NAME] [--beta NAME] [--demo NAME]\n"
    "        --server [https://]HOST[:PORT]/PATH[=DISPLAY NAME] ... [--cdn HOST[:PORT]/PATH[=NAME]]\n"
    "        [--sign-key FILE [--expires-days N]]\n"
    "      Writes OUT/_lookup_10_/server_list_10.txt and server_list_cdn.txt, signed\n"
    "      (.sig beside each, valid N days, default 30) with --sign-key.\n"
    "  skyrelm-release keygen --out DIR\n"
    "      Writes an Ed25519 key pair: DIR/release.key (private, mode 0600) and DIR/release.pub.\n"
    "  skyrelm-release check MANIFEST [--dvd] [--repeat N]\n"
    "      Loads a manifest as the installer does and prints what it holds and\n"
    "      how long loading took (the median of N loads).\n";

// The problem passes through printable, which turns control bytes into \xNN so that a stray escape
// or newline in an argument cannot garble the terminal. Exit status 2 keeps misuse apart from a
// command that ran and failed, which returns 1.
int usage(const char* problem)
{
    // Problems quote the command line, which may hold anything.
    if (problem) std::fprintf(stderr, "skyrelm-release: %s\n", printable(problem).c_str());
    std::fputs(USAGE, stderr);
    return 2;
}

// Accepts base-10 text only if strtol consumed all of it and the number lies in [low, high].
// Leading blanks or a sign pass, since strtol skips or reads them. Examples: "12x" stops at 'x'
// and fails; "" fails; "0" for 1..99 fails the range.
bool read_number(const char* text, int low, int high, int* value)
{
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (!*text || *end || number < low || number > high) return false;
    *value = static_cast<int>(number);
    return true;
}

// Options come from argv[2] on, each followed by its value; --replace is the only flag without
// one. The same option given twice keeps the last value.
int run_build(int argc, char** argv)
{
    release_options options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The next argument is taken as the value whatever it looks like, so "--out --replace"
        // sets out_dir to "--replace".
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--replace") { options.replace = true; continue; }
        // Checked before the option name is known, so an unknown option that is also the last
        // argument reports a missing value instead.
        if (!value) return usage(("missing value after " + arg).c_str());
        ++i;
        if (arg == "--product") options.product_dir = value;
        else if (arg == "--version") options.version = value;
        else if (arg == "--out") options.out_dir = value;
        else if (arg == "--previous") options.previous_manifest = value;
        else if (arg == "--discs") { if (!read_number(value, 1, 99, &options.discs)) return usage("--discs takes 1..99"); }
        else if (arg == "--product-key") { if (!read_number(value, 0, 1000000, &options.product_key)) return usage("bad --product-key"); }
        else if (arg == "--level") { if (!read_number(value, 0, 9, &options.level)) return usage("--level takes 0..9"); }
        else if (arg == "--jobs") { if (!read_number(value, 1, 256, &options.jobs)) return usage("--jobs takes 1..256"); }
        else if (arg == "--sign-key") options.sign_key = value;
        else return usage(("unknown option " + arg).c_str());
    }
    // --discs, --product-key, --level and --jobs keep the defaults of release_options when not
    // given.
    if (options.product_dir.empty() || options.version.empty() || options.out_dir.empty())
        return usage("build needs --product, --version and --out");
    // Taken once, so the manifest archive of every disc in a DVD set is signed with the same time.
    options.sign_time = static_cast<int64_t>(std::time(nullptr));
    std::string error;
    if (release_build(options, &error) != 0) {
        std::fprintf(stderr, "skyrelm-release: %s\n", printable(error).c_str());
        return 1;
    }
    return 0;
}

// Every option here takes a value. --server and --cdn may be repeated and are kept in the order
// given.
int run_lookup(int argc, char** argv)
{
    lookup_options options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
        const std::string value = argv[++i];
        // A fresh server each pass, so nothing carries over from an earlier --server.
        release_server server;
        if (arg == "--out") options.out_dir = value;
        else if (arg == "--final") options.final_folder = value;
        else if (arg == "--beta") options.beta_folder = value;
        else if (arg == "--demo") options.demo_folder = value;
        else if (arg == "--sign-key") options.sign_key = value;
        else if (arg == "--expires-days") {
            // The limit is in days; the signature expires at sign_time + days * 86400 seconds.
            if (!read_number(value.c_str(), 1, 3650, &options.expires_days)) return usage("--expires-days takes 1..3650");
        }
        else if (arg == "--server" || arg == "--cdn") {
            // The text splits at the first '=' into HOST/PATH and the display name; a missing path
            // slash, an empty host or any blank fails. Example: "files.host/pub=Main" gives host
            // "files.host", path "/pub/" and name "Main".
            if (!parse_release_server(value, &server))
                return usage(("a server is HOST[:PORT]/PATH[=NAME], not " + value).c_str());
            (arg == "--server" ? options.servers : options.cdn_servers).push_back(server);
        } else return usage(("unknown option " + arg).c_str());
    }
    // An empty server list is refused later, by release_write_lookup.
    if (options.out_dir.empty()) return usage("lookup needs --out");
    options.sign_time = static_cast<int64_t>(std::time(nullptr));
    std::string error;
    if (release_write_lookup(options, &error) != 0) {
        std::fprintf(stderr, "skyrelm-release: %s\n", printable(error).c_str());
        return 1;
    }
    return 0;
}

// Accepts exactly "keygen --out DIR" and nothing more.
int run_keygen(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[2], "--out") != 0) return usage("keygen needs --out DIR");
    std::string error;
    if (!ins_keygen(argv[3], &error)) {
        std::fprintf(stderr, "skyrelm-release: %s\n", printable(error).c_str());
        return 1;
    }
    std::printf("wrote %s/release.key (keep it secret) and %s/release.pub\n", argv[3], argv[3]);
    return 0;
}

// Loads the manifest repeat times and times each load. Only the result and contents of the last
// load are reported.
int run_check(int argc, char** argv)
{
    if (argc < 3) return usage("check needs a manifest file");
    const std::string path = argv[2];
    // mirror_download unless --dvd selects the DVD form, which reads DISK lines.
    int kind = mirror_download, repeat = 1;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dvd") kind = dvd_set;
        else if (arg == "--repeat" && i + 1 < argc) {
            if (!read_number(argv[++i], 1, 100000, &repeat)) return usage("--repeat takes 1..100000");
        } else return usage(("unknown option " + arg).c_str());
    }
    std::vector<double> times;
    ins_source source;
    std::string message;
    int result = 0;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        result = load_directory_manifest(path, source, kind, &message);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Only the last load's result is checked, and a failed load prints no timings.
    if (result != LOAD_OK) {
        std::fprintf(stderr, "skyrelm-release: %s does not load (code %d)%s%s\n", printable(path).c_str(), result,
                     message.empty() ? "" : ": ", printable(message).c_str());
        return 1;
    }
    // Entries count every version in every group, but tiles, gone, and the sizes come only from
    // each group's current (last) entry.
    size_t entries = 0, tiles = 0, gone = 0;
    double download_kb = 0, install_kb = 0;
    for (const ins_file_group& group : source.groups) {
        entries += group.entries.size();
        const ins_file_entry& e = group.current();
        tiles += e.is_tile ? 1 : 0;
        gone += e.signature == "GONE" ? 1 : 0;
        download_kb += e.download_kb;
        install_kb += e.install_kb;
    }
    // Sorted so the middle element is the median. For an even count it is the upper middle: 4
    // loads print index 2. repeat is at least 1, so times is never empty.
    std::sort(times.begin(), times.end());
    std::printf("format %d, %zu groups, %zu entries, %zu tiles, %zu gone\n", source.manifest_version,
                source.groups.size(), entries, tiles, gone);
    // The manifest sizes are in KiB, so dividing by 1024 gives MiB.
    std::printf("download %.1f MiB, installed %.1f MiB\n", download_kb / 1024, install_kb / 1024);
    std::printf("load time: median %.2f ms, best %.2f ms, worst %.2f ms over %d loads\n", times[times.size() / 2],
                times.front(), times.back(), repeat);
    return 0;
}

}  // namespace

// Exit status: 0 on success, 1 when a command fails, 2 for a usage problem or a missing command.
int main(int argc, char** argv)
{
    if (argc < 2) return usage(nullptr);
    if (!std::strcmp(argv[1], "build")) return run_build(argc, argv);
    if (!std::strcmp(argv[1], "lookup")) return run_lookup(argc, argv);
    if (!std::strcmp(argv[1], "check")) return run_check(argc, argv);
    if (!std::strcmp(argv[1], "keygen")) return run_keygen(argc, argv);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    return usage(("unknown command " + std::string(argv[1])).c_str());
}

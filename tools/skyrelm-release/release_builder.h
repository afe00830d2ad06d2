#pragma once
// The publisher's side of the install media: turns a product folder into a
// version folder that the installer reads unchanged (manifest, zipped
// manifest, payloads), lays the same release out as a DVD set, and writes the
// lookup server's server lists.
//
// Product folder layout (see README.md, "Release builder"):
//   PRODUCT/common/      files for every operating system (platform 0)
//   PRODUCT/Macintosh/   Macintosh only (1)
//   PRODUCT/Windows/     Windows only (2)
//   PRODUCT/Linux/       Linux only (3)
//   PRODUCT/packaging.txt  optional rules "<plain|zip|7z|zip_folder> <pattern>"
// A path may occur under one platform folder only.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/ins_md5.h"

struct release_options {
    std::string product_dir;        // the product folder
    std::string version;            // name of the version folder to write
    std::string out_dir;            // where the version folder (or disc1..discN) goes
    std::string previous_manifest;  // the previous release's directory.txt, or empty
    int discs = 0;                  // 0: mirror layout; N >= 1: a DVD set of N discs
    int product_key = -1;           // written as PRODUCT_KEY when >= 0
    int level = 6;                  // 0..9: deflate level of zip payloads, LZMA2 preset of 7z payloads
    int jobs = 0;                   // worker threads; 0 = one per processor
    bool replace = false;           // replace an existing version folder / discs
    std::string sign_key;           // release.key: sign directory.txt.zip (every disc's too)
    int64_t sign_time = 0;          // seconds since 1970 written into the signature
};

// Builds the release. Answers 0, or 1 with *error set. Messages quote names
// as given: show them through printable().
int release_build(const release_options& options, std::string* error);

// For tests only, null otherwise: called with a product file's path just
// before its bytes are read, so a test can change the file at that moment.
extern void (*release_before_read)(const std::string& path);

// The text with every control character (below 0x20, and 0x7f) written as
// \xNN, for showing text that came from outside on a terminal.
std::string printable(const std::string& text);

struct release_server {
    std::string host;  // host[:port]
    std::string path;  // begins and ends with '/'
    std::string name;  // shown to the user
};

struct lookup_options {
    std::string out_dir;  // the lookup server's document root
    std::string final_folder, beta_folder, demo_folder;
    std::vector<release_server> servers;      // server_list_10.txt
    std::vector<release_server> cdn_servers;  // server_list_cdn.txt (defaults to the first server)
    std::string sign_key;                     // release.key: sign both lists
    int64_t sign_time = 0;
    int expires_days = 30;                    // the lists' signatures expire this long after sign_time
};

// Writes "<out>/_lookup_10_/server_list_10.txt" and "server_list_cdn.txt".
// Answers 0, or 1 with *error set.
int release_write_lookup(const lookup_options& options, std::string* error);

// Parses "host/path[=name]" (path gets its trailing '/'); false when malformed.
bool parse_release_server(const std::string& text, release_server* server);

// Kilobytes as the manifest writes them: fixed-point, no exponent (the reader
// has none), exact for whole bytes / 1024.
std::string format_kb(double kilobytes);

// --- reading sources (release_zip.cpp) ---

// What one read of a file handed out: its length and MD5.
struct source_digest {
    uint64_t bytes = 0;
    std::string md5;
};

// A file read once for a payload, and hashed as it is read, so the manifest
// describes exactly the bytes the payload got. Opened without following a
// link and only when it is a regular file; finish() fails when the file
// changed while it was read (a torn copy of two versions).
class source_file {
public:
    source_file() = default;
    ~source_file();
    source_file(const source_file&) = delete;
    source_file& operator=(const source_file&) = delete;

    bool open(const std::string& path, std::string* error);
    uint64_t size() const { return static_cast<uint64_t>(opened_.st_size); }  // when opened
    // Up to `size` bytes; 0 at the end, -1 with *error set on failure.
    long read(char* buffer, size_t size, std::string* error);
    // After the last read.
    bool finish(source_digest* digest, std::string* error);

private:
    int fd_ = -1;
    std::string path_;
    struct stat opened_ = {};
    uint64_t bytes_ = 0;
    ins_md5 md5_;
};

// --- zip writing (release_zip.cpp) ---
struct zip_member {
    std::string name;         // name inside the archive
    std::string source_path;  // file whose bytes go in
};

// Writes a new archive with fixed timestamps and no extra data, so equal input
// gives equal bytes. Fills the compressed size and the digest of each member
// when asked. Answers 0, or 1 with *error set.
int write_zip(const std::string& zip_path, const std::vector<zip_member>& members, int level,
              std::vector<uint64_t>* compressed_sizes, std::vector<source_digest>* digests, std::string* error);

// --- 7-Zip writing (release_7z.cpp) ---

// Writes a new 7-Zip archive holding the one file `source_path` as a plain
// file named `name`, compressed with LZMA2 at `level` (0..9), without times
// or owners, so equal input gives equal bytes. Fills the digest of the bytes
// read. Answers 0, or 1 with *error set (and no archive left).
int write_7z(const std::string& archive_path, const std::string& name, const std::string& source_path, int level,
             source_digest* digest, std::string* error);

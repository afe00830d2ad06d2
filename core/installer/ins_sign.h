#pragma once
// Release signatures: Ed25519 keys, the detached signature files that the
// release builder writes beside a manifest archive or a server list, and the
// check the server check and the disc loader make before they use either.
//
// A signature file ("<file>.sig") is a short text; every line but the last is
// signed, the last carries the Ed25519 signature of those bytes:
//
//   skyrelm signature 1
//   file directory.txt.zip          name of the signed file
//   folder 10.00r2                  its version folder (_lookup_10_ for server lists)
//   signed 2026-12-14T21:40:00Z     signing time, UTC
//   expires 2027-01-13T21:40:00Z    server lists only: not trusted after this
//   sha256 <64 hex digits>          of the signed file's bytes
//   key <16 hex digits>             which key signed (first 8 bytes of SHA-256 of the raw public key)
//   signature <base64, 64 bytes>
//
// Because the name, the folder and the digest are signed, a signature cannot
// be moved onto another file or another release. The signing time orders a
// publisher's releases (a rollback shows as an older time).
#include <cstdint>
#include <string>
#include <vector>

// Name of the signature file beside `file`.
std::string ins_signature_name(const std::string& file);

// The folder that server-list signatures name.
extern const char* const INS_LOOKUP_SIGN_FOLDER;

// Writes dir/release.key (PKCS#8 PEM, mode 0600) and dir/release.pub
// (SubjectPublicKeyInfo PEM). Refuses to overwrite an existing key.
bool ins_keygen(const std::string& dir, std::string* error);

// Signs `file_path` as `folder`/<its name> with the private key in key_path
// at time `now` (seconds since 1970, UTC); expires 0: no expiry line.
// Writes ins_signature_name(file_path).
bool ins_sign_file(const std::string& key_path, const std::string& file_path, const std::string& folder,
                   int64_t now, int64_t expires, std::string* error);

struct ins_public_key {
    std::string id;            // 16 hex digits
    std::vector<uint8_t> raw;  // 32 bytes
};

// Reads a release.pub file.
bool ins_read_public_key(const std::string& path, ins_public_key* key, std::string* error);

// The keys this installer trusts: SKYRELM_TRUSTED_KEYS (public-key files
// separated by ':') when set, else the build's two key slots. Files that
// cannot be read are logged and left out.
std::vector<ins_public_key> ins_trusted_keys();

// The build setting for releases without any signature file (old mirrors);
// SKYRELM_UNSIGNED=refuse in the environment turns it off for one run.
bool ins_accept_unsigned();

enum class ins_proof {
    genuine,   // signed by a trusted key for this file, folder and bytes, not expired
    unsigned_accepted,  // no signature file, and the build accepts that
    refused,   // see reason
};

struct ins_proof_result {
    ins_proof proof = ins_proof::refused;
    int64_t signed_time = 0;  // genuine only
    std::string reason;       // refused: a clause such as "has no signature"
};

// Checks `file_path` against the signature file `signature_path` (missing:
// unsigned). `name` and `folder` are what the signature must name; expiry
// is required when `needs_expiry` (server lists). `now`: seconds since 1970.
ins_proof_result ins_check_signature(const std::string& file_path, const std::string& signature_path,
                                     const std::string& name, const std::string& folder, bool needs_expiry,
                                     int64_t now, const std::vector<ins_public_key>& keys);

// The one sentence shown when a file is refused: names the file and where it
// came from ("the mirror 127.0.0.1:8080", "the disc in /media/cdrom/").
std::string ins_not_genuine_sentence(const std::string& file, const std::string& from, const std::string& reason);

// UTC "YYYY-MM-DDTHH:MM:SSZ"; parse answers false on anything else.
std::string ins_sign_time_text(int64_t seconds);
bool ins_sign_time_parse(const std::string& text, int64_t* seconds);

// ---------------------------------------------------------------- recorded release

// The release an install folder holds, kept in .skyrelm-release.txt inside it.
struct ins_recorded_release {
    std::string folder;       // version folder
    int64_t signed_time = 0;  // 0: unsigned
};
bool ins_read_recorded_release(const std::string& install_dir, ins_recorded_release* release);
bool ins_write_recorded_release(const std::string& install_dir, const ins_recorded_release& release);

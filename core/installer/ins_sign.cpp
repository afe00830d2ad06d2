// Release signatures.
//
//   - helpers: time, hex, base64, file bytes, digests
//   - keys: generation, reading, the trusted set
//   - signing
//   - checking
//   - recorded release
#include "installer/ins_sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "files/FILE_ops.h"
#include "services/hl_log.h"
#include "services/translate.h"

#ifndef SKYRELM_TRUSTED_KEY_1
// An empty slot adds no key in add_slot, so a build that defines neither slot trusts only keys
// named in SKYRELM_TRUSTED_KEYS.
#define SKYRELM_TRUSTED_KEY_1 ""
#endif
#ifndef SKYRELM_TRUSTED_KEY_2
#define SKYRELM_TRUSTED_KEY_2 ""
#endif
#ifndef SKYRELM_ACCEPT_UNSIGNED
// The build's unsigned policy; ins_accept_unsigned lets the environment turn it off but never on.
#define SKYRELM_ACCEPT_UNSIGNED 1
#endif

const char* const INS_LOOKUP_SIGN_FOLDER = "_lookup_10_";

namespace {

constexpr size_t MAX_SIGNATURE_FILE = 4096;
// First line of every signature file: ins_sign_file writes it and parse_signature_file refuses any
// file whose first line differs by even one byte.
constexpr const char* MAGIC = "skyrelm signature 1";

// Deleters so OpenSSL objects are freed on every early return below.
struct pkey_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// ---------------------------------------------------------------- helpers

std::string hex(const uint8_t* bytes, size_t count)
{
    // Two lowercase digits per byte, high nibble first: the byte 0xAB becomes "ab".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string base64(const std::vector<uint8_t>& bytes)
{
    // EVP_EncodeBlock writes a terminating NUL after the 4*ceil(n/3) characters, hence the +1; for
    // a 64-byte signature the buffer is 89 and the resize keeps the 88 characters returned.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(n);
    return text;
}

// Strict: only the alphabet, padded, and the decoded length must be `expect`.
bool unbase64(const std::string& text, size_t expect, std::vector<uint8_t>* bytes)
{
    // Only whole groups of four characters are accepted, so unpadded text is refused here.
    if (text.empty() || text.size() % 4) return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    std::vector<uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the zero bytes behind the padding, so each trailing '=' takes one
    // off: 88 characters ending in "==" decode to 66, minus 2 gives 64.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
    if (length != expect) return false;
    out.resize(length);
    *bytes = std::move(out);
    return true;
}

// Reads a whole small file; false when it is missing (errno kept), not a
// regular file or larger than `limit`.
bool read_small_file(const std::string& path, size_t limit, std::string* bytes)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the fstat check then refuses as not
    // regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        // Only a failed open leaves errno as the system set it, so a caller that sees ENOENT knows
        // the file is truly missing.
        errno = EINVAL;
        return false;
    }
    bytes->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes->append(buffer, static_cast<size_t>(n));
        // The file may grow after fstat; reading stops once past the limit and the size check
        // below then answers false.
        if (bytes->size() > limit) break;
    }
    ::close(fd);
    return bytes->size() <= limit;
}

// SHA-256 of a file's bytes, hex; empty when it cannot be read.
std::string file_sha256(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    // Reads 64 KiB at a time; a read error clears ok so the digest is never finalised over partial
    // data.
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || !EVP_DigestFinal_ex(ctx.get(), digest, &length)) return {};
    return hex(digest, length);
}

std::string key_id(const std::vector<uint8_t>& raw)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr);
    // The key id is the first 8 bytes of the SHA-256 of the raw key, i.e. 16 hex digits, which is
    // the length parse_signature_file demands of the "key" line.
    return hex(digest, 8);
}

bool raw_public_key(EVP_PKEY* key, ins_public_key* out)
{
    // Any key type other than Ed25519 is refused; its raw public key is always 32 bytes.
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return false;
    size_t length = 32;
    out->raw.assign(32, 0);
    if (!EVP_PKEY_get_raw_public_key(key, out->raw.data(), &length) || length != 32) return false;
    out->id = key_id(out->raw);
    return true;
}

bool write_private_file(const std::string& path, const std::string& text, mode_t mode, std::string* error)
{
    // O_EXCL refuses to replace an existing file and O_NOFOLLOW refuses a symbolic link in its
    // place; a failed open removes nothing, since the file there is not ours.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode is asked for at creation; fchmod makes it exact whatever the umask.
    const bool ok = ::fchmod(fd, mode) == 0 &&
                    ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // errno is saved before close, which could change it, so the message names the failure of
    // fchmod, write or fsync.
    const int saved = errno;
    ::close(fd);
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(saved);
        ::unlink(path.c_str());
    }
    return ok;
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The detached signature sits beside its file: "list.txt" is signed by "list.txt.sig".
std::string ins_signature_name(const std::string& file) { return file + ".sig"; }

// ---------------------------------------------------------------- time

std::string ins_sign_time_text(int64_t seconds)
{
    // Always UTC, in the form parse accepts: 0 becomes "1970-01-01T00:00:00Z".
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts = {};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool ins_sign_time_parse(const std::string& text, int64_t* seconds)
{
    struct tm parts = {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strptime would also accept fields without leading zeros; the exact length of 20 keeps to the
    // one form ins_sign_time_text writes, and timegm reads it as UTC.
    if (!end || *end || text.size() != 20) return false;
    *seconds = static_cast<int64_t>(timegm(&parts));
    return true;
}

// ---------------------------------------------------------------- keys

bool ins_keygen(const std::string& dir, std::string* error)
{
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        *error = "cannot make an Ed25519 key";
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
    // The private key is written in PEM without a passphrase; its protection is the 0600 mode and
    // the private folder.
    if (!priv || !pub || !PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_PUBKEY(pub.get(), key.get())) {
        *error = "cannot write the key in PEM form";
        return false;
    }
    // The folder is given a trailing '/' so the file names can be appended; an empty dir means the
    // current folder.
    const std::string folder = dir.empty() ? "./" : (dir.back() == '/' ? dir : dir + "/");
    // A new key usually gets a new folder; only its owner may look inside.
    if (!FILE_make_private_folders(folder)) {
        *error = "cannot create the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Because write_private_file uses O_EXCL, an existing release.key is never overwritten and
    // keygen fails instead.
    if (!write_private_file(folder + "release.key", bio_text(priv.get()), 0600, error)) return false;
    if (!write_private_file(folder + "release.pub", bio_text(pub.get()), 0644, error)) {
        ::unlink((folder + "release.key").c_str());
        return false;
    }
    return true;
}

bool ins_read_public_key(const std::string& path, ins_public_key* key, std::string* error)
{
    std::string text;
    if (!read_small_file(path, 16384, &text)) {
        *error = "cannot read the public key " + path + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    pkey_ptr pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!raw_public_key(pkey.get(), key)) {
        *error = path + " holds no Ed25519 public key";
        return false;
    }
    return true;
}

namespace {

// A build slot holds the base64 of the key's SubjectPublicKeyInfo (the body
// of release.pub), or nothing.
void add_slot(const char* slot, int number, std::vector<ins_public_key>* keys)
{
    if (!*slot) return;
    std::string text = slot;
    // Base64 decodes to at most three quarters of its length, so a buffer as long as the text is
    // always large enough.
    std::vector<uint8_t> der(text.size());
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    const unsigned char* p = der.data();
    pkey_ptr pkey(n > 0 ? d2i_PUBKEY(nullptr, &p, n) : nullptr);
    ins_public_key key;
    if (raw_public_key(pkey.get(), &key)) keys->push_back(key);
    else log_line(LOG_ERROR, "INS", "Trusted key slot %d of this build holds no Ed25519 public key.", number);
}

}  // namespace

std::vector<ins_public_key> ins_trusted_keys()
{
    std::vector<ins_public_key> keys;
    // When this variable is set and not empty, its colon-separated PEM paths replace the build
    // slots entirely, even if none of them can be read.
    const char* env = std::getenv("SKYRELM_TRUSTED_KEYS");
    if (env && *env) {
        std::string list = env;
        size_t start = 0;
        while (start <= list.size()) {
            const size_t colon = list.find(':', start);
            const std::string path = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // The last segment sets start past the end to stop the loop; "a.pub::b.pub:" yields
            // two paths, the empty segments being skipped.
            start = colon == std::string::npos ? list.size() + 1 : colon + 1;
            if (path.empty()) continue;
            ins_public_key key;
            std::string error;
            if (ins_read_public_key(path, &key, &error)) keys.push_back(key);
            else log_line(LOG_ERROR, "INS", "SKYRELM_TRUSTED_KEYS: %s", error.c_str());
        }
        return keys;
    }
    add_slot(SKYRELM_TRUSTED_KEY_1, 1, &keys);
    add_slot(SKYRELM_TRUSTED_KEY_2, 2, &keys);
    return keys;
}

bool ins_accept_unsigned()
{
    // The environment may only tighten the build setting, never loosen it.
    const char* env = std::getenv("SKYRELM_UNSIGNED");
    // Only the exact value "refuse" has an effect; any other value leaves the build setting.
    if (env && std::strcmp(env, "refuse") == 0) return false;
    return SKYRELM_ACCEPT_UNSIGNED != 0;
}

// ---------------------------------------------------------------- signing

bool ins_sign_file(const std::string& key_path, const std::string& file_path, const std::string& folder,
                   int64_t now, int64_t expires, std::string* error)
{
    std::string pem;
    if (!read_small_file(key_path, 16384, &pem)) {
        *error = "cannot read the signing key " + key_path + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    pkey_ptr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ins_public_key pub;
    if (!raw_public_key(key.get(), &pub)) {
        *error = key_path + " holds no Ed25519 private key";
        return false;
    }
    const std::string digest = file_sha256(file_path);
    if (digest.empty()) {
        *error = "cannot read " + file_path + " to sign it";
        return false;
    }
    const size_t slash = file_path.rfind('/');
    std::string statement = std::string(MAGIC) + "\n";
    // Only the file's own name is signed, without its folder path, so the signature stays valid
    // wherever the file is placed.
    statement += "file " + file_path.substr(slash == std::string::npos ? 0 : slash + 1) + "\n";
    statement += "folder " + folder + "\n";
    statement += "signed " + ins_sign_time_text(now) + "\n";
    // An expiry of 0 writes no "expires" line, which the parser treats as optional.
    if (expires) statement += "expires " + ins_sign_time_text(expires) + "\n";
    statement += "sha256 " + digest + "\n";
    statement += "key " + pub.id + "\n";

    md_ctx_ptr ctx(EVP_MD_CTX_new());
    std::vector<uint8_t> signature(64);
    size_t length = signature.size();
    if (!ctx || !EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) ||
        !EVP_DigestSign(ctx.get(), signature.data(), &length,
                        reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) ||
        length != 64) {
        *error = "cannot sign " + file_path;
        return false;
    }
    // The signature covers the statement text byte for byte; its own line is appended last and is
    // not covered.
    const std::string text = statement + "signature " + base64(signature) + "\n";
    const std::string target = ins_signature_name(file_path);
    const std::string temp = target + ".new";
    ::unlink(temp.c_str());
    if (!write_private_file(temp, text, 0644, error)) return false;
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        *error = "cannot write " + target + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- checking

namespace {

struct statement_fields {
    std::string file, folder, sha256, key;
    int64_t signed_time = 0, expires = 0;
    // Equals the offset where the "signature" line starts, i.e. the length of the statement that
    // ins_sign_file signed.
    size_t signed_length = 0;  // bytes covered by the signature
    std::vector<uint8_t> signature;
};

// Lines in the fixed order, each once; anything else makes the file damaged.
bool parse_signature_file(const std::string& text, statement_fields* out)
{
    std::vector<std::pair<std::string, std::string>> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Every line, the last included, must end in '\n'.
        if (end == std::string::npos) return false;  // a cut file ends mid-line
        const std::string line = text.substr(start, end - start);
        if (lines.empty()) {
            if (line != MAGIC) return false;
            lines.emplace_back(line, "");
        } else {
            const size_t space = line.find(' ');
            if (space == std::string::npos) return false;
            // The signature covers every byte before its own line, so that line's start offset is
            // the length to verify.
            if (line.substr(0, space) == "signature") out->signed_length = start;
            lines.emplace_back(line.substr(0, space), line.substr(space + 1));
        }
        start = end + 1;
    }
    static const char* const order[] = {"file", "folder", "signed", "expires", "sha256", "key", "signature"};
    // Walks the fixed order once; only "expires" may be absent, and a repeated or unknown line
    // leaves at short of lines.size(), which refuses the file.
    size_t at = 1;
    for (const char* name : order) {
        if (at < lines.size() && lines[at].first == name) {
            const std::string& value = lines[at].second;
            const std::string field = name;
            if (field == "file") out->file = value;
            else if (field == "folder") out->folder = value;
            else if (field == "signed" && !ins_sign_time_parse(value, &out->signed_time)) return false;
            else if (field == "expires" && !ins_sign_time_parse(value, &out->expires)) return false;
            else if (field == "sha256") out->sha256 = value;
            else if (field == "key") out->key = value;
            else if (field == "signature" && !unbase64(value, 64, &out->signature)) return false;
            ++at;
        } else if (std::strcmp(name, "expires") != 0) {
            return false;
        }
    }
    return at == lines.size() && out->sha256.size() == 64 && out->key.size() == 16;
}

ins_proof_result refused(const std::string& reason)
{
    ins_proof_result result;
    result.reason = reason;
    return result;
}

}  // namespace

// Checks run in this order: readable, parsable, a trusted key id, a valid Ed25519 signature, the
// expected name and folder, expiry, then the file's digest; no field is trusted before the
// signature over it has verified.
ins_proof_result ins_check_signature(const std::string& file_path, const std::string& signature_path,
                                     const std::string& name, const std::string& folder, bool needs_expiry,
                                     int64_t now, const std::vector<ins_public_key>& keys)
{
    std::string text;
    if (!read_small_file(signature_path, MAX_SIGNATURE_FILE, &text)) {
        // Only a missing signature file may count as unsigned; a non-regular, oversized or
        // unreadable one is refused.
        if (errno != ENOENT) return refused(translate("has a signature file that cannot be read"));
        if (!ins_accept_unsigned()) return refused(translate("has no signature"));
        ins_proof_result result;
        result.proof = ins_proof::unsigned_accepted;
        return result;
    }
    statement_fields fields;
    if (!parse_signature_file(text, &fields)) return refused(translate("has a damaged signature file"));
    const ins_public_key* key = nullptr;
    for (const ins_public_key& candidate : keys)
        if (candidate.id == fields.key) key = &candidate;
    if (!key) return refused(translate("is signed by a key this installer does not trust"));
    pkey_ptr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->raw.data(), key->raw.size()));
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || !EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) ||
        EVP_DigestVerify(ctx.get(), fields.signature.data(), fields.signature.size(),
                         reinterpret_cast<const unsigned char*>(text.data()), fields.signed_length) != 1)
        return refused(translate("has a signature that is not valid"));
    if (fields.file != name || fields.folder != folder)
        return refused(fill_template(translate("has a signature made for %1:folder%/%2:file%"), {fields.folder, fields.file}));
    if (needs_expiry && !fields.expires) return refused(translate("has a signature without an expiry date"));
    // A signature is expired from its expiry second onward: with expires 100, now 100 already
    // refuses.
    if (fields.expires && now >= fields.expires)
        return refused(fill_template(translate("has a signature that expired on %1:date%"),
                                     {ins_sign_time_text(fields.expires)}));
    const std::string digest = file_sha256(file_path);
    // The file is hashed only after the statement passed, and its whole content must match; a
    // failed read yields an empty digest, which never matches 64 digits.
    if (digest != fields.sha256) return refused(translate("does not match its signature"));
    ins_proof_result result;
    result.proof = ins_proof::genuine;
    result.signed_time = fields.signed_time;
    return result;
}

std::string ins_not_genuine_sentence(const std::string& file, const std::string& from, const std::string& reason)
{
    // No full stop: callers put it inside sentences of their own.
    return fill_template(translate("The release could not be proved genuine: %1:file% from %2:from% %3:reason%; "
                                   "nothing was installed"),
                         {file, from, reason});
}

// ---------------------------------------------------------------- recorded release

namespace {
// Appended directly to install_dir, so callers pass a folder that ends in '/'.
const char* const RECORD_NAME = ".skyrelm-release.txt";
}

bool ins_read_recorded_release(const std::string& install_dir, ins_recorded_release* release)
{
    std::string text;
    if (!read_small_file(install_dir + RECORD_NAME, 4096, &text)) return false;
    *release = {};
    size_t start = 0;
    bool magic = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // A last line without '\n' is still read; lines that match nothing, such as "unsigned",
        // are skipped.
        start = end + 1;
        if (line == "skyrelm release 1") magic = true;
        else if (line.rfind("folder ", 0) == 0) release->folder = line.substr(7);
        else if (line.rfind("signed ", 0) == 0 && !ins_sign_time_parse(line.substr(7), &release->signed_time))
            return false;
    }
    // Without the "skyrelm release 1" line the file is not taken as a record, whatever else it
    // holds.
    return magic;
}

bool ins_write_recorded_release(const std::string& install_dir, const ins_recorded_release& release)
{
    std::string text = "skyrelm release 1\nfolder " + release.folder + "\n";
    // A signed_time of 0 is written as "unsigned", which reads back as 0, so the record
    // round-trips.
    text += release.signed_time ? "signed " + ins_sign_time_text(release.signed_time) + "\n" : "unsigned\n";
    const std::string target = install_dir + RECORD_NAME;
    const status_t code = FILE_write_all(target, text);
    if (code) {
        log_line(LOG_WARN, "INS", "Cannot record the installed release in %s: %s", target.c_str(),
                 FILE_error_text(code, target).c_str());
        return false;
    }
    return true;
}

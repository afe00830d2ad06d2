// MD5 through OpenSSL's EVP interface (the low-level MD5_* calls are
// deprecated in OpenSSL 3).
#include "installer/ins_md5.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <unistd.h>

#include <openssl/evp.h>

#include "files/FILE_ops.h"
#include "installer/ins_records.h"

namespace {

std::string to_hex(const unsigned char* digest, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return text;
}

// The method, looked up once: passing EVP_md5() makes every init look the
// implementation up again, which costs more than hashing a small file.
const EVP_MD* md5_method()
{
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return method;
}

}  // namespace

std::string ins_md5_hex(const void* data, size_t size)
{
    // One context per thread, kept: the scan hashes many small files.
    thread_local ins_md5 md5;
    md5.update(data, size);
    return md5.final_hex();
}

ins_md5::ins_md5() : ctx_(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md5_method(), nullptr);
}

ins_md5::~ins_md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void ins_md5::update(const void* data, size_t size)
{
    if (size) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string ins_md5::final_hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_DigestInit_ex(ctx, md5_method(), nullptr);
    return to_hex(digest, length);
}

status_t ins_md5_file(const std::string& path, std::string* hex, const std::atomic<bool>* cancel)
{
    hex->clear();
    status_t refused = 0;
    const int fd = FILE_open_regular(path, &refused);
    if (fd < 0) return refused;
    ins_md5 md5;
    std::vector<unsigned char> block(1 << 20);
    int error = 0;
    for (;;) {
        if (cancel && cancel->load()) {
            ::close(fd);
            return INS_CANCELLED;
        }
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        md5.update(block.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    if (error) return errno_status(error);
    *hex = md5.final_hex();
    return 0;
}

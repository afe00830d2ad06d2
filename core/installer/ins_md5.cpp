// MD5 through OpenSSL's EVP interface (the low-level MD5_* calls are
// deprecated in OpenSSL 3).
#include "installer/ins_md5.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>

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

}  // namespace

std::string ins_md5_hex(const void* data, size_t size)
{
    ins_md5 md5;
    md5.update(data, size);
    return md5.final_hex();
}

ins_md5::ins_md5() : ctx_(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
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
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    return to_hex(digest, length);
}

status_t ins_md5_file(const std::string& path, std::string* hex)
{
    hex->clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return errno_status(errno);
    ins_md5 md5;
    std::vector<unsigned char> block(1 << 20);
    size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) md5.update(block.data(), got);
    const bool failed = std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed) return errno_status(error ? error : EIO);
    *hex = md5.final_hex();
    return 0;
}

// MD5 through OpenSSL's EVP interface (the low-level MD5_* calls are
// deprecated in OpenSSL 3).
#include "installer/ins_md5.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <pthread.h>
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

namespace {

// One context per thread, kept: the scan hashes many small files. It hangs
// on a thread key, not a thread_local object: glibc registers the
// destructor of such an object with an allocation, and when that fails it
// ends the process.
ins_md5* thread_md5()
{
    static pthread_key_t key;
    static bool have_key = false;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        have_key = pthread_key_create(&key, [](void* p) { delete static_cast<ins_md5*>(p); }) == 0;
    });
    if (!have_key) return nullptr;
    auto* md5 = static_cast<ins_md5*>(pthread_getspecific(key));
    if (!md5) {
        md5 = new ins_md5;
        if (pthread_setspecific(key, md5) != 0) {
            delete md5;
            return nullptr;
        }
    }
    return md5;
}

}  // namespace

std::string ins_md5_hex(const void* data, size_t size)
{
    if (ins_md5* md5 = thread_md5()) {
        md5->update(data, size);
        return md5->final_hex();
    }
    ins_md5 md5;
    md5.update(data, size);
    return md5.final_hex();
}

// OpenSSL allocates while it sets a digest up; when that fails the context
// cannot hash, and using it anyway crashes. Such a failure is reported as any
// failed allocation is: std::bad_alloc.
ins_md5::ins_md5() : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_) throw std::bad_alloc();
    if (!EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md5_method(), nullptr)) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::bad_alloc();
    }
    ready_ = true;
}

ins_md5::~ins_md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void ins_md5::start()
{
    if (ready_) return;
    if (!EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md5_method(), nullptr)) throw std::bad_alloc();
    ready_ = true;
}

void ins_md5::update(const void* data, size_t size)
{
    start();
    if (size && !EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size)) throw std::bad_alloc();
}

std::string ins_md5::final_hex()
{
    start();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    const bool done = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    // Set up again for the next digest; a failure here is met by start().
    ready_ = EVP_DigestInit_ex(ctx, md5_method(), nullptr) == 1;
    if (!done) throw std::bad_alloc();
    return to_hex(digest, length);
}

status_t ins_md5_file(const std::string& path, std::string* hex, const std::atomic<bool>* cancel)
{
    hex->clear();
    status_t refused = 0;
    const int fd = FILE_open_regular(path, &refused);
    if (fd < 0) return refused;
    constexpr size_t block_size = 1 << 20;
    int error = 0;
    try {
        ins_md5 md5;
        std::unique_ptr<unsigned char[]> block(new unsigned char[block_size]);
        for (;;) {
            if (cancel && cancel->load()) {
                ::close(fd);
                return INS_CANCELLED;
            }
            const ssize_t got = ::read(fd, block.get(), block_size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error = errno;
            if (got <= 0) break;
            md5.update(block.get(), static_cast<size_t>(got));
        }
        if (!error) *hex = md5.final_hex();
    } catch (const std::bad_alloc&) {
        ::close(fd);
        hex->clear();
        return make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
    }
    ::close(fd);
    if (error) return errno_status(error);
    return 0;
}

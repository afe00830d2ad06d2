// Deterministic zip archives for payloads and the zipped manifest, written
// with minizip and read back with its reader for the members' sizes; and the
// one read of each source file that both zip and plain payloads go through.
#include "release_builder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>

// ---------------------------------------------------------------- source files

source_file::~source_file()
{
    if (fd_ >= 0) close(fd_);
}

bool source_file::open(const std::string& path, std::string* error)
{
    path_ = path;
    // O_NONBLOCK: a pipe put in the file's place must not hang the build.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (fstat(fd_, &opened_) != 0 || !S_ISREG(opened_.st_mode)) {
        *error = "\"" + path + "\" is no longer a plain file";
        return false;
    }
    if (release_before_read) release_before_read(path);
    return true;
}

long source_file::read(char* buffer, size_t size, std::string* error)
{
    ssize_t got;
    do got = ::read(fd_, buffer, size);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        *error = "cannot read " + path_ + ": " + std::strerror(errno);
        return -1;
    }
    md5_.update(buffer, static_cast<size_t>(got));
    bytes_ += static_cast<uint64_t>(got);
    return static_cast<long>(got);
}

bool source_file::finish(source_digest* digest, std::string* error)
{
    // Any write moves the size or the change time; a rename in its place
    // leaves this open file as it was, and that is what was read.
    struct stat now;
    const bool same = fstat(fd_, &now) == 0 && now.st_size == opened_.st_size &&
                      bytes_ == static_cast<uint64_t>(opened_.st_size) &&
                      now.st_mtim.tv_sec == opened_.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec &&
                      now.st_ctim.tv_sec == opened_.st_ctim.tv_sec && now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
    if (!same) {
        *error = "\"" + path_ + "\" changed while it was read; build again when nothing writes to the product folder";
        return false;
    }
    digest->bytes = bytes_;
    digest->md5 = md5_.final_hex();
    return true;
}

// ---------------------------------------------------------------- zip archives

namespace {

bool member_sizes(const std::string& zip_path, size_t count, std::vector<uint64_t>* sizes,
                  std::string* error)
{
    sizes->clear();
    unzFile archive = unzOpen64(zip_path.c_str());
    if (!archive) {
        *error = "cannot reopen " + zip_path;
        return false;
    }
    int result = unzGoToFirstFile(archive);
    while (result == UNZ_OK) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        sizes->push_back(info.compressed_size);
        result = unzGoToNextFile(archive);
    }
    unzClose(archive);
    if (sizes->size() != count) {
        *error = "cannot list the members of " + zip_path;
        return false;
    }
    return true;
}

}  // namespace

int write_zip(const std::string& zip_path, const std::vector<zip_member>& members, int level,
              std::vector<uint64_t>* compressed_sizes, std::vector<source_digest>* digests, std::string* error)
{
    if (digests) digests->clear();
    zipFile archive = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
    if (!archive) {
        *error = "cannot create " + zip_path + ": " + std::strerror(errno);
        return 1;
    }
    std::vector<char> block(1 << 20);
    bool ok = true;
    for (const zip_member& member : members) {
        source_file source;
        if (!source.open(member.source_path, error)) {
            ok = false;
            break;
        }
        zip_fileinfo info;
        std::memset(&info, 0, sizeof info);
        // Fixed stamp (1 January 1980, the earliest DOS date) and no extra
        // fields: the archive's bytes depend only on names and contents.
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        const int zip64 = source.size() >= 0xFFFFFFFFull ? 1 : 0;
        const int method = level == 0 ? 0 : Z_DEFLATED;
        if (zipOpenNewFileInZip64(archive, member.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                  nullptr, method, level, zip64) != ZIP_OK) {
            *error = "cannot add " + member.name + " to " + zip_path;
            ok = false;
            break;
        }
        long got = 0;
        while (ok && (got = source.read(block.data(), block.size(), error)) > 0) {
            if (zipWriteInFileInZip(archive, block.data(), static_cast<unsigned>(got)) != ZIP_OK) {
                *error = "cannot write " + zip_path;
                ok = false;
            }
        }
        if (got < 0) ok = false;
        source_digest digest;
        if (ok && !source.finish(&digest, error)) ok = false;
        if (ok && digests) digests->push_back(digest);
        if (zipCloseFileInZip(archive) != ZIP_OK && ok) {
            *error = "cannot finish " + member.name + " in " + zip_path;
            ok = false;
        }
        if (!ok) break;
    }
    if (zipClose(archive, nullptr) != ZIP_OK && ok) {
        *error = "cannot close " + zip_path;
        ok = false;
    }
    if (ok) chmod(zip_path.c_str(), 0644);
    if (ok && compressed_sizes) ok = member_sizes(zip_path, members.size(), compressed_sizes, error);
    if (!ok) std::remove(zip_path.c_str());
    return ok ? 0 : 1;
}

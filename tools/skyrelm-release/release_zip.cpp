// Deterministic zip archives for payloads and the zipped manifest, written
// with minizip and read back with its reader for the members' sizes.
#include "release_builder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>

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
              std::vector<uint64_t>* compressed_sizes, std::string* error)
{
    zipFile archive = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
    if (!archive) {
        *error = "cannot create " + zip_path + ": " + std::strerror(errno);
        return 1;
    }
    std::vector<char> block(1 << 20);
    bool ok = true;
    for (const zip_member& member : members) {
        FILE* source = std::fopen(member.source_path.c_str(), "rb");
        if (!source) {
            *error = "cannot read " + member.source_path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (release_before_read) release_before_read(member.source_path);
        struct stat st;
        fstat(fileno(source), &st);
        zip_fileinfo info;
        std::memset(&info, 0, sizeof info);
        // Fixed stamp (1 January 1980, the earliest DOS date) and no extra
        // fields: the archive's bytes depend only on names and contents.
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        const int zip64 = static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFull ? 1 : 0;
        const int method = level == 0 ? 0 : Z_DEFLATED;
        if (zipOpenNewFileInZip64(archive, member.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                  nullptr, method, level, zip64) != ZIP_OK) {
            *error = "cannot add " + member.name + " to " + zip_path;
            std::fclose(source);
            ok = false;
            break;
        }
        size_t got;
        while (ok && (got = std::fread(block.data(), 1, block.size(), source)) > 0) {
            if (zipWriteInFileInZip(archive, block.data(), static_cast<unsigned>(got)) != ZIP_OK) {
                *error = "cannot write " + zip_path;
                ok = false;
            }
        }
        if (ok && std::ferror(source)) {
            *error = "cannot read " + member.source_path + ": " + std::strerror(errno);
            ok = false;
        }
        std::fclose(source);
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

// Runs a fuzz target without libFuzzer: every file named on the command line,
// and every file directly inside a folder named there, goes once to
// LLVMFuzzerTestOneInput. The targets trap on a finding, so the exit status
// says whether the committed corpus still passes; the file being fed is
// printed first so a crash names it. The targets' scratch files go to a
// private temporary folder that is removed at the end.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void add_inputs(const std::string& path, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> found;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string full = path + "/" + e->d_name;
            if (e->d_name[0] != '.' && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(full);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return std::remove(path); }

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
            return 2;
        }
        add_inputs(argv[i], files);
    }
    // An empty corpus would pass without testing anything.
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input files (usage: %s FILE|FOLDER...)\n", argv[0]);
        return 2;
    }

    const char* base = std::getenv("TMPDIR");
    std::string scratch = std::string(base && *base ? base : "/tmp") + "/skyrelm-replay-XXXXXX";
    if (!mkdtemp(scratch.data())) {
        std::perror("replay: mkdtemp");
        return 2;
    }
    setenv("TMPDIR", scratch.c_str(), 1);

    for (const std::string& file : files) {
        std::fprintf(stderr, "replay: %s\n", file.c_str());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    std::printf("replay: %zu inputs passed\n", files.size());
    return 0;
}

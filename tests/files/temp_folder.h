#pragma once
// A fresh folder under the system temp folder for one test, removed with
// everything in it (without following links) when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct temp_folder {
    std::string path;  // ends with '/'

    temp_folder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/skyrelm_files_XXXXXX";
        if (char* made = mkdtemp(pattern.data())) path = std::string(made) + "/";
    }
    ~temp_folder()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    // Writes bytes to path + name (binary), creating nothing else.
    void put(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path + name, std::ios::binary) << bytes;
    }
    std::string get(const std::string& name) const
    {
        std::ifstream in(path + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

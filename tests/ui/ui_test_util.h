#pragma once
// Helpers for the host-layer tests: temporary folders, whole-file reads and
// running a program with its own argv and environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ui_test {

inline std::string make_temp_dir()
{
    char templ[] = "/tmp/skyrelm_ui_XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir ? std::string(dir) + "/" : std::string();
}

inline void remove_tree(const std::string& dir)
{
    if (dir.rfind("/tmp/skyrelm_ui_", 0) != 0) return;
    pid_t pid;
    const char* args[] = {"rm", "-rf", dir.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(args), environ) == 0) {
        int status;
        waitpid(pid, &status, 0);
    }
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

struct run_result {
    int exit_code = -1;  // -1 when the program did not exit normally
    std::string out, err;
};

// Runs program with args (argv[1..]) and the current environment plus the
// given "NAME=value" entries; stdout and stderr are caught in files of dir.
inline run_result run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env_extra, const std::string& dir)
{
    std::vector<std::string> env_strings(env_extra);
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : env_extra)
            replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env_strings.push_back(entry);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = dir + "run_stdout.txt", err_path = dir + "run_stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    run_result r;
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

inline std::string installer_path() { return std::string(SKYRELM_BINARY_DIR) + "/skyrelm-installer"; }

}  // namespace ui_test

// libFuzzer target: the server list loader with and without command-line
// overrides. A loaded list always has servers with a host and a '/' path.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "installer/ins_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* file = fuzz_input_file("list", data, size);
    if (!file) return 0;
    const std::string path = file;

    ins_server_overrides clone;
    // After a successful load with these overrides, final_folder must equal install_name.
    clone.server_clone = 2;
    clone.install_name = "10.00r1";
    // The null choice runs the loader with default-constructed overrides.
    const ins_server_overrides* const choices[] = {nullptr, &clone};
    for (const ins_server_overrides* overrides : choices) {
        ins_server_list list;
        std::string message;
        const int result = load_server_list(path, list, overrides ? *overrides : ins_server_overrides{}, &message);
        if (result != LOAD_OK) {
            if (!list.servers.empty()) __builtin_trap();
            // A failed load leaves the list empty and, unless the header was bad, explains why in
            // message.
            if (result != LOAD_BAD_HEADER && message.empty()) __builtin_trap();
            continue;
        }
        if (list.servers.empty() || list.list_version != 1000) __builtin_trap();
        for (const ins_server& server : list.servers) {
            // Each server needs a host and a path that starts and ends with '/', such as "/" or
            // "/v1/".
            if (server.host.empty() || server.path.empty() || server.path.front() != '/' || server.path.back() != '/')
                __builtin_trap();
            if (server_base_url(server).rfind("http://", 0) != 0) __builtin_trap();
        }
        if (overrides && list.final_folder != "10.00r1") __builtin_trap();
    }
    return 0;
}

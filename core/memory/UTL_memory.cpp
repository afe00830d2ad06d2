// Memory reserve, allocation-failure handler and the out-of-memory report.
#include "memory/UTL_memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "config/settings.h"
#include "services/alert.h"
#include "services/translate.h"

namespace {

std::atomic<void*> g_reserve{nullptr};
std::atomic<int32_t> g_low{0};

// The failure text users and logs see for an allocation that cannot be met.
struct out_of_memory_error : std::bad_alloc {
    const char* what() const noexcept override { return "bad allocation"; }
};

void new_handler()
{
    if (UTL_memory_release_reserve()) return;  // operator new retries
    throw out_of_memory_error();
}

}  // namespace

void UTL_memory_init()
{
    // The block is only reserved address space until touched; giving it back
    // is what lets a failing request under an address-space limit succeed.
    if (!g_reserve.load()) {
        void* block = std::malloc(UTL_MEMORY_RESERVE_BYTES);
        void* expected = nullptr;
        if (block && !g_reserve.compare_exchange_strong(expected, block)) std::free(block);
    }
    g_low.store(0);
    std::set_new_handler(new_handler);
}

void* UTL_memory_alloc(size_t bytes)
{
    // malloc refuses sizes above PTRDIFF_MAX; answer that here so that an
    // instrumented allocator does not treat it as a fatal error.
    void* p = bytes > static_cast<size_t>(PTRDIFF_MAX) ? nullptr : std::malloc(bytes);
    if (!p) g_low.store(1);
    return p;
}

bool UTL_memory_is_low() { return g_low.load() != 0; }

bool UTL_memory_release_reserve()
{
    void* block = g_reserve.exchange(nullptr);
    if (!block) return false;
    std::free(block);
    g_low.store(1);
    return true;
}

bool UTL_memory_has_reserve() { return g_reserve.load() != nullptr; }

std::string UTL_memory_help_url() { return settings_lookup_url() + "/_lookup_10_/no_mem.html"; }

void UTL_memory_out_of_memory()
{
    UTL_memory_release_reserve();
    BTN_alert(translate("Skyrelm is totally out of memory."),
              translate("Next time, turn down your rendering settings or remove add-ons to avoid "
                        "this problem."),
              translate("If you cannot restart Skyrelm you may have to delete your preferences, in "
                        "the Output folder."),
              UTL_memory_help_url(), ALERT_FATAL, "UTL_memory", __LINE__);
}

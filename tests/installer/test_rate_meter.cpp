// The rate meter behind each mirror's progress row, on times the test gives
// it: bytes over the wall time they took, as they arrived.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "installer/ins_stages.h"

namespace {

constexpr int64_t SECOND = 1000 * 1000;

int64_t at(double seconds) { return static_cast<int64_t>(std::llround(seconds * SECOND)); }

struct event {
    double at;
    uint64_t bytes;  // 0: a transfer begins
};

struct reading {
    double at;
    double kb_per_second;
};

// `bytes` every `step` seconds from `from` up to and including `to`.
std::vector<event> steady(double from, double to, double step, uint64_t bytes)
{
    std::vector<event> events;
    for (int i = 0; from + i * step <= to + 1e-9; ++i) events.push_back({from + i * step, bytes});
    return events;
}

std::vector<event> operator+(std::vector<event> a, const std::vector<event>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(rate_meter, reads_bytes_over_the_wall_time_they_took)
{
    struct {
        const char* name;
        std::vector<event> events;
        std::vector<reading> readings;
    } cases[] = {
        {"nothing yet", {}, {{0, 0}, {5, 0}}},
        // 1000 bytes every 10 ms: 100 KB/s however the window falls.
        {"steady 100 KB/s", steady(0, 6, 0.01, 1000), {{4, 100}, {5.5, 100}, {6, 100}}},
        // A file that came in one burst: over at least a second, not over
        // the tenth of a second it took.
        {"one burst at the start", {{0, 0}, {0.1, 1000000}}, {{0.2, 1000}, {1, 1000}, {2, 500}}},
        // The time to the first byte was spent; it counts.
        {"a late first byte", {{0, 0}, {1.9, 500000}}, {{2, 250}}},
        // Time between two files counts as it passed.
        {"a pause between files", {{0, 300000}, {2, 300000}}, {{2.5, 240}}},
        // The window is three seconds: an old burst falls out of it.
        {"bytes older than the window", {{0, 1000000}}, {{3.5, 0}}},
        // The stream stopped at 10 s; at 11.5 s the window holds 8.75..11.5 s,
        // of which 1.25 s brought 100 KB/s.
        {"a stream that stopped", steady(0, 10, 0.01, 1000), {{11.5, 126.0 / 2.75}}},
        {"a stream that starts again", steady(0, 1, 0.01, 1000) + steady(20, 24, 0.01, 2000), {{24, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events and readings in time order, as a transfer and the progress
        // rows meet them; readings come in ascending times.
        ins_rate_meter meter;
        size_t next = 0;
        for (const reading& r : c.readings) {
            for (; next < c.events.size() && c.events[next].at <= r.at; ++next) {
                const event& e = c.events[next];
                if (e.bytes == 0) meter.begin(at(e.at));
                else meter.add(at(e.at), e.bytes);
            }
            const float read = meter.kb_per_second(at(r.at));
            if (r.kb_per_second == 0) EXPECT_EQ(read, 0.0f) << "at " << r.at << " s";
            else EXPECT_NEAR(read, r.kb_per_second, 0.01 * r.kb_per_second) << "at " << r.at << " s";
        }
    }
}

// The rows may read with a time taken a moment before a transfer on another
// thread began: nothing has come yet.
TEST(rate_meter, a_reading_from_before_the_first_transfer_is_zero)
{
    ins_rate_meter meter;
    meter.begin(at(5));
    meter.add(at(5), 1000);
    EXPECT_EQ(meter.kb_per_second(at(4)), 0.0f);
    EXPECT_NEAR(meter.kb_per_second(at(6)), 1.0, 0.01);
}

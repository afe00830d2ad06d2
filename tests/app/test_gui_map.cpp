// The world map scenery picker in the real program under a real X server:
// the gallery's map page, cells clicked and a rubber band dragged where the
// widget trace says the map is, SELECT NONE and SELECT ALL, each change read
// back from the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "gui_driver.h"
#include "rig/nginx_rig.h"

namespace {

std::set<std::string> cells_of(const std::string& state)
{
    std::set<std::string> out;
    std::stringstream in(state);
    std::string name;
    while (std::getline(in, name, ','))
        if (!name.empty()) out.insert(name);
    return out;
}

// The middle of a cell, by its south-west corner, in window pixels.
struct point {
    int x, y;
};
point cell_middle(const gui::widget& map, int latitude, int longitude)
{
    const int lon = (longitude + 180) / 10, lat = (latitude + 90) / 10;
    return {map.left + 14 * lon + 7, map.top + map.height - 14 * lat - 7};
}

}  // namespace

TEST(GuiWorldMap, ClicksDragsAndButtonsChangeTheSelection)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui-map");
    gui::session s(tmp.path());
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({"--gallery", "--gallery_page=2"}));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.page == "World map" && t.find("map", ""); }, 30))
        << s.log();
    const gui::trace first = s.current();
    const gui::widget map = *first.find("map", "");
    // The page place in an 800 x 600 window: 248 from the left, 600 - 402 from the top.
    EXPECT_EQ(map.left, 248);
    EXPECT_EQ(map.top, 198);
    EXPECT_EQ(map.width, 504);
    EXPECT_EQ(map.height, 252);
    const std::set<std::string> sample = cells_of(map.state);
    ASSERT_TRUE(sample.count("+40-100")) << map.state;
    ASSERT_FALSE(sample.count("+50-120")) << map.state;

    // Waits until the map's selection satisfies want; the last state seen.
    std::string seen;
    auto selection_becomes = [&](const std::function<bool(const std::set<std::string>&)>& want) {
        return s.wait_for(
            [&](const gui::trace& t) {
                const gui::widget* m = t.find("map", "");
                if (m) seen = m->state;
                return m && want(cells_of(m->state));
            },
            10);
    };

    // A click selects an available cell, a second click deselects it.
    point p = cell_middle(map, 50, -120);
    ASSERT_TRUE(s.click_at(p.x, p.y));
    ASSERT_TRUE(selection_becomes([&](const std::set<std::string>& c) { return c.count("+50-120") == 1; })) << seen;
    EXPECT_EQ(cells_of(seen).size(), sample.size() + 1) << seen;
    ASSERT_TRUE(s.click_at(p.x, p.y + 3));
    ASSERT_TRUE(selection_becomes([&](const std::set<std::string>& c) { return c == sample; })) << seen;

    // A rubber band from an unselected cell selects the four cells it spans
    // (all with scenery in the sample).
    const point from = cell_middle(map, 20, -130), to = cell_middle(map, 30, -120);
    ASSERT_TRUE(s.drag(from.x, from.y, to.x, to.y));
    ASSERT_TRUE(selection_becomes([&](const std::set<std::string>& c) {
        return c.count("+20-130") && c.count("+20-120") && c.count("+30-130") && c.count("+30-120");
    })) << seen;
    EXPECT_EQ(cells_of(seen).size(), sample.size() + 4) << seen;

    // A band that starts on a selected cell deselects.
    const point on = cell_middle(map, 30, -120), off = cell_middle(map, 20, -130);
    ASSERT_TRUE(s.drag(on.x, on.y, off.x, off.y));
    ASSERT_TRUE(selection_becomes([&](const std::set<std::string>& c) { return c == sample; })) << seen;

    ASSERT_TRUE(s.click("nav", "SELECT NONE"));
    ASSERT_TRUE(selection_becomes([](const std::set<std::string>& c) { return c.empty(); })) << seen;
    ASSERT_TRUE(s.click("nav", "SELECT ALL"));
    ASSERT_TRUE(selection_becomes([](const std::set<std::string>& c) { return c.size() > 100; })) << seen;
    const std::set<std::string> all = cells_of(seen);
    EXPECT_TRUE(all.count("-40+110") && all.count("+60-170") && all.count("-60-080")) << seen;
    EXPECT_FALSE(all.count("+00-150")) << "the Pacific has no scenery in the sample";

    // A cell under the pointer, for the shot a failing run keeps.
    p = cell_middle(map, 40, 20);
    s.move_to(p.x, p.y);
    s.screenshot("map-hover");
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
}

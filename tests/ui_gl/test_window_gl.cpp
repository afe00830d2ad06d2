// The window in a real GL context (SDL's offscreen driver with Mesa unless
// a display is set): capabilities of the real driver, drawing through the
// interface shaders (colours sampled at places), scissor, alpha modes, the
// uniform and program caches, events reaching the delegate, and the helper
// processes (folder picker, opening documents) replaced through the
// environment.
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>


#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_extensions.h"
#include "OGL/OGL_keys.h"
#include "OGL/OGL_shader.h"
#include "OGL/OGL_window.h"
#include "files/FILE_ops.h"
#include "gl_test_util.h"
#include "services/hl_log.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "ui/ui_test_util.h"

#ifdef SKYRELM_GL_LSAN
// For the whole test binary: the dynamic TLS of libraries that SDL and the
// GL driver load and unload again is not tracked. A slot left behind by an
// unloaded one made the leak checker's scan read unmapped memory and crash.
// Our own code is linked statically and has no dynamic TLS.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace {

struct rgb { int r, g, b; };

rgb pixel(int x, int y)
{
    unsigned char p[4] = {0, 0, 0, 0};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2]};
}

::testing::AssertionResult near(rgb got, rgb want)
{
    auto close = [](int a, int b) { return a - b <= 3 && b - a <= 3; };
    if (close(got.r, want.r) && close(got.g, want.g) && close(got.b, want.b)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want (" << want.r
                                         << "," << want.g << "," << want.b << ")";
}

// Clockwise, the front-face winding of the interface (back faces are culled).
void quad(float x0, float y0, float x1, float y1)
{
    ogl_begin(PRIM_QUADS);
    ogl_vertex(x0, y0);
    ogl_vertex(x0, y1);
    ogl_vertex(x1, y1);
    ogl_vertex(x1, y0);
    ogl_end();
}

class GlWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gl_test::open_test_window(tmp_, &dir, 320, 240)) << SDL_GetError();
        main_window_size(&w, &h);
        set_interface_projection(w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void TearDown() override
    {
        close_main_window();
        log_close();
        tmp_.reset();
        gl_test::check_leaks_now();
    }
    std::string log_text()
    {
        flush_log();
        return rig::read_file(dir + "log.txt");
    }
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir;
    int w = 0, h = 0;
};

}  // namespace

TEST_F(GlWindow, RealDriverPassesTheRulesAndIsReported)
{
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_GE(g_ogl_caps.gl_version, 210);
    EXPECT_GE(g_ogl_caps.glsl_version, 120);
    EXPECT_TRUE(g_ogl_caps.fbo_avail);
    EXPECT_NE(ogl.CreateShader, nullptr);
    EXPECT_NE(ogl.ActiveTexture, nullptr);
    const std::string log = log_text();
    EXPECT_NE(log.find("OpenGL Vendor    : "), std::string::npos);
    EXPECT_NE(log.find("This video card is: "), std::string::npos);
    int alpha = 0;
    SDL_GL_GetAttribute(SDL_GL_ALPHA_SIZE, &alpha);
    EXPECT_GE(alpha, 8) << "the framebuffer has the alpha channel asked for";
}

TEST_F(GlWindow, QuadsLinesAndBlendingLandWhereDrawn)
{
    set_draw_state(1, 0, 1, 1, 1, 1);
    ogl_color(1, 0, 0, 1);
    quad(10, 10, 60, 60);
    ogl_color(0, 0, 1, 0.5f);
    quad(40, 40, 90, 90);
    ogl_color(0, 1, 0, 1);
    ogl_begin(PRIM_LINES);
    ogl_vertex(100, 20.5f);
    ogl_vertex(200, 20.5f);
    ogl_end();
    ogl_begin(PRIM_LINE_LOOP);
    ogl_vertex(220.5f, 100.5f);
    ogl_vertex(300.5f, 100.5f);
    ogl_vertex(300.5f, 200.5f);
    ogl_vertex(220.5f, 200.5f);
    ogl_end();

    EXPECT_TRUE(near(pixel(20, 20), {255, 0, 0}));
    EXPECT_TRUE(near(pixel(5, 5), {0, 0, 0}));
    EXPECT_TRUE(near(pixel(50, 50), {128, 0, 127})) << "half-transparent blue over red";
    EXPECT_TRUE(near(pixel(80, 80), {0, 0, 128})) << "half-transparent blue over black";
    EXPECT_TRUE(near(pixel(150, 20), {0, 255, 0}));
    EXPECT_TRUE(near(pixel(150, 24), {0, 0, 0}));
    EXPECT_TRUE(near(pixel(220, 150), {0, 255, 0})) << "the closing side of the loop";
    EXPECT_TRUE(near(pixel(260, 150), {0, 0, 0}));
}

TEST_F(GlWindow, ScissorClipsAndRestores)
{
    set_draw_state(1, 0, 1, 0, 1, 1);
    const scissor_saved before = save_scissor();
    set_scissor(0.5f, 0.5f, 19, 300);  // pixels 0..19
    ogl_color(1, 1, 1, 1);
    quad(0, 0, 100, 100);
    restore_scissor(before);
    ogl_color(0, 0, 1, 1);
    quad(0, 150, 100, 200);
    EXPECT_TRUE(near(pixel(19, 50), {255, 255, 255}));
    EXPECT_TRUE(near(pixel(20, 50), {0, 0, 0}));
    EXPECT_TRUE(near(pixel(60, 170), {0, 0, 255})) << "scissor off again after restore";
    GLint box[4];
    set_scissor(0.5f, 0.5f, 10, 10);
    glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(box[0], 0);
    EXPECT_EQ(box[2], 11);
    EXPECT_EQ(box[3], 11);
}

TEST_F(GlWindow, AlphaModesDiscardAsTheyShould)
{
    struct Case { int mode; float alpha; bool drawn; } cases[] = {
        {4, 0.5f, false},  // solid only
        {4, 1.0f, true},
        {2, 0.0f, false},  // alpha-tested
        {0, 0.0f, true},   // opaque draws whatever the alpha
    };
    float x = 10;
    for (const Case& c : cases) {
        set_draw_state(1, 0, 1, c.mode, 1, 1);
        ogl_color(1, 1, 0, c.alpha);
        quad(x, 100, x + 20, 120);
        const rgb got = pixel(static_cast<int>(x) + 10, 110);
        EXPECT_EQ(got.r > 200 && got.g > 200, c.drawn) << "mode " << c.mode << " alpha " << c.alpha;
        x += 40;
    }
    EXPECT_FALSE(glIsEnabled(GL_BLEND)) << "mode 0 leaves blending off";
    set_draw_state(1, 0, 1, 3, 1, 1);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
}

TEST_F(GlWindow, UniformAndProgramCachesSendOnlyChanges)
{
    shader_family& f = shader_legacy_family();
    const uint64_t one_tu = shader_variant_key(f.variables, {0, 1, 0, 0, 0, 0});
    shader_use(f, one_tu);
    const uint64_t start = shader_sent_count();
    shader_use(f, one_tu);
    EXPECT_EQ(shader_sent_count(), start) << "binding the current variant sends nothing";
    shader_set_int(f, one_tu, LEGACY_TEX0, 0);
    shader_set_int(f, one_tu, LEGACY_TEX0, 0);
    EXPECT_EQ(shader_sent_count(), start + 1);
    shader_set_int(f, one_tu, LEGACY_TEX0, 1);
    EXPECT_EQ(shader_sent_count(), start + 2);
    EXPECT_EQ(shader_uniform_location(f, one_tu, LEGACY_TEX1), -1) << "one texture unit: u_tex1 is compiled out";
    shader_set_int(f, one_tu, LEGACY_TEX1, 1);
    EXPECT_EQ(shader_sent_count(), start + 2);
    // Every variant the installer can select compiles and links on this
    // driver (tone mapping is never switched on: its routine does not exist).
    for (uint64_t key = 0; key < 2 * 3 * 2 * 2 * 2 * 3; ++key)
        if (shader_variant_values(f.variables, key)[4] == 0) shader_get(f, key);
    shader_use(shader_font_family(), 0);
    shader_use(shader_font_family(), 1);
    EXPECT_EQ(log_text().find("====="), std::string::npos) << "no compile or link log";
}

// Linked programs are kept as the driver's binaries in the folder given
// (made with its parents): a later build of the same variant loads one and
// draws the same. A kept file the driver refuses is linked again and
// replaced; a file of another kind or program is not used at all.
TEST_F(GlWindow, LinkedProgramsAreKeptAndLoadedAgain)
{
    const std::string folder = dir + "cache/skyrelm/shaders/";
    shader_set_binary_cache(folder);
    struct reset_cache {
        ~reset_cache() { shader_set_binary_cache(""); }
    } reset;
    auto draw_red = [this] {
        shader_forget_programs();
        glClear(GL_COLOR_BUFFER_BIT);
        set_draw_state(1, 0, 1, 1, 1, 1);
        ogl_color(1, 0, 0, 1);
        quad(10, 10, 60, 60);
        return pixel(20, 20);
    };
    auto kept = [&folder] {
        std::vector<std::string> names;
        std::vector<int> kinds;
        FILE_get_dir_contents(folder, LIST_ALL, names, kinds);
        return names;
    };
    auto counts = [] {
        const shader_cache_counts c = shader_binary_cache_counts();
        return std::vector<int>{c.loaded, c.stored, c.refused};
    };

    EXPECT_TRUE(near(draw_red(), {255, 0, 0}));
    if (counts() == std::vector<int>{0, 0, 0}) GTEST_SKIP() << "this driver gives no program binaries";
    EXPECT_EQ(counts(), (std::vector<int>{0, 1, 0})) << "linked from source, then kept";
    const std::vector<std::string> names = kept();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(near(draw_red(), {255, 0, 0}));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0})) << "the kept binary was loaded";

    // The binary part damaged: refused by the driver, linked and kept again.
    const std::string path = folder + names[0];
    std::string bytes = rig::read_file(path);
    for (size_t i = bytes.size() - 64; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    rig::write_file(path, bytes);
    EXPECT_TRUE(near(draw_red(), {255, 0, 0}));
    EXPECT_EQ(counts(), (std::vector<int>{1, 2, 1}));
    EXPECT_TRUE(near(draw_red(), {255, 0, 0}));
    EXPECT_EQ(counts(), (std::vector<int>{2, 2, 1}));

    // Not the file it is named for (another program's text inside, or not
    // ours at all): never handed to the driver.
    const std::string other_program = std::string("SKYPRG01") + std::string("\1\0\0\0\5\0\0\0", 8) + "other" + "binary";
    for (const std::string& body : {other_program, std::string("junk")}) {
        rig::write_file(path, body);
        EXPECT_TRUE(near(draw_red(), {255, 0, 0}));
    }
    EXPECT_EQ(counts(), (std::vector<int>{2, 4, 1}));
    EXPECT_EQ(log_text().find("====="), std::string::npos) << "no compile or link log";
}

namespace {

void push_key(Uint32 type, SDL_Keycode sym, Uint8 repeat)
{
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.sym = sym;
    SDL_PushEvent(&e);
}
}  // namespace

TEST_F(GlWindow, EventsReachTheDelegate)
{
    gl_test::recording_delegate d;
    pump_window_events();  // start-up events are not ours
    push_key(SDL_KEYDOWN, SDLK_LEFT, 0);
    pump_window_events();
    EXPECT_TRUE(d.calls.empty()) << "no callbacks before the delegate is attached";
    attach_window_delegate(&d);
    push_key(SDL_KEYDOWN, SDLK_KP_5, 0);
    push_key(SDL_KEYUP, SDLK_KP_5, 0);
    push_key(SDL_KEYDOWN, SDLK_LSHIFT, 0);
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", "\xc3\xa9");
    SDL_PushEvent(&e);
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_RIGHT;
    e.button.x = 12;
    e.button.y = 34;
    SDL_PushEvent(&e);
    e.button.button = SDL_BUTTON_MIDDLE;
    e.button.x = 56;
    e.button.y = 78;
    SDL_PushEvent(&e);
    for (float notch : {1.0f, 0.5f, -2.0f}) {
        e = SDL_Event{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.preciseY = notch;
        e.wheel.y = static_cast<Sint32>(notch);
        SDL_PushEvent(&e);
    }
    e = SDL_Event{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
    pump_window_events();
    const std::vector<std::string> want = {
        "down 53 101 8", "up 53 101 16", "text \xc3\xa9", "mdown 12 34 1", "wheel 0 1", "wheel 0 0", "wheel 0 -2",
        "close",
    };
    EXPECT_EQ(d.calls, want);
    EXPECT_TRUE(main_window_open()) << "a close request leaves the window until shutdown";
}

TEST_F(GlWindow, ClipboardRoundTrip)
{
    set_clipboard_text("C:/Games/Skyrelm 10/");
    std::string text;
    ASSERT_TRUE(get_clipboard_text(&text));
    EXPECT_EQ(text, "C:/Games/Skyrelm 10/");
    set_clipboard_text("");
    EXPECT_FALSE(get_clipboard_text(&text)) << "an empty clipboard hands nothing over";
}

TEST(WindowPlacement, CentredOrShrunk)
{
    struct Case { int dw, dh, ox, oy, w, h; window_placement want; } cases[] = {
        {1280, 1024, 0, 0, 800, 600, {240, 212, 800, 600, ""}},
        {1280, 1024, 100, 0, 800, 600, {240, 212, 800, 600, ""}},  // the option loses to a known display
        {0, 0, 100, 50, 800, 600, {100, 50, 800, 600, ""}},
        {640, 480, 0, 0, 800, 600,
         {0, 0, 1024, 768,
          "The window was last: 800,600 and my monitor is 640,480.  Setting window to 1024x768 it fits on screen."}},
    };
    for (const Case& c : cases) {
        const window_placement p = place_main_window(c.dw, c.dh, c.ox, c.oy, c.w, c.h);
        EXPECT_EQ(p.x, c.want.x) << c.dw;
        EXPECT_EQ(p.y, c.want.y) << c.dw;
        EXPECT_EQ(p.width, c.want.width) << c.dw;
        EXPECT_EQ(p.height, c.want.height) << c.dw;
        EXPECT_EQ(p.log_text, c.want.log_text) << c.dw;
    }
}

namespace {

class HelperProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp_.reset(new rig::temp_dir("skyrelm_ui"));
        dir = tmp_->path();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        close_main_window();  // joins the helper threads
        tmp_.reset();
    }
    std::string script(const std::string& name, const std::string& body)
    {
        const std::string path = dir + name;
        rig::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Polls as a frame loop would; the state, or -1 after 30 s.
    int poll_until_done(std::string* folder)
    {
        int state = -1;
        rig::poll_until([&] { return (state = pick_folder_poll(folder)) != PICK_RUNNING; }, 30, 10);
        return state == PICK_RUNNING ? -1 : state;
    }
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir;
};

}  // namespace

TEST_F(HelperProcess, FolderPickerResultsArePolledWithoutBlocking)
{
    struct Case { const char* body; int state; const char* folder; } cases[] = {
        {"echo '/home/pilot/Skyrelm 10'\n", PICK_CHOSEN, "/home/pilot/Skyrelm 10/"},
        {"echo /opt/games/\n", PICK_CHOSEN, "/opt/games/"},
        {"exit 0\n", PICK_CANCELLED, ""},
        {"echo /tmp/x; exit 1\n", PICK_CANCELLED, ""},
    };
    // Each picker answers only once the test opens the gate (or after about
    // 30 s), so a poll that waited for the answer would read it at once.
    const std::string gate = dir + "gate";
    const std::string wait_for_gate =
        "i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::remove(gate.c_str());
        rig::scoped_env picker("SKYRELM_FOLDER_PICKER", script("pick.sh", wait_for_gate + c.body));
        ASSERT_TRUE(pick_folder_start("Choose a folder", "", "", ""));
        std::string folder;
        EXPECT_EQ(pick_folder_poll(&folder), PICK_RUNNING) << "the poll waited for the picker";
        EXPECT_FALSE(pick_folder_start("again", "", "", "")) << "one picker at a time";
        EXPECT_EQ(pick_folder_poll(&folder), PICK_RUNNING);
        ASSERT_TRUE(rig::write_file(gate, ""));
        EXPECT_EQ(poll_until_done(&folder), c.state);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(pick_folder_poll(&folder), PICK_IDLE);
    }
    rig::scoped_env missing("SKYRELM_FOLDER_PICKER", dir + "no-such-picker");
    EXPECT_FALSE(pick_folder_start("x", "", "", ""));
}

TEST_F(HelperProcess, OpenDocumentRunsTheCommandWithoutAShell)
{
    const std::string out = dir + "opened.txt";
    rig::scoped_env opener("SKYRELM_OPEN_COMMAND",
                           script("open.sh", "printf '%s|' \"$@\" > \"$1\".tmp; mv \"$1\".tmp \"$1\"\n") + " " + out);
    // A shell given this text would make these files, whatever its folder.
    const std::string document =
        "https://example.invalid/a b;$(touch " + dir + "substituted);touch " + dir + "chained";
    ASSERT_TRUE(open_document(document));
    EXPECT_TRUE(rig::poll_until([&] { return rig::path_exists(out); }, 30, 10));
    EXPECT_EQ(rig::read_file(out), out + "|" + document + "|");
    EXPECT_FALSE(rig::path_exists(dir + "substituted"));
    EXPECT_FALSE(rig::path_exists(dir + "chained"));
}

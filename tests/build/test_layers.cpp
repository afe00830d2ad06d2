// The layer check of the build, fed planted violations: a copy of its rule
// files over a small tree with one offending include per case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "rig/nginx_rig.h"

namespace {

bool write(const std::string& root, const std::string& rel, const std::string& text)
{
    // Makes each parent folder of rel under root, in order, before writing; for "core/files/x.cpp"
    // that is root+"core", then root+"core/files". A failing mkdir is ignored, so folders made by
    // an earlier call do no harm.
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        mkdir((root + rel.substr(0, at)).c_str(), 0755);
    return rig::write_file(root + rel, text);
}

}  // namespace

TEST(LayerCheck, PlantedViolationsFailTheBuildInEveryIncludeForm)
{
    struct Case {
        const char* file;
        const char* include;
        // Non-null means the check must exit non-zero and print this text somewhere in its output.
        const char* says;  // part of the message; null: the tree passes
    } cases[] = {
        {"core/files/x.cpp", "#include \"installer/ins_job.h\"", "core/files/x.cpp (layer 1) includes installer/ins_job.h (layer 3)"},
        {"core/files/x.cpp", "#include \"core/installer/ins_job.h\"", "includes installer/ins_job.h (layer 3)"},
        {"core/files/x.cpp", "#include \"../installer/ins_job.h\"", "includes installer/ins_job.h (layer 3)"},
        {"core/services/x.cpp", "#include \"host/pref.h\"", "(layer 1) includes host/pref.h (layer 2)"},
        {"core/installer/x.cpp", "#include \"widgets/butn.h\"", "(layer 3) includes widgets/butn.h (layer 4)"},
        {"core/widgets/x.cpp", "#include \"app/pages.h\"", "(layer 4) includes app/pages.h (layer 5)"},
        {"core/host/x.cpp", "#include <SDL.h>", "window-system header <SDL.h>"},
        {"app/x.cpp", "#include \"installer/ins_plan.h\"", "app/x.cpp includes installer/ins_plan.h"},
        {"tools/t/x.cpp", "#include \"core/installer/ins_job.h\"", "tools/t/x.cpp includes installer/ins_job.h"},
        {"tools/t/x.cpp", "#include \"app/pages.h\"", "a tool does not use the window program"},
        {"core/widgets/x.cpp", "#include \"installer/ins_source.h\"", "the UI toolkit does not know the engine"},
        {"core/widgets/x.cpp", "#include <SDL.h>", "window-system header <SDL.h>"},
        // What the rule allows.
        {"core/widgets/x.cpp", "#include \"OGL/OGL_font.h\"\n#include \"host/pref.h\"", nullptr},
        {"app/x.cpp", "#include \"installer/ins_run.h\"\n#include \"widgets/butn.h\"", nullptr},
        {"core/OGL/x.cpp", "#include <SDL.h>\n#include \"services/hl_log.h\"", nullptr},
    };
    // Numbers the trees, so each case checks its own fresh tree holding only the rule files and
    // its one planted file.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.include);
        rig::temp_dir tmp("layers");
        // root must end in '/', because write() and the rule paths are appended to it directly.
        const std::string root = tmp.path() + "tree" + std::to_string(n++) + "/";
        // The real rule files are copied unchanged, so the rules under test are the build's own,
        // applied to this small tree.
        for (const char* rule : {"cmake/layers.cmake", "cmake/check_layers.cmake"})
            ASSERT_TRUE(write(root, rule, rig::read_file(std::string(SKYRELM_SOURCE_DIR) + "/" + rule)));
        ASSERT_TRUE(write(root, c.file, std::string(c.include) + "\n"));
        // Runs the check in CMake script mode; SOURCE_DIR is the tree root with its trailing '/'
        // cut off.
        const rig::run_result r = rig::run({SKYRELM_CMAKE_COMMAND, "-DSOURCE_DIR=" + root.substr(0, root.size() - 1),
                                            "-P", root + "cmake/check_layers.cmake"});
        // An allowed tree must pass, and there is no message to look for.
        if (!c.says) {
            EXPECT_EQ(r.code, 0) << r.out;
            continue;
        }
        EXPECT_NE(r.code, 0) << r.out;
        // Matches on part of the message, so each case pins down the layers or rule named without
        // needing the whole line.
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

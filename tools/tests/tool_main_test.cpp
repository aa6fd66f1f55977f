// The tools' main functions as a program started with no arguments at all
// runs them: argc 0 and a null argv[0]. The kernel of a development machine
// never does that (it passes an empty string), the unit's kernel does; the
// usage text must then name the tool rather than print a null pointer.
#include <gtest/gtest.h>

#include <string>

int Outmode_Main(int argc, char *argv[]);
int Sdireg_Main(int argc, char *argv[]);

namespace {

struct Case {
    const char *tool;
    int (*mainFn)(int, char *[]);
    int status;
    const char *usageStart;
};

TEST(ToolMain, NoArgumentsAtAllNameTheToolInTheUsage)
{
    const Case cases[] = {
        {"outmode", Outmode_Main, -1, "\nUsage:\toutmode [mode] [resolution] [fracm] [colorbar]\n"},
        {"sdireg", Sdireg_Main, 0, "\nUsage:\tsdireg { regaddr } [ regval ]\n"},
    };
    for (const Case &c : cases) {
        char empty[] = "";
        char *noArgs[] = {nullptr};
        char *emptyName[] = {empty, nullptr};
        for (auto [argc, argv] : {std::pair{0, noArgs}, std::pair{1, emptyName}}) {
            testing::internal::CaptureStderr();
            const int status = c.mainFn(argc, argv);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(c.status, status) << c.tool << " argc " << argc;
            EXPECT_EQ(0u, err.rfind(c.usageStart, 0)) << c.tool << " argc " << argc << ": " << err;
        }
    }
}

}  // namespace

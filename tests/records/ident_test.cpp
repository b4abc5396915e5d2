// Every engine module carries its identification string in the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/testutil.h"

namespace {

TEST(ModuleIdent, EveryModuleIsIdentified) {
    const std::string lib = tt::read_file(DB_LIBRARY);
    ASSERT_FALSE(lib.empty());
    int modules = 0;
    for (const auto& e : std::filesystem::directory_iterator(DB_SOURCES)) {
        if (e.path().extension() != ".cpp")
            continue;
        ++modules;
        std::string module = e.path().stem().string();
        std::string ident = "@(#)" + module + "\t";
        std::size_t at = lib.find(ident);
        ASSERT_NE(at, std::string::npos) << module;
        // A version number follows the tab.
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lib[at + ident.size()]))) << module;
    }
    EXPECT_GT(modules, 0);
}

}   // namespace

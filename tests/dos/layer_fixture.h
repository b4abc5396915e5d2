// Fixture for tests that change the process's drive mappings and working
// directory: every TOLVANE_* variable is cleared before, and the working
// directory is put back after.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

extern char** environ;

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char buf[PATH_MAX];
        saved_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
        std::vector<std::string> names;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string v = *e;
            if (v.rfind("TOLVANE_", 0) == 0)
                names.push_back(v.substr(0, v.find('=')));
        }
        for (const auto& n : names)
            ::unsetenv(n.c_str());
        char* r = ::realpath(tmp_.path.c_str(), nullptr);
        root_ = r;
        std::free(r);
    }
    void TearDown() override {
        if (::chdir(saved_cwd_.c_str()) != 0)
            std::abort();
        for (const auto& n : set_)
            ::unsetenv(n.c_str());
    }
    void map(char drive, const std::string& dir) {
        std::string n = std::string("TOLVANE_DRIVE_") + drive;
        ::setenv(n.c_str(), dir.c_str(), 1);
        set_.push_back(n);
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        set_.push_back(name);
    }
    void cd(const std::string& dir) { ASSERT_EQ(::chdir(dir.c_str()), 0) << dir; }
    // A path under the temporary root, symlinks resolved.
    std::string at(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

    tt::TempDir tmp_;
    std::string root_;
    std::string saved_cwd_;
    std::vector<std::string> set_;
};

// Runs the built toldb with arguments and standard input.
#pragma once

#include <string>
#include <vector>

#include "tests/common/testutil.h"

inline tt::RunResult toldb(const std::vector<std::string>& args, const std::string& input = "") {
    tt::RunOptions o;
    o.args = args;
    o.input = input;
    return tt::run(tt::bin("toldb"), o);
}

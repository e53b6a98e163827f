#pragma once

#include <map>
#include <string>
#include <vector>

namespace Nobrel::Test {

struct ProgramResult
{
    int code = -1;
    std::string out;
    std::string err;
};

/// Runs program with args, input on its standard input, and env on top of this
/// process's environment; waits for it and returns its exit code and outputs.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input = "");

} // namespace Nobrel::Test

/*
 * Launches a child through Poco, writes its whole input, then collects both outputs and the exit
 * code.
 */
#include "tests/support/ProgramRun.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <future>

namespace Nobrel::Test {

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input)
{
    Poco::Pipe in, out, err;
    Poco::ProcessHandle handle = Poco::Process::launch(program, args, &in, &out, &err, env);
    {
        // Closing the stream gives the child end of file; without it, a child that reads its input
        // to the end would wait forever.
        Poco::PipeOutputStream stream(in);
        stream << input;
        stream.close();
    }
    auto readAll = [](Poco::Pipe& pipe) {
        Poco::PipeInputStream stream(pipe);
        std::string text;
        Poco::StreamCopier::copyToString(stream, text);
        return text;
    };
    // Both pipes drain at once: a child that fills one while we wait on the other would hang.
    auto errText = std::async(std::launch::async, readAll, std::ref(err));
    ProgramResult result;
    result.out = readAll(out);
    result.err = errText.get();
    // Waits only after both outputs have reached their end, so the child is never blocked on a
    // full pipe here.
    result.code = handle.wait();
    return result;
}

} // namespace Nobrel::Test

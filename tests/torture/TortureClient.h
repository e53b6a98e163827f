#pragma once

#include "tests/torture/ChildProcess.h"

#include <map>
#include <string>
#include <vector>

namespace Nobrel::Torture {

/// One nobrelsync-cli client as real processes, with its own home, data,
/// run-time, trash and configuration folders (the layout of the app tests'
/// CliClient) and short timings. Not safe for concurrent use.
class TortureClient
{
public:
    TortureClient(int index, const std::string& folder, const std::string& binary, const std::string& timing);
    ~TortureClient();

    int index() const { return _index; }
    std::string name() const { return "c" + std::to_string(_index); }
    std::string syncFolder() const { return _folder + "/home/NobrelSync"; }
    /// The desktop trash's files folder.
    std::string trashFiles() const { return _folder + "/xdgdata/Trash/files"; }
    std::string dataFolder() const { return _folder + "/appdata/NobrelSyncData/client"; }
    std::string database() const { return dataFolder() + "/syncclient.db"; }
    /// The log and its archived part, oldest first.
    std::vector<std::string> logFiles() const;
    std::string configFile() const { return _folder + "/config/syncclientconfig.xml"; }

    /// configure --url --profile, the password on standard input. False with
    /// the program's output in output.
    bool configure(const std::string& url, const std::string& account, const std::string& password,
                   std::string& output);
    /// Switches the mass-deletion guard off in syncclientconfig.xml.
    bool disableDeletionGuard(std::string& error);

    /// Starts "run" (no --once) in the background.
    bool start(std::string& error);
    bool running();
    /// SIGKILL.
    void kill();
    /// SIGTERM; false when it had to be killed after timeoutMs.
    bool stop(int timeoutMs);
    /// A crash or an exit the driver did not ask for, seen since the last call.
    bool takeUnexpectedEnd(std::string& how);

    /// "run --once --timeout S" to its end (killed 60 s after S); the exit
    /// code (-1 when killed) and the output.
    int once(int timeoutSec, std::string& output);

private:
    std::map<std::string, std::string> environment() const;

    int _index;
    std::string _folder;
    std::string _binary;
    std::string _timing;
    ChildProcess _run;
    bool _endSeen = false;
    std::string _endText;
};

} // namespace Nobrel::Torture

#pragma once

#include "tests/torture/EventLog.h"
#include "tests/torture/TreeCheck.h"

#include <string>
#include <vector>

namespace Nobrel::Torture {

/// Prints a failed seed's problems and, for the first few paths they name, the
/// driver's events and the clients' and server's log lines about them.
void printFailure(const std::vector<Problem>& problems, const EventLog& events,
                  const std::vector<std::vector<std::string>>& clientLogs, const std::string& serverLog);

} // namespace Nobrel::Torture

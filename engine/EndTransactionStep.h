#pragma once

#include <Poco/UUID.h>

#include <map>
#include <string>

namespace Nobrel::Sync {

class SyncProblems;
struct SyncContext;
struct Transaction;

/// Ends a transaction: commits on the server the records of what was sent, and
/// keeps back (stamped anew and recorded as problems) what was set aside or
/// waits for a server change to be applied here first.
///
/// Threading: the cycle's thread only.
class EndTransactionStep
{
public:
    /// aside: what the send step kept out, by record: why.
    EndTransactionStep(SyncContext& context, SyncProblems& problems, const Transaction& transaction,
                       std::map<Poco::UUID, std::string> aside)
        : _context(context), _problems(problems), _transaction(transaction), _aside(std::move(aside))
    {
    }

    /// True when the server committed (or nothing was left to send).
    bool run();

private:
    SyncContext& _context;
    SyncProblems& _problems;
    const Transaction& _transaction;
    std::map<Poco::UUID, std::string> _aside;
};

} // namespace Nobrel::Sync

#pragma once

#include "tests/torture/VersionLedger.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nobrel::Torture {

struct TreeEntry
{
    bool folder = false;
    Hash hash = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const TreeEntry& other) const = default;
};

/// Everything under root by relative path ("docs/a.dat"), contents hashed.
using Snapshot = std::map<std::string, TreeEntry>;
Snapshot snapshot(const std::string& root);

/// A failed check, with the relative paths it is about (to pick log lines).
struct Problem
{
    std::string text;
    std::vector<std::string> paths;
};

/// The settled state of one seed.
struct FinalState
{
    std::vector<Snapshot> clients;
    std::vector<Snapshot> trashes;
    Snapshot server;
    std::vector<std::string> clientRoots;
    std::vector<std::string> trashRoots;
    std::string serverRoot;
    /// The account's database (records against the committed tree).
    std::string serverDatabase;
};

/// Every client folder equals the server's tree; every version the user did
/// not replace or delete exists somewhere; every file anywhere is a whole
/// version; no unfinished install file is left; the server's live records
/// describe its tree.
std::vector<Problem> checkFinalState(const FinalState& state, const VersionLedger& ledger);

/// An item a client has set aside to retry later (its PROBLEMS table).
struct SetAsideItem
{
    std::string path; ///< relative, with "/"
    std::string text; ///< kind, path and reason
    int attempts = 0;
    /// The same item for the same reason (however often it was tried).
    bool operator==(const SetAsideItem& other) const { return path == other.path && text == other.text; }
};
/// Empty when there are none (or the table does not exist).
std::vector<SetAsideItem> setAsideItems(const std::string& database);

/// "ok", or what PRAGMA integrity_check (or opening the file) reports.
std::string integrityCheck(const std::string& database);

} // namespace Nobrel::Torture

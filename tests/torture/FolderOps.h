#pragma once

#include "tests/torture/EventLog.h"
#include "tests/torture/VersionLedger.h"

#include <random>
#include <string>
#include <vector>

namespace Nobrel::Torture {

/// What a user sees in a sync folder: files and folders by relative path
/// ("docs/a.dat"), sorted; the client's own files, conflict copies and hidden
/// or temporary names left out.
struct UserTree
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
    /// Conflict copies the client made.
    std::vector<std::string> conflicts;
};

UserTree listUserTree(const std::string& root);
/// Names the client never sends: its mark, desktop.ini, sync.ico, conflict
/// copies, hidden names, "~" names and anything with ".tmp".
bool isUnsentName(const std::string& name);
bool isConflictCopyName(const std::string& name);
/// The client's own unfinished install file.
bool isInstallTemporaryName(const std::string& name);

/// Random user operations in the clients' sync folders while the clients run.
/// Every write is a new content recorded in the ledger; every content the user
/// replaces or deletes is read at that moment (a rename exchange, a move out
/// of the folder) and marked superseded, so exactly those may disappear.
/// Not safe for concurrent use.
class FolderOps
{
public:
    FolderOps(VersionLedger& ledger, EventLog& events, const std::vector<std::string>& syncFolders,
              const std::string& graveyard);

    /// One random operation on client, its choices drawn from rng. False when
    /// the chosen one found nothing to do (or lost a race with the client).
    bool perform(std::mt19937_64& rng, int client);

    int writes() const { return _nextOp; }
    /// The files the last perform() wrote into, by absolute path.
    const std::vector<std::string>& lastWrites() const { return _written; }
    /// Files holding content that no write made, seen during the run.
    const std::vector<std::string>& problems() const { return _problems; }

private:
    std::string makeContent(std::mt19937_64& rng, int client, int op, std::size_t size) const;
    std::size_t randomSize(std::mt19937_64& rng) const;

    bool create(std::mt19937_64& rng, int client, const UserTree& tree);
    bool makeFolder(std::mt19937_64& rng, int client, const UserTree& tree);
    enum class Edit { Rewrite, SameSize, Append };
    bool editInPlace(std::mt19937_64& rng, int client, const std::string& rel, Edit kind);
    bool editorSave(std::mt19937_64& rng, int client, const std::string& rel);
    bool renameFile(std::mt19937_64& rng, int client, const std::string& rel);
    bool renameFolder(std::mt19937_64& rng, int client, const std::string& rel);
    bool moveFile(std::mt19937_64& rng, int client, const UserTree& tree);
    bool deleteFile(int client, const std::string& rel, const char* what = "delete");
    bool deleteFolder(int client, const std::string& rel);
    bool concurrent(std::mt19937_64& rng, int client);

    /// Reads a content the user is about to lose: checked, then superseded.
    void replaced(int client, int op, const std::string& rel, const std::string& content);
    std::string abs(int client, const std::string& rel) const;
    void event(int client, int op, const std::string& text);

    VersionLedger& _ledger;
    EventLog& _events;
    std::vector<std::string> _folders;
    std::string _graveyard;
    int _nextOp = 0;
    std::vector<std::string> _problems;
    std::vector<std::string> _written;
};

} // namespace Nobrel::Torture

/*
 * Plays random edits and sync cycles of several clients against one server, all in memory, with
 * DataSyncManager and DataSyncStore doing the merging. Each step either changes one client's
 * records or runs a cycle that may be cut off at several points. Two uninterrupted rounds over all
 * clients follow, and then the sides must agree and no edit may be missing. A database is loaded
 * into a fresh store and changes only when that store is saved, so an interruption is simply a
 * return without saving. The random choices come from one generator, so a failing seed can be
 * replayed.
 */
#include "tests/support/SyncSimulation.h"

#include "support/DataSyncManager.h"
#include "support/DataSyncStore.h"
#include "support/Exception.h"
#include "support/Util.h"
#include "support/VariantRow.h"

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace Nobrel::Test {

using namespace Nobrel::DataSync;

namespace {

/// A record whose content remembers every edit it descends from.
class SimRecord : public DataSyncRecord
{
public:
    SimRecord() = default;
    explicit SimRecord(const Poco::UUID& id) : DataSyncRecord(id) {}

    std::string path;
    std::set<int> history;

    // The copy is a separate object, which lets a store change its records without touching the
    // persisted ones.
    std::shared_ptr<DataSyncRecord> clone() const override { return std::make_shared<SimRecord>(*this); }

    Data::RawDataPtr toRawData() override
    {
        Data::VariantRow row;
        row["PATH"] = Data::VariantField(path);
        std::string text;
        // A history of 3 and 7 becomes "3,7,".
        for (int e : history)
            text += std::to_string(e) + ",";
        row["HISTORY"] = Data::VariantField(text);
        saveBase(row);
        auto data = std::make_shared<Data::RawData>(row.getSize());
        row.write(*data);
        return data;
    }

    void fromRawData(const Data::RawDataPtr& data) override
    {
        Data::VariantRow row;
        if (!row.read(*data))
            throw Nobrel::Exception("bad sim record");
        loadBase(row);
        path = row["PATH"].getString();
        history.clear();
        std::stringstream in(row["HISTORY"].getString());
        std::string item;
        // The trailing comma yields no empty last item, and an empty text yields no item at all,
        // so stoi gets a number each time.
        while (std::getline(in, item, ','))
            history.insert(std::stoi(item));
    }
};

std::shared_ptr<SimRecord> asSim(const DataSyncRecordPtr& r)
{
    return std::dynamic_pointer_cast<SimRecord>(r);
}

/// What a database keeps between steps: the records and the status text.
struct Persisted
{
    std::map<Poco::UUID, std::shared_ptr<SimRecord>> rows;
    std::string status;

    void load(DataSyncStore& store, const std::string& peer) const
    {
        // The status text goes in before the records, and a text that does not parse ends the run
        // as a failure.
        if (!store.init("FSDATASTORE", status, peer))
            throw Nobrel::Exception("stored status text does not parse");
        for (const auto& [id, r] : rows)
            store.insert(r->clone());
    }

    void save(DataSyncStore& store)
    {
        // Rows the store does not list as dirty keep their earlier version. The status text is
        // replaced in the same call, so records and status move on together.
        for (const auto& [id, r] : store.getDirtyRecords())
            rows[id] = std::static_pointer_cast<SimRecord>(r->clone());
        store.clearDirtyRecords();
        status = store.getSyncStatusSet().toString();
    }
};

/// Records through their byte form, as they cross the network.
std::vector<DataSyncRecordPtr> transmit(const std::vector<DataSyncRecordPtr>& records)
{
    Data::VariantRow payload;
    // Fields are named by position ("0", "1" and so on) and read back by the same names, which
    // keeps the order. The receiver gets new objects built from bytes, so the two sides share no
    // record.
    for (std::size_t i = 0; i < records.size(); ++i)
        payload[std::to_string(i)] = Data::VariantField(*records[i]->toRawData());
    Data::RawData bytes(payload.getSize());
    if (!payload.write(bytes))
        throw Nobrel::Exception("payload write failed");
    Data::VariantRow received;
    if (!received.read(bytes))
        throw Nobrel::Exception("payload read failed");
    std::vector<DataSyncRecordPtr> out;
    for (std::size_t i = 0; i < received.getNumFields(); ++i)
    {
        auto r = std::make_shared<SimRecord>();
        r->fromRawData(std::make_shared<Data::RawData>(received[std::to_string(i)].getRawData()));
        out.push_back(r);
    }
    return out;
}

const char* const SERVER = "SYNCSERVER";

class Simulation
{
public:
    Simulation(std::uint64_t seed, const SimulationOptions& options)
        : _seed(seed), _options(options), _rng(seed)
    {
        // The seed is part of the peer name: client 0 of seed 7 is client-0-7.
        for (int i = 0; i < options.clients; ++i)
            _clients.push_back(Client{"client-" + std::to_string(i) + "-" + std::to_string(seed), {}, {}});
    }

    SimulationResult run()
    {
        try
        {
            for (int step = 0; step < _options.steps; ++step)
            {
                // The order of the draws is part of what a seed means: one draw more or less
                // changes the rest of the run for that seed. About 60 of 100 steps are edits, the
                // others sync cycles.
                int who = pick(_options.clients);
                if (pick(100) < 60)
                    localChange(_clients[who]);
                else
                    cycle(_clients[who], true);
            }
            // One round is not enough: the first client finishes its cycle before the later ones
            // upload their changes. The second round brings those to it.
            for (int round = 0; round < 2; ++round)
                for (auto& c : _clients)
                    cycle(c, false);
            check();
        }
        catch (const std::exception& e)
        {
            fail(std::string("exception: ") + e.what());
        }
        return _result;
    }

private:
    struct Client
    {
        std::string peer;
        Persisted db;
        std::vector<std::set<int>> conflictCopies;
    };

    // Gives 0 to n - 1; n must be above 0.
    int pick(int n) { return static_cast<int>(_rng() % static_cast<std::uint64_t>(n)); }

    void fail(const std::string& what)
    {
        // The first failure is kept, as later ones may only follow from it.
        if (!_result.ok)
            return;
        _result.ok = false;
        _result.failure = "seed " + std::to_string(_seed) + ": " + what;
    }

    std::string path(int i) const { return "dir/file" + std::to_string(i); }

    // One local change, saved like a folder scan saves: load, change, save.
    void localChange(Client& c)
    {
        DataSyncStore store;
        c.db.load(store, c.peer);
        std::string p = path(pick(_options.paths));
        // The id is derived from the path, so clients that create the same file independently get
        // the same record id, which is how their changes come to meet.
        Poco::UUID id = Util::createUUIDFromString(p);
        auto existing = asSim(store.getRecord(id));
        int edit = ++_editCounter;
        // Edit numbers are unique across all clients. check() later asks for each number noted
        // here.
        _editsByRecord[id].insert(edit);
        ++_result.edits;
        if (!existing)
        {
            auto r = std::make_shared<SimRecord>(id);
            r->path = p;
            r->history = {edit};
            store.addNewRecord(r);
        }
        else if (existing->isDeleted())
        {
            // A deleted record still holds the id, so it is updated and not added a second time.
            existing->history.insert(edit);
            store.updateRecord(existing);
        }
        else
        {
            int action = pick(10);
            // Added before the action is chosen, so a deletion carries its edit number too. Of the
            // ten values, 0 to 5 update, 6 and 7 delete, 8 and 9 rename.
            existing->history.insert(edit);
            if (action < 6)
                store.updateRecord(existing);
            else if (action < 8)
                store.deleteRecord(existing);
            else
            {
                // Rename: the old path goes, a new path appears.
                store.deleteRecord(existing);
                std::string to = path(pick(_options.paths));
                Poco::UUID toId = Util::createUUIDFromString(to);
                // Looked up after the deletion, because the new path may be the one just deleted.
                // Whatever record the store has for the id is updated; a new one is made only if
                // there is none.
                auto target = asSim(store.getRecord(toId));
                // The rename touches two records, so the second gets an edit number of its own and
                // both must survive.
                int edit2 = ++_editCounter;
                _editsByRecord[toId].insert(edit2);
                ++_result.edits;
                if (target)
                {
                    target->history.insert(edit2);
                    store.updateRecord(target);
                }
                else
                {
                    auto r = std::make_shared<SimRecord>(toId);
                    r->path = to;
                    r->history = {edit2};
                    store.addNewRecord(r);
                }
            }
        }
        c.db.save(store);
    }

    bool interrupted(bool mayInterrupt)
    {
        // The division is on integers: 30 gives 30 / 3 + 1 = 11, an 11 in 100 chance at each
        // point, and 0 still leaves 1 in 100. When interruptions are off, no number is drawn.
        if (mayInterrupt && pick(100) < _options.interruptPercent / 3 + 1)
        {
            ++_result.interrupted;
            return true;
        }
        return false;
    }

    // The client's cycle: delta, apply and save, begin transaction, end transaction.
    void cycle(Client& c, bool mayInterrupt)
    {
        ++_result.cycles;
        // Get delta.
        DataSyncStore local;
        c.db.load(local, c.peer);
        DataSyncStore server;
        _server.load(server, SERVER);
        // This store is loaded just for its status, which tells the server's side what the client
        // already has.
        auto remoteChanges = transmit(DataSyncManager::getDeltaRecordSet(server, local.getSyncStatusSet()));
        std::string localStatus = server.getSyncStatusSet().toString();
        std::string remoteStatus = localStatus;
        if (interrupted(mayInterrupt))
            return;

        // End sync: merge into a freshly loaded store and save.
        DataSyncStore store;
        c.db.load(store, c.peer);
        // Taken before the merge, which may replace a local version; a conflict copy needs the
        // history as it was.
        std::map<Poco::UUID, std::set<int>> before;
        for (const auto& [id, r] : store.getRecords())
            before[id] = asSim(r)->history;
        DataSyncStatistics stats;
        RemoteWinsSyncStrategy strategy;
        if (!DataSyncManager::applyDeltaRecordSet(store, DataSyncStatusSet(localStatus),
                                                  DataSyncStatusSet(remoteStatus), SERVER, strategy,
                                                  remoteChanges, stats))
        {
            fail("client apply refused a delta from the server");
            return;
        }
        for (const auto& r : remoteChanges)
        {
            // The flag is read after the merge, on the same record objects that were passed to it.
            if (r->isConflict())
            {
                // The local version stays on disk beside the server's.
                c.conflictCopies.push_back(before[r->getId()]);
                ++_result.conflicts;
            }
        }
        if (interrupted(mayInterrupt))
            return; // the disk walk stopped: nothing saved
        // From here on a cut does not lose the client's own changes: they are in its saved
        // records, and the next cycle works out the send list anew.
        c.db.save(store);

        // Begin transaction: the send list against the server's status.
        DataSyncStore fresh;
        c.db.load(fresh, c.peer);
        std::string serverStatus = server.getSyncStatusSet().toString();
        auto sendList = DataSyncManager::getDeltaRecordSet(fresh, DataSyncStatusSet(serverStatus));
        // With nothing to send the cycle ends here, before a random number is drawn.
        if (sendList.empty() || interrupted(mayInterrupt))
            return;

        // End transaction: the server merges what the client sent.
        auto received = transmit(sendList);
        DataSyncStore serverStore;
        _server.load(serverStore, SERVER);
        DataSyncStatistics serverStats;
        // The client has just merged everything this server state holds, so a conflict on the
        // server's side is not expected and a refusal counts as a failure.
        RefuseConflictSyncStrategy refuse;
        if (!DataSyncManager::applyDeltaRecordSet(serverStore, fresh.getSyncStatusSet(),
                                                  DataSyncStatusSet(serverStatus), c.peer, refuse, received,
                                                  serverStats))
        {
            fail("server refused a transaction made under the lock");
            return;
        }
        if (interrupted(mayInterrupt))
            return; // the server crashed before committing
        // The commit: until this line the server's database is as it was when the cycle began.
        _server.save(serverStore);
    }

    void check()
    {
        for (const auto& c : _clients)
        {
            // With equal counts, finding each of the server's ids in the client's rows proves that
            // both hold the same set.
            if (c.db.rows.size() != _server.rows.size())
            {
                fail(c.peer + " holds " + std::to_string(c.db.rows.size()) + " records, the server " +
                     std::to_string(_server.rows.size()));
                return;
            }
            for (const auto& [id, r] : _server.rows)
            {
                auto it = c.db.rows.find(id);
                if (it == c.db.rows.end() || !it->second->sameStamp(*r) || it->second->history != r->history ||
                    it->second->isDeleted() != r->isDeleted())
                {
                    fail(c.peer + " differs from the server at " + r->path);
                    return;
                }
            }
        }
        // No silent loss: every edit is in the final record or in a conflict copy.
        for (const auto& [id, edits] : _editsByRecord)
        {
            auto it = _server.rows.find(id);
            for (int e : edits)
            {
                // Because edit numbers are unique, a match in any client's conflict copy is
                // enough, whichever record the copy came from.
                bool kept = it != _server.rows.end() && it->second->history.count(e) > 0;
                for (const auto& c : _clients)
                    for (const auto& copy : c.conflictCopies)
                        kept = kept || copy.count(e) > 0;
                if (!kept)
                {
                    fail("edit " + std::to_string(e) + " was lost");
                    return;
                }
            }
        }
    }

    std::uint64_t _seed;
    SimulationOptions _options;
    std::mt19937_64 _rng;
    std::vector<Client> _clients;
    Persisted _server;
    // The expected result, kept outside the stores so that a fault in merging cannot alter it.
    std::map<Poco::UUID, std::set<int>> _editsByRecord;
    int _editCounter = 0;
    SimulationResult _result;
};

} // namespace

SimulationOptions optionsForSeed(std::uint64_t seed)
{
    SimulationOptions options;
    // Gives 2 to 4 clients and 80 to 239 steps. Seed 200 has 200 % 3 = 2 and 200 % 160 = 40, so 4
    // clients and 120 steps.
    options.clients = 2 + static_cast<int>(seed % 3);
    options.steps = 80 + static_cast<int>(seed % 160);
    return options;
}

SimulationResult runSyncSimulation(std::uint64_t seed, const SimulationOptions& options)
{
    // A new object for each call, so runs share no databases, counters or generator.
    return Simulation(seed, options).run();
}

} // namespace Nobrel::Test

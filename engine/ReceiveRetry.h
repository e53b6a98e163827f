#pragma once

namespace Nobrel::Sync {

class SyncProblems;
struct Delta;
struct SyncContext;

/// Within a cycle, once the records of its delta are all applied (none left in
/// delta): the first try of each server change set aside earlier that is due,
/// applied by itself (or kept as a conflict copy beside a local edit made
/// since). What fails again waits longer; what goes through no longer holds
/// back local changes of it.
///
/// Threading: the cycle's thread only.
void retryReceiveProblems(SyncContext& context, SyncProblems& problems, const Delta& delta);

} // namespace Nobrel::Sync

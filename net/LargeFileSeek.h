#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

namespace Nobrel {

/// Puts the write position of out at the absolute offset, in relative steps of
/// at most 2147483647 bytes so that stream implementations with a 32-bit seek
/// argument reach offsets beyond 2 GiB. Clears the stream's error state first.
/// False (and an error line on logger "root" for exceptions) when a step fails;
/// a negative offset always fails.
bool nobrelcbfs_largeFileSeekgOut(std::ostream& out, std::int64_t offset);

/// The same for the read position of in.
bool nobrelcbfs_largeFileSeekg(std::istream& in, std::int64_t offset);

} // namespace Nobrel

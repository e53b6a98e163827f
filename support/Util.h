#pragma once

#include <Poco/DateTime.h>
#include <Poco/UUID.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Nobrel::Util {

/// path followed by the platform's separator unless it already ends with one.
void addEndingSeparator(const std::string& path, std::string& result);

/// Splits at the last separator ('/' or '\'): "a/b/c" gives last "c", parent "a/b";
/// a path without separator gives last = path, parent empty. Trailing separators
/// are ignored.
void splitFolder(const std::string& path, std::string& last, std::string& parent);

/// Makes the executable's folder the working directory and returns it.
std::string setWorkingDirectoryToExePath();

std::string getUserHomePath();
std::string getDesktopPath();

/// Every '/' replaced by '\'.
std::string convertPathToWindows(const std::string& path);

/// Gives the owner read and write access (and search access on folders) to what
/// the program creates; group and other bits are left alone. The result is
/// advisory: callers ignore it.
bool setCustomPermissions(const std::string& path, bool recursive);

/// False for names no client of the server may hold. Besides the names the sync
/// never carries (empty, ".", "..", a separator, control characters), it refuses
/// what a Windows client of the same server could not create: the characters
/// <>:"|?*, the reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also
/// with an extension, any letter case) and a trailing dot or blank. Names longer
/// than 255 bytes are refused too.
bool isAllowedFile(const std::string& name);

/// Name-based UUID (version 5, SHA-1) in a fixed namespace, so every client and
/// the server derive the same id from the same text.
Poco::UUID createUUIDFromString(const std::string& text);

/// SHA-1 of text as 40 lowercase hexadecimal characters.
std::string getSHA1Hash(const std::string& text);

/// Checksum of length bytes of a file from start: SHA-256 as 64 lowercase
/// hexadecimal characters. The server's getchecksum uses this same function.
/// False when the file cannot be read that far or cancel becomes true.
bool getFileCRC(const std::string& path, std::string& checksum, std::int64_t start,
                std::int64_t length, const std::atomic<bool>* cancel = nullptr);

/// The same checksum of the next length bytes of a stream, read from where it
/// stands; false when it ends before them or cancel becomes true.
bool getStreamCRC(std::istream& in, std::string& checksum, std::int64_t length,
                  const std::atomic<bool>* cancel = nullptr);

/// SHA-256 text form of a byte range in memory (same text form as getFileCRC).
std::string getDataCRC(const void* bytes, std::size_t size);

/// Text from outside (a server, a file name), fit for a log line or the
/// activity list: control characters escaped as \xHH.
std::string printable(const std::string& text);

/// "512 bytes", "1.50 KB", "3.25 MB", "1.00 GB" (base 1024, precision decimals).
std::string readableFileSize(std::int64_t bytes, int precision);

/// "YYYY-MM-DD HH:MM:SS" in the local time zone.
std::string localTimeStrFromUTCTime(const Poco::DateTime& utc);

/// True when offered is newer than installed. Versions are dotted numbers,
/// compared component by component as numbers (missing components count as 0,
/// a component's leading digits are its value). With numeric false the
/// components are compared as text.
bool compareVersions(const std::string& installed, const std::string& offered, bool numeric);

/// Opens a URL or a folder with the desktop's default handler.
bool launchDefaultBrowser(const std::string& urlOrPath);

} // namespace Nobrel::Util

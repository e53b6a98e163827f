#pragma once

#include <cstddef>
#include <string>

namespace Nobrel::Data {

/// Base64 with the standard alphabet and padding, the one codec for every text
/// form that carries bytes (row files, protected secrets). Stored texts depend on
/// its exact output: one byte string has one text form and back.
///
/// Stateless; safe for concurrent use.
class Base64
{
public:
    /// The text form of size bytes at data.
    static std::string encode(const void* data, std::size_t size);
    static std::string encode(const std::string& bytes);
    /// Appends the text form of size bytes at data to out.
    static void append(std::string& out, const void* data, std::size_t size);
    /// Strict: padded, no blanks or line breaks, '=' only at the very end and the
    /// bits padding drops zero, so only what encode writes is read. False (out
    /// empty) for anything else.
    static bool decode(const std::string& text, std::string& out);
};

} // namespace Nobrel::Data

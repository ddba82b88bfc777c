// Counting the bytes a gzip or zlib stream in a file inflates to, without keeping them: the check
// of a compressed file's declared size against its data before anything is allocated for it.
#pragma once

#include <cstdint>

#include <QString>

namespace vorn {

// The bytes the gzip (or zlib) members from `offset` of `file` inflate to, counted up to `limit`
// (the count stops there, so a stream that inflates further costs no more time). A damaged stream
// ends the count where it fails. Memory: one input and one output buffer. Throws a ZException when
// the file does not open.
std::uint64_t countInflatedBytes(const QString& file, std::uint64_t offset, std::uint64_t limit);

}  // namespace vorn

// The text rendering of every segment of a CZI file (the "metadata" tag of CZI images): the file
// header, the metadata XML, the directory with every entry, each sub-block's header and metadata,
// the attachments with the content of the known kinds, and the CZI files that label and preview
// attachments hold, indented by four spaces per level.
#pragma once

#include <string>

class QString;

namespace vorn {

class CziSource;

// Attachments holding CZI files are rendered this many files deep; deeper ones give their entry
// lines only (with a warning).
inline constexpr int kMaxCziNestedFiles = 8;

// The rendering of the file. Throws "File does not exist" (also for what is not a regular file),
// "Invalid CZI file" for a file shorter than 544 bytes (with the system error text when one is
// set), "Invalid Segment ID", "Unknown Pixel Type", and "Invalid CZI file {}: ..." for a segment
// whose allocated size is negative or runs past the end of the file (or of the attachment that
// holds it) and for sizes and counts whose bytes run past the end of their segment.
std::string dumpSegments(const QString& file);
std::string dumpSegments(const CziSource& source);

}  // namespace vorn

// Text files written line by line (the puncta and SWC files): a header line, then one line after
// another, through a temporary file that replaces the target.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <QString>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"

namespace vorn {

// Writes header, then each line nextLine appends to its (cleared) argument until it returns false.
// Throws "Error while writing file header" or "Error while writing file" (with the errno text);
// a failure leaves the target as it was.
inline void writeTextLines(const QString& target, std::string_view header,
                           const std::function<bool(std::string& line)>& nextLine)
{
  writeThroughTempFile(target, [&](const QString& temp) {
    std::ofstream out;
    openFileForWriting(out, temp, std::ios_base::out | std::ios_base::trunc);
    out << header;
    if (!out)
      throw ZException("Error while writing file header", true);
    std::string line;
    while (line.clear(), nextLine(line)) {
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      if (!out)
        throw ZException("Error while writing file", true);
    }
    out.close();
    if (!out)
      throw ZException("Error while writing file", true);
  });
}

}  // namespace vorn

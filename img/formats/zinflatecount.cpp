/*
 * Inflates a zlib or gzip stream block by block into a scratch buffer that each round overwrites,
 * so just the running total survives and memory stays fixed however far the stream expands.
 */
#include "img/formats/zinflatecount.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <zlib.h>

#include "img/core/zfileutils.h"

namespace vorn {

std::uint64_t countInflatedBytes(const QString& file, std::uint64_t offset, std::uint64_t limit)
{
  const CFilePtr in = openCFile(file, QStringLiteral("rb"));
  if (std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0)
    return 0;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK)  // zlib or gzip framing
    return 0;
  // Built once inflateInit2 has succeeded, so inflateEnd runs on every return below.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, &inflateEnd);
  std::vector<unsigned char> input(std::size_t{1} << 16), output(std::size_t{1} << 18);
  std::uint64_t count = 0;
  for (;;) {
    if (zs.avail_in == 0) {
      const std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
      if (n == 0)
        return count;
      zs.next_in = input.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    while (zs.avail_in > 0) {
      zs.next_out = output.data();
      zs.avail_out = static_cast<uInt>(output.size());
      const int status = inflate(&zs, Z_NO_FLUSH);
      count += output.size() - zs.avail_out;
      // Tested after a whole output block is added, so the result can pass limit by up to 262143
      // bytes; compare it with less-than, not equality.
      if (count >= limit)
        return count;
      if (status == Z_STREAM_END) {
        // Another gzip member may follow, as gzip's reader allows.
        if (inflateReset(&zs) != Z_OK)
          return count;
      } else if (status != Z_OK) {
        return count;
      }
    }
  }
}

}  // namespace vorn

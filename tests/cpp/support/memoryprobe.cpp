// The child process of the peak-memory tests: builds an input image, runs an operation on a small
// image first (so that worker threads, their stacks and the libraries' own set-up exist before the
// measurement), then either stops ("baseline") or runs the operation on the input and keeps its
// result until it exits ("run"). The parent compares the two runs' peak resident sizes.
//
// vorn_memory_probe <baseline|run> <operation> <voxel type> <width> <height> <depth> [arguments...]
//   resize <desWidth> <desHeight> <desDepth> <interpolant> <antialiasing>
//   blockSum <tw> <th> <td>
//   blockDownsample <bw> <bh> <bd> <mode>
//   add | scale <factor> | project
//   read <file> <small file> (the input extents are unused; the small file is read to warm up)
//   refuse <file> <small file>: the read must fail with a ZException within the limits below (the
//   small file is read to warm up); prints the result's bytes as 1 when it does
// vorn_memory_probe refuse <file>: reads a file that must be refused; exits 0 when the read throws a
// ZException naming the file, 3 when it reads, 4 when the message does not name the file.
// A refused read runs under RLIMIT_AS (1 GiB beyond what the process has mapped before it; not under
// AddressSanitizer, which maps terabytes of shadow) and RLIMIT_CPU (60 seconds), so that a read that
// sizes memory from a header fails with bad_alloc (an abort here) rather than taking the machine's
// memory; a generous SIGALRM of 120 seconds ends a read that hangs without using the processor.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"

namespace {

using namespace vorn;

[[maybe_unused]] std::uint64_t mappedBytes()
{
  std::FILE* status = std::fopen("/proc/self/status", "r");
  std::uint64_t kib = 0;
  char line[256];
  while (status && std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmSize: %" SCNu64, &kib) == 1)
      break;
  if (status)
    std::fclose(status);
  return kib * 1024;
}

// The limits of a read that must be refused (see the file comment).
void limitRefusedRead()
{
#if !defined(__SANITIZE_ADDRESS__)
  // Every thread that allocates gets a malloc arena reserving 64 MiB of address space: worker
  // threads starting after the limit would fill it on a machine of many cores.
  ::mallopt(M_ARENA_MAX, 2);
  const rlimit memory{mappedBytes() + (std::uint64_t{1} << 30), RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  const rlimit cpu{60, 70};
  ::setrlimit(RLIMIT_CPU, &cpu);
  ::alarm(120);
}

// Every byte written, so the input's pages count in both runs alike.
Kelp makeInput(VoxelFormat format, std::uint64_t bytes, std::uint64_t w, std::uint64_t h, std::uint64_t d)
{
  Kelp img = Kelp::forOverwrite(KelpInfo(w, h, d, 1, 1, bytes, format));
  std::uint8_t* p = img.data(0);
  const std::uint64_t n = img.bytesPerTimePoint();
  std::uint32_t state = 12345;
  for (std::uint64_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    p[i] = static_cast<std::uint8_t>(state >> 24);
  }
  if (format == VoxelFormat::Float) {
    // Finite floating values: clear the top exponent bit of every voxel.
    for (std::uint64_t i = bytes - 1; i < n; i += bytes)
      p[i] &= 0x3F;
  }
  return img;
}

std::uint64_t arg(char** argv, int i)
{
  return std::strtoull(argv[i], nullptr, 10);
}

Kelp operate(const std::string& op, const Kelp& img, char** argv, int argc)
{
  if (op == "resize")
    return img.resize(arg(argv, 7), arg(argv, 8), arg(argv, 9), static_cast<Interpolant>(arg(argv, 10)),
                      arg(argv, 11) != 0, false, true);
  if (op == "blockSum")
    return img.blockSum(arg(argv, 7), arg(argv, 8), arg(argv, 9));
  if (op == "blockDownsample")
    return img.blockDownsample(arg(argv, 7), arg(argv, 8), arg(argv, 9), static_cast<ImgMergeMode>(arg(argv, 10)));
  if (op == "add")
    return img.arithmeticResult(ArithmeticOp::add, img);
  if (op == "scale")
    return img.arithmeticResult(ArithmeticOp::multiply, std::strtod(argv[7], nullptr));
  if (op == "project")
    return img.zMaxProjection();
  if (op == "read" && argc > 7)
    return Kelp(QString::fromLocal8Bit(argv[7]));
  if (op == "refuse" && argc > 7) {
    limitRefusedRead();
    try {
      (void)Kelp::readImgInfos(QString::fromLocal8Bit(argv[7]));
      (void)Kelp(QString::fromLocal8Bit(argv[7]));
    } catch (const ZException&) {
      return Kelp(KelpInfo(1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned));
    }
    std::fprintf(stderr, "%s was read\n", argv[7]);
    std::exit(3);
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "refuse") == 0) {
    limitRefusedRead();
    try {
      (void)Kelp(QString::fromLocal8Bit(argv[2]));
    } catch (const ZException& e) {
      std::printf("%s\n", e.what());
      return std::strstr(e.what(), argv[2]) ? 0 : 4;
    }
    return 3;
  }
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s <baseline|run> <operation> <type> <width> <height> <depth> [arguments]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], op = argv[2], type = argv[3];
  const VoxelFormat format = type[0] == 'u'   ? VoxelFormat::Unsigned
                             : type[0] == 'i' ? VoxelFormat::Signed
                                              : VoxelFormat::Float;
  const std::uint64_t bytes = std::strtoull(type.c_str() + 1, nullptr, 10) / 8;
  const std::uint64_t w = arg(argv, 4), h = arg(argv, 5), d = arg(argv, 6);
  {
    // The warm-up: the operation's kind of work on a small image (a small file).
    const Kelp small = makeInput(format, bytes, 64, 64, 4);
    if (op == "read" || op == "refuse")
      (void)Kelp(QString::fromLocal8Bit(argv[8]));
    else if (op == "resize")
      (void)small.resize(32, 40, 3, Interpolant::Cubic, true, false, true);
    else if (op == "blockSum")
      (void)small.blockSum(3, 3, 3);
    else if (op == "blockDownsample")
      (void)small.blockDownsample(2, 2, 2, ImgMergeMode::Mean);
    else
      (void)operate(op, small, argv, argc);
  }
  const Kelp input = op == "read" || op == "refuse" ? Kelp() : makeInput(format, bytes, w, h, d);
  if (mode == "run") {
    const Kelp result = operate(op, input, argv, argc);
    std::printf("%llu\n", static_cast<unsigned long long>(result.info().timeByteNumber() * result.info().numTimes));
  }
  return 0;
}

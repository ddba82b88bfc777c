// Peak memory of an operation, measured in child processes of vorn_memory_probe (memoryprobe.cpp):
// the peak resident size (ru_maxrss, from wait4) of a run of the operation minus that of a run that
// only builds the input, so the input, the libraries and the worker threads cancel out.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

extern char** environ;

namespace vorn::test {

struct ProbeRun
{
  bool ok = false;
  std::uint64_t peakBytes = 0;
  std::string output;  // what the child printed
};

inline ProbeRun runProbe(const std::vector<std::string>& args)
{
  ProbeRun result;
  int out[2];
  if (::pipe(out) != 0)
    return result;
  std::vector<std::string> all{VORN_TEST_MEMORY_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return result;
  }
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  struct rusage usage
  {};
  if (::wait4(pid, &status, 0, &usage) != pid)
    return result;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.peakBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return result;
}

struct PeakGrowth
{
  bool ok = false;
  std::int64_t growth = 0;        // bytes the operation's run peaked above the baseline run
  std::uint64_t outputBytes = 0;  // the result's voxel bytes
};

// probe arguments after the mode: <operation> <type> <width> <height> <depth> [arguments...]
inline PeakGrowth peakGrowth(const std::vector<std::string>& args)
{
  std::vector<std::string> baseline{"baseline"}, run{"run"};
  baseline.insert(baseline.end(), args.begin(), args.end());
  run.insert(run.end(), args.begin(), args.end());
  const ProbeRun b = runProbe(baseline);
  const ProbeRun r = runProbe(run);
  PeakGrowth g;
  g.ok = b.ok && r.ok;
  g.growth = static_cast<std::int64_t>(r.peakBytes) - static_cast<std::int64_t>(b.peakBytes);
  g.outputBytes = std::strtoull(r.output.c_str(), nullptr, 10);
  return g;
}

// The threads a child's parallel loops may use.
inline std::uint64_t probeThreads()
{
  return static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
}

// One row of a peak-memory table: the probe's arguments after the mode and the scratch the
// operation may hold beyond its result, given the threads its loops may use.
struct PeakCase
{
  std::string name;
  std::vector<std::string> args;
  std::uint64_t (*scratch)(std::uint64_t threads);
};

inline std::string peakCaseName(const ::testing::TestParamInfo<PeakCase>& info)
{
  return info.param.name;
}

// The operation's run peaks at most its result plus the case's scratch above the run that only
// builds the input. Sanitizer builds keep freed memory in quarantine and are not measured.
inline void expectPeakWithinResultAndScratch(const PeakCase& c)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak sizes are not meaningful under AddressSanitizer";
#endif
  const PeakGrowth g = peakGrowth(c.args);
  ASSERT_TRUE(g.ok) << "the probe failed";
  ASSERT_GT(g.outputBytes, 0u);
  const std::uint64_t scratch = c.scratch(probeThreads());
  EXPECT_LE(g.growth, static_cast<std::int64_t>(g.outputBytes + scratch))
    << "grew " << g.growth / 1048576.0 << " MiB for a result of " << g.outputBytes / 1048576.0 << " MiB";
}

// A file whose header claims more than its data hold is refused by a child process (vorn_memory_probe
// refuse, under RLIMIT_AS, RLIMIT_CPU and a wall-clock alarm for hangs) with a ZException naming
// it, within 256 MB of peak resident memory, libraries included.
inline void expectRefusedCheaply(const std::string& file)
{
  const ProbeRun r = runProbe({"refuse", file});
  EXPECT_TRUE(r.ok) << file << " was not refused in a ZException naming it: " << r.output;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(r.peakBytes, std::uint64_t{256} << 20) << file << " peaked at " << r.peakBytes / 1048576.0 << " MiB";
#endif
}

}  // namespace vorn::test

// The two flavours of the segmentation algorithm classes: KelpAlgorithm<true> reports progress into
// a reporter tree and can be cancelled, KelpAlgorithm<false> does neither. Kernels are written once
// for both flavours; their progress calls sit under `if constexpr (hasProgress)`.
#pragma once

#include <cstdint>

#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"
#include "img/runtime/kelpalgorithm.h"

namespace vorn {

template <bool withProgress>
class KelpAlgorithm;

// Without progress: a plain polymorphic object holding the number of logical processors.
template <>
class KelpAlgorithm<false> : public KelpAlgorithmBase
{
public:
  static constexpr bool hasProgress = false;

  KelpAlgorithm()
    : m_numProcessors(ZSystemInfo::instance().numProcessors)
  {
  }

  std::uint64_t numProcessors() const noexcept { return m_numProcessors; }

protected:
  std::uint64_t m_numProcessors;
};

// With progress: a reporter (a QObject without a meta-object of its own) that its caller may attach
// as a weighted child of another reporter; it then shares that reporter's cancellation token.
template <>
class KelpAlgorithm<true> : public KelpAlgorithmBaseWithProgressReporter
{
public:
  static constexpr bool hasProgress = true;

  std::uint64_t numProcessors() const noexcept { return m_numProcessors; }
  // Weight of the object's own progress in its total, and that progress.
  double scale() const noexcept { return m_scale; }
  double progress() const noexcept { return m_progress; }

  // setProgress(x) for the fractions of a per-voxel loop, with the cancellation test and the
  // minimum-step filter inline, so that the common case (nothing to report) costs a load and a
  // compare. Never used for the final 1.0.
  void offerProgress(double x)
  {
    if (m_cancellationToken.stop_requested()) [[unlikely]]
      throw ZCancellationException();
    if ((x - m_progress) * m_scale >= m_minimumStep) [[unlikely]]
      setProgress(x);
  }
};

}  // namespace vorn

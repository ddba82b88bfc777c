#include "img/stats/zstatisticsutils.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <type_traits>
#include <vector>

#include "img/core/zexception.h"
#include "img/core/zparallel.h"

namespace vorn {
namespace {

// Elements per chunk of a parallel reduction. Chunks are fixed by the range's length alone, so a
// result never depends on the thread count; a range of one chunk stays on the calling thread.
constexpr std::uint64_t kChunkElements = std::uint64_t{1} << 15;

// Independent accumulators per chunk: they let the compiler keep one vector of partial results
// without reassociating anything, and their fixed count keeps results equal across machines.
constexpr std::size_t kSumLanes = 8;

template <class T>
void checkNotEmpty(const T* first, const T* last)
{
  VORN_CHECK(first != last, "At least one sample is required");
}

// The median of a non-empty range of a 1- or 2-byte integer type from the count of every value.
template <class T>
double countingMedian(const T* first, const T* last)
{
  constexpr std::size_t kValues = std::size_t{1} << (8 * sizeof(T));
  constexpr auto kLowest = static_cast<std::int64_t>(std::numeric_limits<T>::lowest());
  std::vector<std::uint64_t> counts(kValues, 0);
  for (const T* p = first; p != last; ++p)
    ++counts[static_cast<std::size_t>(static_cast<std::int64_t>(*p) - kLowest)];
  const auto n = static_cast<std::uint64_t>(last - first);
  // The values of (0-based) ranks (n - 1) / 2 and n / 2: the middle one twice for an odd count.
  const std::uint64_t lowRank = (n - 1) / 2, highRank = n / 2;
  std::uint64_t seen = 0;
  std::int64_t low = 0;
  for (std::size_t v = 0; v < kValues; ++v) {
    if (counts[v] == 0)
      continue;
    if (seen <= lowRank && lowRank < seen + counts[v])
      low = static_cast<std::int64_t>(v) + kLowest;
    if (seen <= highRank && highRank < seen + counts[v]) {
      const double high = static_cast<double>(static_cast<std::int64_t>(v) + kLowest);
      return lowRank == highRank ? high : (static_cast<double>(low) + high) * 0.5;
    }
    seen += counts[v];
  }
  return 0.0;  // not reached: the ranks lie below n
}

// Integers of up to 32 bits are summed exactly in 64 bits within a chunk (2^15 elements of at
// most 2^32 each cannot overflow); the exact chunk sum then enters the double result. That is the
// double sum whenever double partial sums would be exact, and never less accurate otherwise.
template <class T>
using SumAccumulator = std::conditional_t<std::is_integral_v<T> && sizeof(T) <= 4, std::int64_t, double>;

// Sum of term(p[i]) over one chunk: lane k takes the elements k, k + kSumLanes, ... in order, and
// the lanes are joined pairwise in a fixed tree.
template <class Acc, class T, class Term>
double laneSum(const T* p, std::size_t n, Term term)
{
  Acc acc[kSumLanes] = {};
  std::size_t i = 0;
  for (; i + kSumLanes <= n; i += kSumLanes)
    for (std::size_t k = 0; k < kSumLanes; ++k)
      acc[k] += term(p[i + k]);
  for (std::size_t k = 0; i < n; ++i, ++k)
    acc[k] += term(p[i]);
  static_assert(kSumLanes == 8);
  return static_cast<double>(((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])));
}

// Sum of term(v) over [first, last) (not empty), accumulated in term's result type.
template <class T, class Term>
double chunkedSum(const T* first, const T* last, Term term)
{
  using Acc = std::invoke_result_t<Term, T>;
  return deterministicReduce(
    static_cast<std::uint64_t>(last - first), kChunkElements, 0.0,
    [&](std::size_t begin, std::size_t count) { return laneSum<Acc>(first + begin, count, term); },
    std::plus<double>{});
}

struct ToSummand
{
  template <class T>
  SumAccumulator<T> operator()(T v) const
  {
    return static_cast<SumAccumulator<T>>(v);
  }
};

// Extremum sentinels: for floats the infinities, so that NaN never enters a partial result
// (v < mn and mx < v are false for NaN). A float partial whose minimum exceeds its maximum has
// seen NaN only.
template <class T>
constexpr T minSentinel()
{
  if constexpr (std::is_floating_point_v<T>)
    return std::numeric_limits<T>::infinity();
  else
    return std::numeric_limits<T>::max();
}
template <class T>
constexpr T maxSentinel()
{
  if constexpr (std::is_floating_point_v<T>)
    return -std::numeric_limits<T>::infinity();
  else
    return std::numeric_limits<T>::lowest();
}

template <class T>
constexpr std::size_t kMinMaxLanes = std::max<std::size_t>(4, 32 / sizeof(T));

template <class T>
struct MinMax
{
  T mn = minSentinel<T>();
  T mx = maxSentinel<T>();

  void add(T v)
  {
    mn = v < mn ? v : mn;
    mx = mx < v ? v : mx;
  }
  void add(const MinMax& o)
  {
    mn = o.mn < mn ? o.mn : mn;
    mx = mx < o.mx ? o.mx : mx;
  }
};

// Extrema of one chunk, lane by lane as in laneSum; the selects compile to vector min and max.
template <class T>
MinMax<T> laneMinMax(const T* p, std::size_t n)
{
  constexpr std::size_t lanes = kMinMaxLanes<T>;
  T mn[lanes], mx[lanes];
  std::fill_n(mn, lanes, minSentinel<T>());
  std::fill_n(mx, lanes, maxSentinel<T>());
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (std::size_t k = 0; k < lanes; ++k) {
      const T v = p[i + k];
      mn[k] = v < mn[k] ? v : mn[k];
      mx[k] = mx[k] < v ? v : mx[k];
    }
  MinMax<T> r;
  for (; i < n; ++i)
    r.add(p[i]);
  for (std::size_t k = 0; k < lanes; ++k)
    r.add(MinMax<T>{mn[k], mx[k]});
  return r;
}

}  // namespace

template <VoxelValue T>
double parallel_sum(const T* first, const T* last)
{
  checkNotEmpty(first, last);
  return chunkedSum(first, last, ToSummand{});
}

template <VoxelValue T>
std::pair<T, T> parallel_minmax(const T* first, const T* last, std::ranges::less)
{
  checkNotEmpty(first, last);
  const MinMax<T> r = deterministicReduce(
    static_cast<std::uint64_t>(last - first), kChunkElements, MinMax<T>{},
    [&](std::size_t begin, std::size_t count) { return laneMinMax(first + begin, count); },
    [](MinMax<T> a, const MinMax<T>& b) {
      a.add(b);
      return a;
    });
  if constexpr (std::is_floating_point_v<T>) {
    if (r.mx < r.mn)
      return {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::quiet_NaN()};
  }
  return {r.mn, r.mx};
}

template <VoxelValue T>
double mean(const std::vector<T>& values)
{
  const T* first = values.data();
  const T* last = first + values.size();
  checkNotEmpty(first, last);
  return parallel_sum(first, last) / static_cast<double>(values.size());
}

template <VoxelValue T>
std::pair<double, double> meanAndStd(const T* first, const T* last)
{
  checkNotEmpty(first, last);
  const double n = static_cast<double>(last - first);
  const double mu = parallel_sum(first, last) / n;
  // Deviations from the final mean: unlike a one-pass moment update, no large mean cancels
  // against large squares.
  const double squares = chunkedSum(first, last, [mu](T v) {
    const double d = static_cast<double>(v) - mu;
    return d * d;
  });
  return {mu, std::sqrt(squares / n)};
}

template <VoxelValue T>
double median(T* first, T* last)
{
  checkNotEmpty(first, last);
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    // One counting pass over a table of every value finds the middle values exactly, far faster
    // than a selection over long ranges; the range is left as it is.
    if (last - first > (std::ptrdiff_t{1} << 16))
      return countingMedian(first, last);
  }
  T* end = last;
  if constexpr (std::is_floating_point_v<T>)
    end = std::partition(first, last, [](T v) { return v == v; });
  const std::size_t n = static_cast<std::size_t>(end - first);
  if (n == 0)
    return std::numeric_limits<double>::quiet_NaN();
  const std::size_t m = n / 2;
  if (n % 2 == 1) {
    std::nth_element(first, first + m, end);
    return static_cast<double>(first[m]);
  }
  std::nth_element(first, first + (m - 1), end);
  // Everything after the lower middle value is at least as large, so the upper one is their minimum.
  const T upper = *std::min_element(first + m, end);
  return (static_cast<double>(first[m - 1]) + static_cast<double>(upper)) * 0.5;
}

#define VORN_STATISTICS_INSTANCES_(T, Format, Bytes)                                                                   \
  template double parallel_sum<T>(const T*, const T*);                                                                 \
  template std::pair<T, T> parallel_minmax<T>(const T*, const T*, std::ranges::less);                                  \
  template double mean<T>(const std::vector<T>&);                                                                      \
  template std::pair<double, double> meanAndStd<T>(const T*, const T*);                                                \
  template double median<T>(T*, T*);
VORN_FOR_EACH_VOXEL_TYPE(VORN_STATISTICS_INSTANCES_)
#undef VORN_STATISTICS_INSTANCES_

}  // namespace vorn

// K-means clustering of the rows of a matrix under the squared Euclidean distance, optionally with
// one weight per point: greedy k-means++ seeding, Lloyd iterations and several independent
// attempts (in parallel on oneTBB), keeping the attempt with the lowest potential. Within an
// attempt the passes over the points run in parallel over fixed blocks of points, so the results
// do not depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <glog/logging.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include "img/cluster/zeigenutils.h"
#include "img/core/zrandom.h"

namespace vorn {

namespace detail {
// Points whose weight is below this (1000 machine epsilons) are dropped before clustering.
inline constexpr double kClusterWeightFloor = 2.220446049250313e-13;
// Two points whose squared distance is at or below this are the same point.
inline constexpr double kDistinctPointTolerance = 1e-12;
// Rows per block of the fused distance and assignment pass (the block's distances stay in L1).
inline constexpr Eigen::Index kDistanceBlockRows = 256;
// Points per block of the parallel passes of an attempt: the sums over the points (potential and
// centroid sums) are formed block by block, each in point order, and the block results added in
// block order. The blocks depend on the number of points only, so that one thread and many give
// the same bits.
inline constexpr Eigen::Index kPointBlockRows = 4096;

inline Eigen::Index pointBlockCount(Eigen::Index n, Eigen::Index rows = kPointBlockRows)
{
  return (n + rows - 1) / rows;
}

// Calls body(block) for every block of `rows` of n points, in parallel; each block's work is its own.
template <class Body>
void forEachPointBlock(Eigen::Index n, const Body& body, Eigen::Index rows = kPointBlockRows)
{
  const Eigen::Index blocks = pointBlockCount(n, rows);
  if (blocks <= 1) {
    for (Eigen::Index b = 0; b < blocks; ++b)
      body(b);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, blocks, 1), [&](const tbb::blocked_range<Eigen::Index>& r) {
    for (Eigen::Index b = r.begin(); b != r.end(); ++b)
      body(b);
  });
}

// sum_i values[i] (times weights[i] when weights is not null) over n values: each point block
// sums in eight lanes (lane i mod 8, combined as ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)), the
// block's last n mod 8 values added after in order), and the block sums are added in block order.
template <class T>
T blockedSum(const T* values, const T* weights, Eigen::Index n)
{
  const Eigen::Index blocks = pointBlockCount(n);
  std::vector<T> partial(static_cast<std::size_t>(blocks));
  forEachPointBlock(n, [&](Eigen::Index b) {
    const Eigen::Index begin = b * kPointBlockRows;
    const Eigen::Index len = std::min(kPointBlockRows, n - begin);
    const T* v = values + begin;
    const T* w = weights ? weights + begin : nullptr;
    T lane[8] = {};
    const Eigen::Index full = len / 8 * 8;
    for (Eigen::Index i = 0; i < full; i += 8) {
      if (w) {
        for (int l = 0; l < 8; ++l)
          lane[l] += v[i + l] * w[i + l];
      } else {
        for (int l = 0; l < 8; ++l)
          lane[l] += v[i + l];
      }
    }
    T sum = ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
    for (Eigen::Index i = full; i < len; ++i)
      sum += w ? v[i] * w[i] : v[i];
    partial[static_cast<std::size_t>(b)] = sum;
  });
  T total = T(0);
  for (const T p : partial)
    total += p;
  return total;
}
}  // namespace detail

namespace detail {
// The nearest of k centroids (row-major, d coordinates each) to each of kDistanceBlockRows points
// given by their d coordinate columns: best and label (the index as a scalar, so that the selects
// run on vectors of one width) per point; distance is scratch. Distances sum the squared
// coordinate differences in column order, as ZDistanceEuclideanSquared::toRow does. Loops of a
// fixed length over non-aliasing buffers, which the compiler vectorises.
// out = squared differences of kDistanceBlockRows coordinates from c (first column), or += them.
template <class T>
void squaredDifferencesInBlock(const T* __restrict x, T c, T* __restrict out, bool add)
{
  constexpr Eigen::Index kBlock = kDistanceBlockRows;
  if (add) {
    for (Eigen::Index i = 0; i < kBlock; ++i) {
      const T diff = x[i] - c;
      out[i] += diff * diff;
    }
  } else {
    for (Eigen::Index i = 0; i < kBlock; ++i) {
      const T diff = x[i] - c;
      out[i] = diff * diff;
    }
  }
}

// The nearest of k centroids (row-major, d coordinates each) to each of kDistanceBlockRows points
// given by their d coordinate columns: best and label (the index as a scalar, so that the selects
// run on vectors of one width) per point; distance is scratch. Distances sum the squared
// coordinate differences in column order, as ZDistanceEuclideanSquared::toRow does. Loops of a
// fixed length over buffers that do not alias, which the compiler vectorises.
template <class T>
void nearestInBlock(const T* const* columns, Eigen::Index d, const T* centroids, Eigen::Index k, T* __restrict best,
                    T* __restrict label, T* __restrict distance)
{
  constexpr Eigen::Index kBlock = kDistanceBlockRows;
  for (Eigen::Index j = 0; j < k; ++j) {
    T* out = j == 0 ? best : distance;
    const T* centroid = centroids + j * d;
    if (d == 0)
      std::fill(out, out + kBlock, T(0));
    for (Eigen::Index l = 0; l < d; ++l)
      squaredDifferencesInBlock(columns[l], centroid[l], out, l > 0);
    if (j == 0) {
      std::fill(label, label + kBlock, T(0));
      continue;
    }
    // Two passes of one select each (the labels first, against the old best): that form vectorises.
    const T index = static_cast<T>(j);
    for (Eigen::Index i = 0; i < kBlock; ++i)
      label[i] = distance[i] < best[i] ? index : label[i];
    for (Eigen::Index i = 0; i < kBlock; ++i)
      best[i] = distance[i] < best[i] ? distance[i] : best[i];
  }
}
}  // namespace detail

// Squared Euclidean distance between the rows of point and centroid matrices, and the centroid
// rule that goes with it (means of the members). Stateless.
template <class T>
struct ZDistanceEuclideanSquared
{
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
  using Labels = std::vector<std::int32_t>;

  // out(i) = squared distance of row i of x to the row c: the column 0 term first, then the
  // terms of the further columns added in order. Every distance of the clustering is this sum.
  template <class DX, class DC, class DO>
  static void toRow(const Eigen::MatrixBase<DX>& x, const Eigen::MatrixBase<DC>& c, Eigen::DenseBase<DO>& out)
  {
    if (x.cols() == 0) {
      out.setZero();
      return;
    }
    out.derived().array() = (x.col(0).array() - c(0)).square();
    for (Eigen::Index l = 1; l < x.cols(); ++l)
      out.derived().array() += (x.col(l).array() - c(l)).square();
  }
  template <class DX, class DC, class DO>
  static void toRow(const Eigen::MatrixBase<DX>& x, const Eigen::MatrixBase<DC>& c, Eigen::DenseBase<DO>&& out)
  {
    toRow(x, c, out);
  }

  // Squared distance between two rows, summed as toRow sums it.
  template <class DA, class DB>
  static T between(const Eigen::MatrixBase<DA>& a, const Eigen::MatrixBase<DB>& b)
  {
    T sum = T(0);
    for (Eigen::Index l = 0; l < a.size(); ++l) {
      const T diff = a(l) - b(l);
      sum += diff * diff;
    }
    return sum;
  }

  // n x m matrix of the squared distances between the n rows of x and the m rows of c.
  template <class DX, class DC>
  Matrix operator()(const Eigen::MatrixBase<DX>& x, const Eigen::MatrixBase<DC>& c) const
  {
    Matrix out(x.rows(), c.rows());
    for (Eigen::Index j = 0; j < c.rows(); ++j)
      toRow(x, c.row(j), out.col(j));
    return out;
  }

  // labels(i) = the row of c nearest to row i of x (the lowest index on ties), best(i) its squared
  // distance. Equal to the arg-min of each row of operator()(x, c), without building that matrix:
  // blocks of rows keep their distances in L1 while every centroid is compared.
  void nearest(const Matrix& x, const Matrix& c, Labels& labels, Vector& best) const
  {
    constexpr Eigen::Index kBlock = detail::kDistanceBlockRows;
    static_assert(detail::kPointBlockRows % kBlock == 0);
    const Eigen::Index n = x.rows();
    const Eigen::Index d = x.cols();
    const Eigen::Index k = c.rows();
    labels.assign(static_cast<std::size_t>(n), 0);
    best.resize(n);
    if (k == 0) {
      best.setConstant(std::numeric_limits<T>::infinity());
      return;
    }
    // Centroids row by row, and the columns of the last, partial block padded to a whole one.
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> centroids = c;
    // Every point's result is its own: the point blocks run in parallel.
    detail::forEachPointBlock(n, [&](Eigen::Index pointBlock) {
      const Eigen::Index end = std::min(n, (pointBlock + 1) * detail::kPointBlockRows);
      Eigen::Matrix<T, kBlock, Eigen::Dynamic> tail;
      std::vector<const T*> columns(static_cast<std::size_t>(d));
      alignas(64) T blockBest[kBlock];
      alignas(64) T blockLabel[kBlock];
      alignas(64) T distance[kBlock];
      for (Eigen::Index b = pointBlock * detail::kPointBlockRows; b < end; b += kBlock) {
        const Eigen::Index len = std::min(kBlock, n - b);
        if (len == kBlock) {
          for (Eigen::Index l = 0; l < d; ++l)
            columns[static_cast<std::size_t>(l)] = x.col(l).data() + b;
        } else {
          tail.setZero(kBlock, d);
          tail.topRows(len) = x.middleRows(b, len);
          for (Eigen::Index l = 0; l < d; ++l)
            columns[static_cast<std::size_t>(l)] = tail.col(l).data();
        }
        detail::nearestInBlock(columns.data(), d, centroids.data(), k, blockBest, blockLabel, distance);
        std::copy(blockBest, blockBest + len, best.data() + b);
        for (Eigen::Index i = 0; i < len; ++i)
          labels[static_cast<std::size_t>(b + i)] = static_cast<std::int32_t>(blockLabel[i]);
      }
    });
  }

  // Replaces every centroid row by the mean of the points labelled with it. A centroid without
  // points keeps its row, so that no centroid ever becomes 0/0.
  template <class DX>
  void computeCentroids(const Eigen::MatrixBase<DX>& x, const Labels& labels, Matrix& centroids) const
  {
    accumulate(x, static_cast<const T*>(nullptr), labels, centroids);
  }

  // The same with the weighted means (the first x.rows() entries of weights).
  template <class DX>
  void computeCentroids(const Eigen::MatrixBase<DX>& x, const Vector& weights, const Labels& labels,
                        Matrix& centroids) const
  {
    accumulate(x, weights.data(), labels, centroids);
  }

private:
  // Sums per class over each point block walk its points in order (column by column, which keeps
  // each class sum's order); the blocks run in parallel and their sums are added in block order.
  template <class DX>
  static void accumulate(const Eigen::MatrixBase<DX>& x, const T* weights, const Labels& labels, Matrix& centroids)
  {
    const Eigen::Index k = centroids.rows();
    const Eigen::Index d = x.cols();
    const Eigen::Index n = x.rows();
    // Per block: k masses, then d columns of k sums. Blocks of many classes hold more points, so
    // that the block sums take at most a quarter of the points' room.
    const Eigen::Index stride = k * (d + 1);
    const Eigen::Index rows = std::max(detail::kPointBlockRows, 4 * stride);
    const Eigen::Index blocks = detail::pointBlockCount(n, rows);
    Matrix partial = Matrix::Zero(stride, blocks);
    detail::forEachPointBlock(
      n,
      [&](Eigen::Index b) {
        const Eigen::Index begin = b * rows;
        const Eigen::Index end = std::min(n, begin + rows);
        T* mass = partial.col(b).data();
        for (Eigen::Index i = begin; i < end; ++i)
          mass[labels[i]] += weights ? weights[i] : T(1);
        for (Eigen::Index l = 0; l < d; ++l) {
          T* sum = mass + k * (l + 1);
          if (weights) {
            for (Eigen::Index i = begin; i < end; ++i)
              sum[labels[i]] += weights[i] * x(i, l);
          } else {
            for (Eigen::Index i = begin; i < end; ++i)
              sum[labels[i]] += x(i, l);
          }
        }
      },
      rows);
    Vector total = Vector::Zero(stride);
    for (Eigen::Index b = 0; b < blocks; ++b)
      total += partial.col(b);
    for (Eigen::Index j = 0; j < k; ++j) {
      if (total(j) > T(0)) {
        for (Eigen::Index l = 0; l < d; ++l)
          centroids(j, l) = total(k * (l + 1) + j) / total(j);
      }
    }
  }
};

namespace detail {

// The input checks of the clustering classes: no classes or no points (logged with noDataText), or
// fewer weights than points, are logged at ERROR and refused.
inline bool clusterInputUsable(std::uint64_t nclasses, Eigen::Index points, bool useWeights, Eigen::Index weightCount,
                               const char* noDataText = "number of class or number of data points is 0")
{
  if (nclasses == 0 || points == 0) {
    LOG(ERROR) << noDataText;
    return false;
  }
  if (useWeights && weightCount < points) {
    LOG(ERROR) << "weight data is not enough: number of weight value is " << weightCount
               << " , number of data points is " << points;
    return false;
  }
  return true;
}

// Points with a NaN or infinite coordinate, and NaN or infinite weights of the points (when
// `weights` is given, holding at least as many as there are points), are refused as the other data
// errors: no seeding can draw by distances or weights that are not finite, and no covariance or
// potential made of them means anything.
template <class Matrix, class Vector>
bool clusterDataFinite(const Matrix& x, const Vector* weights)
{
  if (!x.allFinite()) {
    LOG(ERROR) << "data points hold a NaN or infinite coordinate";
    return false;
  }
  if (weights && !weights->head(x.rows()).allFinite()) {
    LOG(ERROR) << "weights hold a NaN or infinite value";
    return false;
  }
  return true;
}

// When some of the first data.rows() weights is below the weight floor, copies the points whose
// weight is not below it (NaN weights stay), in order, with their weights, and returns true. A
// weight vector shorter than the points is not read.
template <class Matrix, class Vector>
bool dropPointsBelowWeightFloor(const Matrix& data, const Vector& weights, Matrix& keptData, Vector& keptWeights)
{
  using T = typename Vector::Scalar;
  const Eigen::Index n = data.rows();
  if (weights.size() < n || !(weights.head(n).array() < T(kClusterWeightFloor)).any())
    return false;
  std::vector<Eigen::Index> kept;
  kept.reserve(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!(weights(i) < T(kClusterWeightFloor)))
      kept.push_back(i);
  }
  keptData = data(kept, Eigen::all);
  keptWeights = weights(kept);
  return true;
}

// Collects the distinct points of x in order of first appearance into `distinct` (a point within
// the distinct-point tolerance of a collected one is the same point), stopping as soon as k + 1
// are found. Returns the number found; `distinct` keeps exactly those rows.
template <class Dist, class Matrix>
Eigen::Index collectDistinctPoints(const Matrix& x, std::uint64_t k, Matrix& distinct)
{
  using T = typename Matrix::Scalar;
  const Eigen::Index n = x.rows();
  // Room for k + 1 points, never more than the points there are.
  const Eigen::Index room = k < static_cast<std::uint64_t>(n) ? static_cast<Eigen::Index>(k) + 1 : n;
  distinct.resize(room, x.cols());
  distinct.row(0) = x.row(0);
  Eigen::Index found = 1;
  for (Eigen::Index i = 1; i < n && found < room; ++i) {
    bool duplicate = false;
    for (Eigen::Index r = 0; r < found && !duplicate; ++r)
      duplicate = Dist::between(x.row(i), distinct.row(r)) <= T(kDistinctPointTolerance);
    if (!duplicate)
      distinct.row(found++) = x.row(i);
  }
  distinct.conservativeResize(found, x.cols());
  return found;
}

}  // namespace detail

// The result of one k-means attempt. A fresh model has no centroids and the largest finite potential.
template <class T>
struct ZKmeansModel
{
  Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> centroids;
  Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> initialCentroids;
  std::vector<std::int32_t> labels;
  double potential = std::numeric_limits<double>::max();

  // Whether this model replaces `best`: any model replaces an empty one, else only a strictly
  // lower potential does (so among equal potentials the earlier attempt stays).
  bool betterThan(const ZKmeansModel& best) const
  {
    return centroids.rows() > 0 && (best.centroids.rows() == 0 || potential < best.potential);
  }
};

template <class T, class T2, class Dist>
struct _ZKmeansReduce;

// K-means over the rows of a borrowed n x d matrix (and a borrowed weight vector), which must
// outlive the object. T is the scalar of points and centroids; T2 enters no computation; Dist is
// the distance (ZDistanceEuclideanSquared<T>). Nothing is thrown: invalid data are logged at ERROR
// when the object is built, and fit returns -1.
//
// The members are the object's interface: a creator may set m_verbose (0 silent, 1 every iteration
// and the result, 2 the result) and m_initCentroids (the seeding function) before fit.
template <class T, class T2, class Dist>
class ZKmeans
{
public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
  using Labels = std::vector<std::int32_t>;
  using Model = ZKmeansModel<T>;
  // Fills the k rows of the k x d matrix with the initial centroids of one attempt.
  using InitFunction = void (*)(const ZKmeans&, Matrix&);

  // Clustering with weights (one per point; points below 2.220446049250313e-13 are dropped).
  ZKmeans(const Matrix& data, const Vector& weights, std::uint64_t nclasses, std::uint64_t attempts,
          const ZTermCriteria& termCriteria);
  // Clustering without weights.
  ZKmeans(const Matrix& data, std::uint64_t nclasses, std::uint64_t attempts, const ZTermCriteria& termCriteria);

  // The data and weights are borrowed: temporaries would dangle.
  ZKmeans(Matrix&&, const Vector&, std::uint64_t, std::uint64_t, const ZTermCriteria&) = delete;
  ZKmeans(const Matrix&, Vector&&, std::uint64_t, std::uint64_t, const ZTermCriteria&) = delete;
  ZKmeans(Matrix&&, Vector&&, std::uint64_t, std::uint64_t, const ZTermCriteria&) = delete;
  ZKmeans(Matrix&&, std::uint64_t, std::uint64_t, const ZTermCriteria&) = delete;
  // The data pointers may point into the object itself.
  ZKmeans(const ZKmeans&) = delete;
  ZKmeans& operator=(const ZKmeans&) = delete;

  // Runs every attempt and keeps the one with the lowest potential (the earliest among equals);
  // returns its potential, or -1.0 when the data hold no more distinct points than classes (the
  // results are then the distinct points and each point's nearest one). An attempt count of 0 runs
  // one attempt; every attempt runs at least its seeding iteration and assignment.
  double fit();

  // One complete attempt (seeding and Lloyd iterations) on the object's data.
  Model runAttempt() const;

  // Greedy k-means++: the first centroid uniformly at random, each further one the best of five
  // draws proportional to the squared distance from the centroids so far (draws that repeat a
  // centroid are redrawn and not counted), the best being the lowest (weighted) potential.
  static void initKmeansPlusPlus(const ZKmeans& kmeans, Matrix& centroids);

  // The data check: true when the data hold more than k distinct points; otherwise lowers k to the
  // number of distinct points (or to 0 for no classes, no points or too few weights).
  bool checkData();

  const Matrix& centroids() const { return m_centroids; }
  const Labels& labels() const { return m_labels; }

  Matrix m_centroids;
  Matrix m_initialCentroids;
  Labels m_labels;
  Matrix m_ownData;
  Vector m_ownWeights;
  const Matrix* m_pData = nullptr;
  const Vector* m_pWeights = nullptr;
  std::uint64_t m_nclasses = 0;
  std::uint64_t m_attempts = 0;
  ZTermCriteria m_termCriteria;
  Dist m_distance;
  InitFunction m_initCentroids = nullptr;
  bool m_dataValid = false;
  Matrix m_fallbackCentroids;
  Labels m_fallbackLabels;
  std::int32_t m_verbose = 0;
  bool m_useWeights = false;

private:
  // One attempt; attemptNumber (the sequential path) selects the log form that names the attempt.
  Model attempt(const std::uint64_t* attemptNumber) const;
};

// The body of the parallel reduction over attempt numbers: runs the attempts of its sub-ranges in
// order and keeps the best model; a join keeps the left model unless the right one is strictly better.
template <class T, class T2, class Dist>
struct _ZKmeansReduce
{
  using Kmeans = ZKmeans<T, T2, Dist>;

  explicit _ZKmeansReduce(const Kmeans& kmeans)
    : m_kmeans(&kmeans)
  {
  }
  _ZKmeansReduce(_ZKmeansReduce& other, tbb::split)
    : m_kmeans(other.m_kmeans)
  {
  }

  void operator()(const tbb::blocked_range<std::uint64_t>& range)
  {
    for (std::uint64_t a = range.begin(); a != range.end(); ++a) {
      ZKmeansModel<T> model = m_kmeans->runAttempt();
      if (model.betterThan(m_best))
        m_best = std::move(model);
    }
  }

  void join(_ZKmeansReduce& rhs)
  {
    if (rhs.m_best.betterThan(m_best))
      m_best = std::move(rhs.m_best);
  }

  const Kmeans* m_kmeans;
  ZKmeansModel<T> m_best;
};

// ---------------------------------------------------------------------------------------------------

template <class T, class T2, class Dist>
ZKmeans<T, T2, Dist>::ZKmeans(const Matrix& data, const Vector& weights, std::uint64_t nclasses, std::uint64_t attempts,
                              const ZTermCriteria& termCriteria)
  : m_nclasses(nclasses)
  , m_attempts(attempts)
  , m_termCriteria(termCriteria)
  , m_useWeights(true)
{
  m_pData = &data;
  m_pWeights = &weights;
  if (detail::dropPointsBelowWeightFloor(data, weights, m_ownData, m_ownWeights)) {
    m_pData = &m_ownData;
    m_pWeights = &m_ownWeights;
  }
  checkData();
  m_initCentroids = &ZKmeans::initKmeansPlusPlus;
}

template <class T, class T2, class Dist>
ZKmeans<T, T2, Dist>::ZKmeans(const Matrix& data, std::uint64_t nclasses, std::uint64_t attempts,
                              const ZTermCriteria& termCriteria)
  : m_pData(&data)
  , m_nclasses(nclasses)
  , m_attempts(attempts)
  , m_termCriteria(termCriteria)
{
  checkData();
  m_initCentroids = &ZKmeans::initKmeansPlusPlus;
}

template <class T, class T2, class Dist>
bool ZKmeans<T, T2, Dist>::checkData()
{
  const Matrix& x = *m_pData;
  if (!detail::clusterInputUsable(m_nclasses, x.rows(), m_useWeights, m_useWeights ? m_pWeights->size() : 0) ||
      !detail::clusterDataFinite(x, m_useWeights ? m_pWeights : nullptr)) {
    m_dataValid = false;
    m_nclasses = 0;
    return false;
  }
  const Eigen::Index found = detail::collectDistinctPoints<Dist>(x, m_nclasses, m_fallbackCentroids);
  if (static_cast<std::uint64_t>(found) > m_nclasses) {
    m_dataValid = true;
    return true;
  }
  m_dataValid = false;
  m_nclasses = static_cast<std::uint64_t>(found);
  Vector best;
  m_distance.nearest(x, m_fallbackCentroids, m_fallbackLabels, best);
  return false;
}

template <class T, class T2, class Dist>
void ZKmeans<T, T2, Dist>::initKmeansPlusPlus(const ZKmeans& kmeans, Matrix& centroids)
{
  const Matrix& x = *kmeans.m_pData;
  const Eigen::Index n = x.rows();
  const auto k = static_cast<Eigen::Index>(kmeans.m_nclasses);
  const bool weighted = kmeans.m_useWeights;
  centroids.resize(k, x.cols());
  if (k == 0 || n == 0)
    return;
  std::mt19937_64& engine = threadRandomEngine();
  std::uniform_int_distribution<std::uint64_t> pickFirst(0, static_cast<std::uint64_t>(n - 1));
  centroids.row(0) = x.row(static_cast<Eigen::Index>(pickFirst(engine)));

  // nearest(i): squared distance of point i to the closest centroid chosen so far.
  // The distances of the points to a candidate run over the point blocks in parallel, and every
  // sum over the points is a blocked sum.
  const T* weights = weighted ? kmeans.m_pWeights->data() : nullptr;
  Vector nearest(n);
  detail::forEachPointBlock(n, [&](Eigen::Index b) {
    const Eigen::Index begin = b * detail::kPointBlockRows;
    const Eigen::Index len = std::min(detail::kPointBlockRows, n - begin);
    Dist::toRow(x.middleRows(begin, len), centroids.row(0), nearest.segment(begin, len));
  });
  T range = detail::blockedSum(nearest.data(), static_cast<const T*>(nullptr), n);
  Vector trial(n);
  Vector bestTrial(n);
  const T tolerance = T(detail::kDistinctPointTolerance);
  for (Eigen::Index c = 1; c < k; ++c) {
    // A draw whose point is within the tolerance of a centroid is redrawn; when every point is,
    // no redraw could succeed and the draw stands.
    const bool anyNewPoint = (nearest.array() > tolerance).any();
    Eigen::Index bestIndex = 0;
    T bestPotential = T(0);
    for (int trials = 0; trials < 5;) {
      std::uniform_real_distribution<T> draw(T(0), range);
      T r = draw(engine);
      Eigen::Index candidate = n - 1;
      for (Eigen::Index i = 0; i + 1 < n; ++i) {
        if (nearest(i) >= r) {
          candidate = i;
          break;
        }
        r -= nearest(i);
      }
      if (nearest(candidate) <= tolerance && anyNewPoint)
        continue;
      detail::forEachPointBlock(n, [&](Eigen::Index b) {
        const Eigen::Index begin = b * detail::kPointBlockRows;
        const Eigen::Index len = std::min(detail::kPointBlockRows, n - begin);
        auto out = trial.segment(begin, len);
        Dist::toRow(x.middleRows(begin, len), x.row(candidate), out);
        out = out.cwiseMin(nearest.segment(begin, len));
      });
      const T potential = detail::blockedSum(trial.data(), weights, n);
      if (trials == 0 || potential < bestPotential) {
        bestIndex = candidate;
        bestPotential = potential;
        std::swap(trial, bestTrial);
      }
      ++trials;
    }
    centroids.row(c) = x.row(bestIndex);
    std::swap(nearest, bestTrial);
    range = detail::blockedSum(nearest.data(), static_cast<const T*>(nullptr), n);
  }
}

template <class T, class T2, class Dist>
typename ZKmeans<T, T2, Dist>::Model ZKmeans<T, T2, Dist>::attempt(const std::uint64_t* attemptNumber) const
{
  const Matrix& x = *m_pData;
  const Eigen::Index n = x.rows();
  Model model;
  model.initialCentroids.resize(static_cast<Eigen::Index>(m_nclasses), x.cols());
  Vector best;
  Matrix previous;
  double change = std::numeric_limits<double>::max();
  // The seeding iteration and its assignment always run, so a model is never empty.
  for (std::uint64_t i = 0; i == 0 || !m_termCriteria.shouldStop(i, change); ++i) {
    if (i == 0) {
      m_initCentroids(*this, model.initialCentroids);
      model.centroids = model.initialCentroids;
    } else {
      previous = model.centroids;
      if (m_useWeights)
        m_distance.computeCentroids(x, *m_pWeights, model.labels, model.centroids);
      else
        m_distance.computeCentroids(x, model.labels, model.centroids);
      const Vector moves = (model.centroids - previous).rowwise().squaredNorm();
      change = moves.hasNaN() ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(moves.maxCoeff());
    }
    m_distance.nearest(x, model.centroids, model.labels, best);
    model.potential = static_cast<double>(
      detail::blockedSum(best.data(), m_useWeights ? m_pWeights->data() : static_cast<const T*>(nullptr), n));
    if (m_verbose == 1) {
      if (attemptNumber)
        LOG(INFO) << "KMeans attempt " << *attemptNumber << " Iter: " << i << " Potential: " << model.potential;
      else
        LOG(INFO) << "KMeans Iter: " << i << " Potential: " << model.potential;
      LOG(INFO) << "KMeans Centroids:\n" << model.centroids;
    }
  }
  return model;
}

template <class T, class T2, class Dist>
typename ZKmeans<T, T2, Dist>::Model ZKmeans<T, T2, Dist>::runAttempt() const
{
  return attempt(nullptr);
}

template <class T, class T2, class Dist>
double ZKmeans<T, T2, Dist>::fit()
{
  const bool verbose = m_verbose == 1 || m_verbose == 2;
  if (!m_dataValid) {
    m_centroids = m_fallbackCentroids;
    m_initialCentroids = m_fallbackCentroids;
    m_labels = m_fallbackLabels;
    if (verbose) {
      LOG(INFO) << "KMeans Data is not enough";
      LOG(INFO) << "KMeans Final Centroids:\n" << m_centroids;
      LOG(INFO) << "KMeans Final Potential: 0";
    }
    return -1.0;
  }
  const std::int32_t type = m_termCriteria.type;
  // The change measure is a squared distance.
  if (type == 1 || type == 2) {
    const double tolerance = std::max(0.0, m_termCriteria.tolerance);
    m_termCriteria.tolerance = tolerance * tolerance;
  }
  if (type == 0 || type == 2)
    m_termCriteria.maxIterations = std::max<std::uint64_t>(2, m_termCriteria.maxIterations);
  if (m_nclasses == 1) {
    m_attempts = 1;
    m_termCriteria.maxIterations = 2;
  }
  if (m_attempts == 0)
    m_attempts = 1;

  Model best;
  if (m_attempts > 1) {
    _ZKmeansReduce<T, T2, Dist> body(*this);
    tbb::parallel_reduce(tbb::blocked_range<std::uint64_t>(0, m_attempts, 1), body, tbb::auto_partitioner());
    best = std::move(body.m_best);
  } else {
    for (std::uint64_t a = 0; a < m_attempts; ++a) {
      Model model = attempt(&a);
      if (model.betterThan(best))
        best = std::move(model);
    }
  }
  m_centroids = std::move(best.centroids);
  m_initialCentroids = std::move(best.initialCentroids);
  m_labels = std::move(best.labels);
  if (verbose) {
    LOG(INFO) << "KMeans Initial Centroids:\n" << m_initialCentroids;
    LOG(INFO) << "KMeans Final Centroids:\n" << m_centroids;
    LOG(INFO) << "KMeans Final Potential: " << best.potential;
  }
  return best.potential;
}

extern template class ZKmeans<double, float, ZDistanceEuclideanSquared<double>>;
extern template class ZKmeans<double, double, ZDistanceEuclideanSquared<double>>;

}  // namespace vorn

// Matrix helpers shared by the clustering classes: the stop criterion of iterative fits, a zero
// test, the log-determinant, the numerical rank, weighted means, plain and weighted covariances of
// point sets and a tolerant ordering of vectors. Points are the rows of a column-major matrix;
// weights a column.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SVD>
#include <glog/logging.h>

#include "img/core/zexception.h"

namespace vorn {

// Stop criterion of an iterative fit: type 0 caps the iteration count, type 1 stops on a change
// measure at or below the tolerance (no cap), type 2 at whichever of the two comes first (there the
// change must be strictly below the tolerance). Every caller uses {2, 200, 1e-5}.
struct ZTermCriteria
{
  std::int32_t type = 2;
  std::uint64_t maxIterations = 200;
  double tolerance = 1e-5;

  // Whether the iteration after `iteration` completed ones must not run, given the fit's change
  // measure. A change that is not a number never satisfies the tolerance; unknown types stop.
  bool shouldStop(std::uint64_t iteration, double change) const
  {
    switch (type) {
      case 0:
        return iteration >= maxIterations;
      case 1:
        return change <= tolerance;
      case 2:
        return iteration >= maxIterations || change < tolerance;
      default:
        return true;
    }
  }
};

// True when m has no coefficients or every coefficient's magnitude is strictly below thre (a NaN
// coefficient makes it false). Throws ZException when thre is negative or NaN.
template <class Derived>
bool isZero(const Eigen::MatrixBase<Derived>& m,
            typename Derived::RealScalar thre = std::numeric_limits<typename Derived::RealScalar>::epsilon())
{
  using T = typename Derived::RealScalar;
  VORN_CHECK(thre >= T(0));
  if (m.size() == 0)
    return true;
  return (m.derived().array().abs() < thre).all();
}

// Natural logarithm of the determinant of a symmetric positive definite matrix, from its Cholesky
// factor (only the lower triangle is read). A matrix that is not positive definite logs an error
// and gives 0.0; a 0 x 0 matrix gives 0.0. Throws ZException for a matrix that is not square.
template <class Derived>
typename Derived::RealScalar logdet(const Eigen::MatrixBase<Derived>& m)
{
  using T = typename Derived::RealScalar;
  VORN_CHECK(m.rows() == m.cols(), "logdet needs a square matrix");
  const Eigen::LLT<typename Derived::PlainObject> llt(m);
  if (llt.info() != Eigen::Success) {
    LOG(ERROR) << "logdet: Matrix is not positive definite";
    return T(0);
  }
  const auto& l = llt.matrixLLT();
  T sum = T(0);
  for (Eigen::Index i = 0; i < std::min(l.rows(), l.cols()); ++i)
    sum += std::log(l(i, i));
  return T(2) * sum;
}

// Numerical rank from the singular values (two-sided Jacobi SVD, column-pivoting QR
// preconditioning): the count of nonzero singular values not below
// max(sigma_max * t, smallest normal), with t = thre when thre > 0, else max(1, min(rows, cols)) * eps.
template <class Derived>
std::int64_t matrixRank(const Eigen::MatrixBase<Derived>& m, typename Derived::RealScalar thre)
{
  using Plain = Eigen::Matrix<typename Derived::Scalar, Eigen::Dynamic, Eigen::Dynamic>;
  // No singular values; Eigen's SVD would read the largest coefficient of an empty matrix.
  if (m.size() == 0)
    return 0;
  Eigen::JacobiSVD<Plain, Eigen::ColPivHouseholderQRPreconditioner> svd(m);
  if (thre > 0)
    svd.setThreshold(thre);
  return static_cast<std::int64_t>(svd.rank());
}

// d x d covariance of the n rows of x about their mean, normalised by n when bias is set or n < 2,
// else by n - 1. Throws ZException for an empty point set.
template <class Derived>
Eigen::Matrix<typename Derived::Scalar, Eigen::Dynamic, Eigen::Dynamic> covariance(const Eigen::MatrixBase<Derived>& x,
                                                                                   bool bias)
{
  using T = typename Derived::Scalar;
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  VORN_CHECK(x.rows() > 0);
  const auto n = static_cast<T>(x.rows());
  const T factor = (bias || x.rows() < 2) ? T(1) / n : T(1) / (n - T(1));
  const Eigen::Matrix<T, 1, Eigen::Dynamic> mean = x.colwise().sum() / n;
  const Matrix centred = x.rowwise() - mean;
  Matrix result = centred.transpose() * centred;
  result *= factor;
  return result;
}

// d x d weighted covariance of the n rows of x with the first n entries of weight: about the
// weighted mean, normalised by W (the sum of every entry of weight) when bias is set or W <= 1, else
// by W - 1. A total weight of 0 gives a result that is not finite. Throws ZException for an empty
// point set or fewer weights than points.
template <class DerivedX, class DerivedW>
Eigen::Matrix<typename DerivedX::Scalar, Eigen::Dynamic, Eigen::Dynamic> weightedCovariance(
  const Eigen::MatrixBase<DerivedX>& x, const Eigen::MatrixBase<DerivedW>& weight, bool bias)
{
  using T = typename DerivedX::Scalar;
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  VORN_CHECK(x.rows() > 0 && weight.rows() >= x.rows());
  const Eigen::Index n = x.rows();
  const T total = weight.sum();
  const T factor = (bias || total <= T(1)) ? T(1) / total : T(1) / (total - T(1));
  const auto w = weight.head(n);
  const Eigen::Matrix<T, 1, Eigen::Dynamic> mean = (w.transpose() * x) / total;
  const Matrix centred = x.rowwise() - mean;
  Matrix result = (centred.array().colwise() * w.array()).matrix().transpose() * centred;
  result *= factor;
  return result;
}

// The d column means of the n rows of x weighted by the first n entries of weight:
// sum(w_i x_ij) / sum(w_i). A total weight of 0 gives values that are not finite. Throws ZException
// for fewer weights than points.
template <class DerivedX, class DerivedW>
Eigen::Matrix<typename DerivedX::Scalar, Eigen::Dynamic, 1> weightedMean(const Eigen::MatrixBase<DerivedX>& x,
                                                                         const Eigen::MatrixBase<DerivedW>& weight)
{
  VORN_CHECK(weight.rows() >= x.rows());
  const auto w = weight.head(x.rows());
  return (x.transpose() * w) / w.sum();
}

// Orders vectors by size, then by their first coordinate that differs by at least 1e-12. Vectors
// whose coordinates all agree within 1e-12 are equivalent, so a set keyed by this ordering keeps
// one representative of such rows.
struct ZVectorLess
{
  template <class DerivedA, class DerivedB>
  bool operator()(const Eigen::MatrixBase<DerivedA>& a, const Eigen::MatrixBase<DerivedB>& b) const
  {
    if (a.size() != b.size())
      return a.size() < b.size();
    for (Eigen::Index i = 0; i < a.size(); ++i) {
      if (!(std::abs(a(i) - b(i)) < 1e-12))
        return a(i) < b(i);
    }
    return false;
  }
};

}  // namespace vorn

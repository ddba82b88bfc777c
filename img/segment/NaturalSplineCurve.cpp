/*
 * Interpolates points with a piecewise cubic over given knot times and evaluates its position and
 * derivatives. Construction stores the points as the constant coefficients, then one of two
 * solvers finds the quadratic coefficients from a linear system, because each inner equation
 * couples three neighbouring knots. The linear and cubic coefficients follow from those by direct
 * formulas. Evaluation clamps the time to the knot range, picks one segment and evaluates its
 * polynomial in the time since that segment's start.
 */
#include "img/segment/NaturalSplineCurve.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

namespace gte {

namespace {

// A default-initialised std::array of numbers holds indeterminate values, so the fill is what
// makes the vector zero.
template <int N, class Real>
Vector<N, Real> zeroVector()
{
  Vector<N, Real> v;
  v.fill(Real(0));
  return v;
}

}  // namespace

template <int N, class Real>
NaturalSplineCurve<N, Real>::NaturalSplineCurve(bool freeEnds, int numPoints, const Vector<N, Real>* points,
                                                const Real* times)
{
  // Tested before the cast below, which would turn a negative count into a huge size; two points
  // are the least that form a segment.
  if (numPoints < 2 || points == nullptr || times == nullptr)
    throw std::runtime_error(std::string(__FILE__) +
                             "(gte::NaturalSplineCurve<2,double>::NaturalSplineCurve,37): Invalid input.\n");
  const auto n = static_cast<std::size_t>(numPoints);
  this->m_times.assign(times, times + n);
  m_a.assign(points, points + n);
  m_b.assign(n - 1, zeroVector<N, Real>());
  // One entry more than there are segments, since b and d of segment k read c[k + 1]. The free-end
  // solver never writes c[n - 1] and relies on the zero set here.
  m_c.assign(n, zeroVector<N, Real>());
  m_d.assign(n - 1, zeroVector<N, Real>());
  if (freeEnds)
    solveFreeEnds();
  else
    solveClosed();
  this->m_constructed = true;
}

template <int N, class Real>
void NaturalSplineCurve<N, Real>::solveFreeEnds()
{
  const std::vector<Real>& t = this->m_times;
  const std::size_t n = t.size();
  std::vector<Real> h(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k)
    h[k] = t[k + 1] - t[k];
  // The tridiagonal system of the inner knots, c[0] = c[n - 1] = 0.
  std::vector<Real> l(n), m(n);
  std::vector<Vector<N, Real>> z(n, zeroVector<N, Real>());
  l[0] = Real(1);
  m[0] = Real(0);
  // Forward elimination: m[k] and z[k] express c[k] as z[k] - m[k] * c[k + 1]. Times 0, 1, 2 with
  // values 0, 1, 0 give l[1] = 4, r = -6 and z[1] = -1.5. With two points the loop is skipped and
  // the curve is a straight line.
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const Real s = t[k + 1] - t[k - 1];
    const Real inverse = Real(1) / (h[k - 1] * h[k]);
    l[k] = Real(2) * s - h[k - 1] * m[k - 1];
    const Real q = Real(1) / l[k];
    m[k] = q * h[k];
    for (int i = 0; i < N; ++i) {
      // Three times the change of slope at knot k, brought over the common denominator h[k - 1] *
      // h[k].
      const Real r = Real(3) * (h[k - 1] * m_a[k + 1][i] - s * m_a[k][i] + h[k] * m_a[k - 1][i]) * inverse;
      z[k][i] = q * (r - h[k - 1] * z[k - 1][i]);
    }
  }
  l[n - 1] = Real(1);
  const Real third = Real(1) / Real(3);
  // Runs downwards because c[k] needs c[k + 1]; testing before the decrement lets the unsigned
  // index stop after 0. In the example above, c[1] = -1.5, b[1] = 0 and d[1] = 0.5.
  for (std::size_t k = n - 1; k-- > 0;) {
    const Real q = Real(1) / h[k];
    for (int i = 0; i < N; ++i) {
      m_c[k][i] = z[k][i] - m[k] * m_c[k + 1][i];
      m_b[k][i] = q * (m_a[k + 1][i] - m_a[k][i]) - third * h[k] * (Real(2) * m_c[k][i] + m_c[k + 1][i]);
      m_d[k][i] = third * q * (m_c[k + 1][i] - m_c[k][i]);
    }
  }
}

template <int N, class Real>
void NaturalSplineCurve<N, Real>::solveClosed()
{
  using Matrix = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
  const std::vector<Real>& t = this->m_times;
  const std::size_t n = t.size();
  const std::size_t last = n - 1;  // the number of segments
  std::vector<Real> h(last);
  for (std::size_t k = 0; k < last; ++k)
    h[k] = t[k + 1] - t[k];
  const auto at = [](std::size_t i) { return static_cast<Eigen::Index>(i); };
  // Row 0 ties c[0] to c[last]; the last row is the smoothness at the wrap point, c[0] standing
  // for c[last] (with two segments its last write replaces its first).
  Matrix matrix = Matrix::Zero(at(n), at(n));
  matrix(0, 0) = Real(1);
  matrix(0, at(last)) = Real(-1);
  for (std::size_t k = 1; k < last; ++k) {
    matrix(at(k), at(k - 1)) = h[k - 1];
    matrix(at(k), at(k)) = Real(2) * (h[k] + h[k - 1]);
    matrix(at(k), at(k + 1)) = h[k];
  }
  matrix(at(last), at(last - 1)) = h[last - 1];
  matrix(at(last), 0) = Real(2) * (h[last - 1] + h[0]);
  matrix(at(last), 1) = h[0];
  Matrix rhs = Matrix::Zero(at(n), N);
  for (int i = 0; i < N; ++i) {
    for (std::size_t k = 1; k < last; ++k)
      rhs(at(k), i) = Real(3) * ((m_a[k + 1][i] - m_a[k][i]) / h[k] - (m_a[k][i] - m_a[k - 1][i]) / h[k - 1]);
    // m_a[0] stands for the last point here, while the last segment's b below reads m_a[last], so
    // the slopes meet at the wrap only if the two points are equal.
    rhs(at(last), i) = Real(3) * ((m_a[1][i] - m_a[0][i]) / h[0] - (m_a[0][i] - m_a[last - 1][i]) / h[last - 1]);
  }
  // The wrap entries lie off the three diagonals, so the free-end sweep does not apply; one
  // factorisation serves all N coordinates as columns.
  const Matrix c = Eigen::PartialPivLU<Matrix>(matrix).solve(rhs);
  const Real third = Real(1) / Real(3);
  for (std::size_t k = 0; k < n; ++k)
    for (int i = 0; i < N; ++i)
      m_c[k][i] = c(at(k), i);
  for (std::size_t k = 0; k < last; ++k)
    for (int i = 0; i < N; ++i) {
      m_b[k][i] = (m_a[k + 1][i] - m_a[k][i]) / h[k] - third * (Real(2) * m_c[k][i] + m_c[k + 1][i]) * h[k];
      m_d[k][i] = third * (Real(1) / h[k]) * (m_c[k + 1][i] - m_c[k][i]);
    }
}

template <int N, class Real>
void NaturalSplineCurve<N, Real>::evaluate(Real t, std::uint32_t order, Vector<N, Real>* out) const
{
  if (!this->m_constructed || order >= 4) {
    for (int j = 0; j < 4; ++j)
      out[j] = zeroVector<N, Real>();
    return;
  }
  const std::vector<Real>& times = this->m_times;
  const std::size_t n = times.size();
  std::size_t k = 0;
  Real tau = Real(0);
  if (t <= times[0]) {
    // segment 0 at its start
  } else if (t >= times[n - 1]) {
    k = n - 2;
    tau = times[n - 1] - times[n - 2];
  } else if (!std::isnan(t)) {
    // The first segment ending after t (a NaN t keeps the start).
    const auto end = std::upper_bound(times.begin() + 1, times.end(), t);
    if (end != times.end()) {
      // A time on an inner knot belongs to the segment starting there: with times 0, 1, 2, t = 1
      // gives k = 1 and tau = 0.
      k = static_cast<std::size_t>(end - times.begin()) - 1;
      tau = t - times[k];
    }
  }
  for (int i = 0; i < N; ++i) {
    const Real b = m_b[k][i], c = m_c[k][i], d = m_d[k][i];
    out[0][i] = m_a[k][i] + tau * (b + tau * (c + tau * d));
    if (order >= 1)
      out[1][i] = b + tau * (Real(2) * c + Real(3) * tau * d);
    if (order >= 2)
      out[2][i] = Real(2) * c + Real(6) * tau * d;
    if (order >= 3)
      out[3][i] = Real(6) * d;
  }
}

// The member definitions are visible only here, so another dimension or number type needs its own
// instantiation.
template class NaturalSplineCurve<2, double>;

}  // namespace gte

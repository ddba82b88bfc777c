// Natural cubic spline curves through points at given parameter values (knot times), with free
// ends or closed across a repeated first point; the geometry under the ROI spline outlines.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace gte {

template <int N, class Real>
using Vector = std::array<Real, N>;

// A curve in N dimensions over the knot times t[0] ... t[n - 1].
template <int N, class Real>
class ParametricCurve
{
public:
  virtual ~ParametricCurve() = default;

  // Writes the position into out[0] and, up to order, the first, second and third derivatives into
  // out[1], out[2] and out[3]; entries above the order are left as they were. out has four entries.
  virtual void evaluate(Real t, std::uint32_t order, Vector<N, Real>* out) const = 0;

  bool isConstructed() const noexcept { return m_constructed; }
  const std::vector<Real>& times() const noexcept { return m_times; }

protected:
  ParametricCurve() = default;

  std::vector<Real> m_times;
  bool m_constructed = false;
};

// The piecewise cubic through the points, one polynomial per pair of consecutive points,
// continuous in position and in the first and second derivatives. Free ends: second derivative 0
// at the first and the last point. Closed (for lists whose last point repeats the first): the
// curve wraps around with continuous derivatives, its linear system solved by LU decomposition.
// Times should increase strictly; equal times give non-finite coefficients, and no error.
template <int N, class Real>
class NaturalSplineCurve : public ParametricCurve<N, Real>
{
public:
  // Copies numPoints points and times. Throws std::runtime_error "<file>(gte::NaturalSplineCurve<2,
  // double>::NaturalSplineCurve,37): Invalid input.\n" for fewer than 2 points or null lists.
  NaturalSplineCurve(bool freeEnds, int numPoints, const Vector<N, Real>* points, const Real* times);

  // Times outside [t[0], t[n - 1]] give the end points and end derivatives; a NaN time gives those
  // of the start. An order of 4 or more gives four zero vectors.
  void evaluate(Real t, std::uint32_t order, Vector<N, Real>* out) const override;

private:
  void solveFreeEnds();
  void solveClosed();

  // Segment k is a[k] + b[k] tau + c[k] tau^2 + d[k] tau^3 with tau = t - t[k]; c has n entries.
  std::vector<Vector<N, Real>> m_a, m_b, m_c, m_d;
};

extern template class NaturalSplineCurve<2, double>;

}  // namespace gte

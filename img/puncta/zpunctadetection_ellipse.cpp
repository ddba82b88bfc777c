// The confidence ellipses of two-dimensional Gaussian models as polygons and the overlap rate of
// two of them (kept apart: the polygon algorithms are heavy to compile).
#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/geometry/algorithms/area.hpp>
#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/intersection.hpp>
#include <boost/geometry/algorithms/within.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <Eigen/Eigenvalues>
#include <glog/logging.h>

#include "img/core/zexception.h"
#include "img/puncta/zpunctadetection.h"
#include "img/puncta/zpunctadetection_p.h"

namespace vorn {

namespace {

constexpr double kEllipseAngleStep = 0.031415926535897934;
constexpr int kEllipsePoints = 201;

// A model whose ellipse is a proper finite polygon: finite mean and covariance entries and both
// eigenvalues positive.
bool properModel(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance)
{
  if (mean.size() < 2 || covariance.rows() < 2 || covariance.cols() < 2)
    return false;
  const Eigen::Vector2d m = mean.head<2>();
  const Eigen::Matrix2d c = covariance.topLeftCorner<2, 2>();
  if (!m.allFinite() || !c.allFinite())
    return false;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(c);
  return solver.info() == Eigen::Success && solver.eigenvalues()(0) > 0.0;
}

}  // namespace

ZPunctaDetection::Polygon ZPunctaDetection::ellipsePolygon(const Eigen::VectorXd& mean,
                                                           const Eigen::MatrixXd& covariance, double scale)
{
  VORN_CHECK(mean.size() >= 2 && covariance.rows() >= 2 && covariance.cols() >= 2,
             "an ellipse needs a mean of at least two entries and a covariance of at least 2 x 2");
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(covariance.topLeftCorner<2, 2>().eval());
  const Eigen::Vector2d values = solver.eigenvalues();
  const Eigen::Matrix2d vectors = solver.eigenvectors();
  const Eigen::Vector2d axis0 = std::sqrt(values(0)) * vectors.col(0);
  const Eigen::Vector2d axis1 = std::sqrt(values(1)) * vectors.col(1);
  const Eigen::Vector2d centre = mean.head<2>();
  Polygon polygon;
  polygon.outer().clear();
  polygon.inners().clear();
  polygon.outer().reserve(kEllipsePoints);
  double theta = 0.0;
  for (int i = 0; i < kEllipsePoints; ++i) {
    const Eigen::Vector2d p = centre + scale * (std::cos(theta) * axis0 + std::sin(theta) * axis1);
    polygon.outer().emplace_back(p(0), p(1));
    theta += kEllipseAngleStep;
  }
  boost::geometry::correct(polygon);
  return polygon;
}

double ZPunctaDetection::ellipseOverlapArea(const Eigen::VectorXd& mean1, const Eigen::MatrixXd& covariance1,
                                            const Eigen::VectorXd& mean2, const Eigen::MatrixXd& covariance2,
                                            double conf)
{
  const boost::math::chi_squared_distribution<double> chi2(2.0);
  // The quantile raises its domain error for conf outside [0, 1] or NaN; at 0 the ellipses shrink
  // to their centres and at 1 they are infinite: no overlap is measured.
  if (!(conf >= 0.0 && conf <= 1.0))
    (void)boost::math::quantile(chi2, conf);
  if (conf == 0.0 || conf == 1.0 || !properModel(mean1, covariance1) || !properModel(mean2, covariance2))
    return 0.0;
  const double scale = std::sqrt(boost::math::quantile(chi2, conf));
  const Polygon e1 = ellipsePolygon(mean1, covariance1, scale);
  const Polygon e2 = ellipsePolygon(mean2, covariance2, scale);
  if (boost::geometry::within(Point(mean1(0), mean1(1)), e2))
    return 1.0;
  if (boost::geometry::within(Point(mean2(0), mean2(1)), e1))
    return 1.0;
  std::vector<Polygon> pieces;
  boost::geometry::intersection(e1, e2, pieces);
  if (pieces.size() > 1)
    VORN_PUNCTA_LOG(ERROR) << "Two Ellipse can not have " << pieces.size() << " intersection area. Something is wrong.";
  if (pieces.empty())
    return 0.0;
  const double a = boost::geometry::area(pieces.front());
  return std::max(a / boost::geometry::area(e2), a / boost::geometry::area(e1));
}

}  // namespace vorn

// Puncta detection: the task that finds puncta (small bright spots) in one channel of an image
// file, and the steps it is made of: detection in one 8-bit image, the watershed split of its
// components, the mixture split of large watershed regions and the ellipse overlap that merges
// mixture components.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <boost/json/object.hpp>
#include <Eigen/Core>
#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/puncta/zpunctadetectionsettings.h"
#include "img/puncta/zpunctum.h"
#include "img/runtime/kelpprocess.h"

namespace vorn {

class ZVBGMM;
struct KelpComponents;

// Voxel coordinates as the puncta steps pass them: n x 3 signed 32-bit (columns x, y, z), one row
// per voxel.
using ZPointMatrix = ZPunctum::Locations;
// Three signed 32-bit values (x, y, z): a corner, an extent or an offset.
using ZPoint3 = Eigen::Matrix<std::int32_t, 3, 1>;

// (min, size): the per-column minimum of the rows and max - min + 1; (-1, -1, -1) twice without rows.
// Throws ZException for a matrix with rows and other than three columns.
std::pair<ZPoint3, ZPoint3> pointsBoundingBox(const ZPointMatrix& points);

// The 8-bit values of channel 0, time point 0 of image at the rows (x, y, z), as doubles. Throws
// ZException for an image that is not Unsigned 1-byte, for other than three columns and for a
// point outside the image.
Eigen::VectorXd valuesAtPoints(const ZPointMatrix& points, const Kelp& image);

// A new zero-filled Unsigned 1-byte image of size (one channel, one time point) in which every row
// whose offset from min lies inside it takes image's value at the row (channel 0, time point 0).
// Logs at INFO "number of zero in region: " and the count of copied voxels that are 0. Throws
// ZException as valuesAtPoints for the image and the rows copied, and for a negative size.
Kelp cropPointsRegion(const ZPointMatrix& points, const Kelp& image, const ZPoint3& min, const ZPoint3& size);

// Sets to value (saturated into the voxel type) every voxel of every channel and time point that is
// at most threshold (mode 0) or below it (mode 1); other modes change nothing. Value and threshold
// are compared exactly as numbers: a threshold beyond the type's range selects every voxel or none;
// NaN voxels never change. Throws "Unsupported image type {} with {} bytes per voxel".
void thresholdInPlace(Kelp& image, std::int64_t threshold, std::int64_t value, std::int32_t mode);

// Smooths one 8-bit plane in place with 3-tap Gaussian kernels of sigmaX along x and sigmaY along y
// (the separable filter, zeros beyond the borders, rows and columns on oneTBB when asked).
void gaussianSmoothPlane(std::uint8_t* plane, std::uint64_t width, std::uint64_t height, double sigmaX, double sigmaY,
                         bool useMultithreading);

// The number of mixture components (1 to 12) to start a region's split with: the region's points
// (image frame) that are peaks (peaksMask at point - origin non-zero), where more than 11 of the
// peaks are saturated (intensity equal to saturation) those replaced by the number of distance-map
// maxima of the region's saturated plateau flattened along z. Throws ZException for intensities
// not matching the points, points outside image or (after origin) outside peaksMask, and images
// that are not Unsigned 1-byte.
std::int64_t initialCenterCount(const Kelp& image, const ZPointMatrix& points, const Eigen::VectorXd& intensities,
                                const Kelp& peaksMask, double saturation, const ZPoint3& origin);

// Whether a region's peaks (its points, image frame, where peaksMask at point - origin is non-zero)
// are one plateau: at least one peak voxel, all of them joined through peak voxels (26 neighbours,
// 8 in a single-plane mask), and at most 11 of them saturated (more are counted by the plateau's
// shape, see initialCenterCount). Such a region holds one spot however many voxels its plateau
// has: a mixture of several components fitted to it merges back into one. Throws ZException as
// initialCenterCount for the points and the mask.
bool peaksFormOnePlateau(const ZPointMatrix& points, const Eigen::VectorXd& intensities, const Kelp& peaksMask,
                         double saturation, const ZPoint3& origin);

// The fitted mixture's centres moved by a mean shift over image (channel 0, time point 0, any
// voxel type): K x 3, or K x 2 in the plane z = plane when plane is not -1. A window of total
// weight 0 stops the shift at the integer centre.
Eigen::MatrixXd refineComponentCenters(const ZVBGMM& mixture, const Kelp& image, std::int64_t plane);

class ZPunctaDetection
  : public KelpProcess
  , public ZPunctaDetectionSettings
{
  Q_OBJECT

public:
  using Point = boost::geometry::model::d2::point_xy<double>;
  using Polygon = boost::geometry::model::polygon<Point>;

  ZPunctaDetection();
  // The defaults, then setInputFile(filename, punctaChannel, t, scene) with the file's voxel size.
  ZPunctaDetection(const QString& filename, std::uint64_t punctaChannel = 0, std::uint64_t t = 0,
                   std::uint64_t scene = 0);
  // The defaults, then setInputFile with imgInfo's voxel size in micrometres (nothing else of it is
  // used). Throws ZException "no resolution info" for an info without voxel-size unit.
  ZPunctaDetection(const QString& filename, const KelpInfo& imgInfo, std::uint64_t punctaChannel = 0,
                   std::uint64_t t = 0, std::uint64_t scene = 0);
  ~ZPunctaDetection() override;
  ZPunctaDetection(const ZPunctaDetection&) = delete;
  ZPunctaDetection& operator=(const ZPunctaDetection&) = delete;

  // Chooses the input: stores the file, channel, time point and scene, then takes the scene's info
  // from the file ("invalid scene" for a scene at or beyond the file's count; the info is then
  // unchanged). When any voxel size given is positive, all three become the info's sizes in um.
  void setInputFile(const QString& filename, std::uint64_t punctaChannel, std::uint64_t t, std::uint64_t scene,
                    double voxelSizeInUmX = -1.0, double voxelSizeInUmY = -1.0, double voxelSizeInUmZ = -1.0) override;

  // The other parameters and their setters are ZPunctaDetectionSettings'.

  // The ellipse of a Gaussian model (the first two entries of mean, the top-left 2 x 2 block of
  // covariance) at scale standard deviations: a corrected ring of 201 points.
  static Polygon ellipsePolygon(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance, double scale);
  // The overlap rate in [0, 1] of the conf-confidence ellipses of two models: 1.0 when either mean
  // lies strictly inside the other's ellipse, else the intersection's area over the smaller
  // ellipse's. conf outside [0, 1] (or NaN) throws std::domain_error; a degenerate model (conf 0 or
  // 1, a non-finite mean or covariance entry, an eigenvalue that is not positive) gives 0.0.
  static double ellipseOverlapArea(const Eigen::VectorXd& mean1, const Eigen::MatrixXd& covariance1,
                                   const Eigen::VectorXd& mean2, const Eigen::MatrixXd& covariance2, double conf);

  // Splits one region (points in crop's frame, their intensities) by a variational Bayesian
  // mixture of `centers` components, merges components whose ellipses overlap by at least
  // overlapRateThreshold and appends one punctum per group, offset added, to puncta. Throws
  // ZException before appending for fewer than two centers, points that are not n x 3 or do not
  // match the intensities, points outside crop and a crop that is not Unsigned 1-byte.
  static void vbgmmSplit(const ZPointMatrix& points, const Eigen::VectorXd& intensities, std::int64_t centers,
                         const Kelp& crop, ZPuncta& puncta, double confRadius, double confOverlapArea,
                         double overlapRateThreshold, const ZPoint3& offset, bool useMultithreading);

  // Output names: the source's folder ("." for a bare name), "/", its name up to the first "." and
  // a suffix. The filtered names are empty when their result name is; the ambiguous one names the
  // first SWC file (empty without one).
  static QString punctaFilename(const QString& swcFile);
  static QString somaPunctaFilename(const QString& swcFile);
  QString ambiguousPunctaFilename() const;
  QString filteredPunctaFilename() const;
  QString filteredSomaPunctaFilename() const;

  // The task form (ZPunctaDetectionSettings::readTask, writeTask, checkTask).
  void read(const boost::json::object& task) override;
  void write(boost::json::object& task) const override;
  void checkSettings() const override;

  // Takes the thresholds that a run on a copy of this task determined, where this task left them
  // to the run (-1).
  void adoptRunChoices(const ZPunctaDetection& run);

protected:
  // One run, step by step: see the private steps below.
  void doWork() override;

private:
  struct Run;
  // The steps of a run, in order (zpunctadetection_work.cpp): empty the results, log the task and
  // check the channels; read and label the trees; plan the progress shares; find the channels'
  // intensity ranges; choose between whole and tiled mode; find the somata; read the whole 8-bit
  // puncta channel; determine the missing thresholds; log the parameters; detect the puncta in
  // the whole volume or tile by tile; write the puncta files; assign the puncta to the trees.
  void startRun(Run& run);
  void readTrees(Run& run);
  void planProgress(const Run& run);
  void findIntensityRanges(Run& run);
  void chooseMemoryMode(Run& run) const;
  void detectSomata(Run& run);
  void readWholePunctaImage(Run& run) const;
  void determinePunctaThreshold(const Run& run);
  void determineSomaPunctaThreshold(const Run& run);
  void logParameters(const Run& run) const;
  void detectInWholeVolume(Run& run);
  void detectTileByTile(Run& run);
  void writePunctaFiles(const Run& run) const;
  void assignToTrees(Run& run);

  // The steps of splitComponent (zpunctadetection.cpp): smooth every plane of the detection image;
  // find its components and keep their voxels' values (and release it); split each component,
  // cutting the large ones by the watershed and each large piece that holds several peaks (the
  // regional maxima of the component's detection values, in the crop's frame) by the mixture.
  struct DetectionComponents;
  void smoothDetectionPlanes(Kelp& detectionImg, double progressScale, double progressStart);
  DetectionComponents findComponents(Kelp detectionImg, double childWeight);
  void splitConnectedComponent(const Kelp& intensityImg, const DetectionComponents& detected, std::size_t index,
                               const ZPoint3& offset, ZPuncta& puncta) const;
  void splitWatershedPiece(const Kelp& intensityImg, const Kelp& crop, const ZPoint3& cropOrigin,
                           const ZPointMatrix& piece, std::size_t number, const Kelp& peaks, ZPuncta& puncta) const;

protected:
  // The somata of an 8-bit dendrite image: innerSoma the soma voxels grown slightly, outerSoma grown
  // somewhat more, n x 3 rows (x, y, z) in raster order; the filters report as children of this
  // task with weight.
  void detectSoma(const Kelp& dendrite8, ZPointMatrix& innerSoma, ZPointMatrix& outerSoma, double weight);

  // The regions of a component crop (Unsigned 1-byte, one channel, one time point) cut by a
  // watershed over descending thresholds, seeds larger than m_seedSizeThreshold, as point matrices
  // in the crop's frame. Throws ZException for another voxel type or more channels or time points.
  std::vector<ZPointMatrix> watershedSplit(const Kelp& crop) const;

  // Detects the puncta of one 8-bit image: detectionImg (smoothed, thresholded and released here)
  // gives the components and peaks, intensityImg their voxels' values; offset places the detection
  // image in the intensity image. Appends to puncta, moves small dim puncta to filtered, and
  // reports progress from progressStart to progressStart + progressScale (the components' child
  // weighted childWeight). Throws ZException before appending for images that
  // are not Unsigned 1-byte with one channel and one time point.
  void splitComponent(const Kelp& intensityImg, Kelp detectionImg, std::int64_t threshold, ZPuncta& puncta,
                      ZPuncta& filtered, const ZPoint3& offset, double progressScale, double progressStart,
                      double childWeight);

  ZPuncta m_somaPuncta;
  ZPuncta m_puncta;
  ZPuncta m_filteredSomaPuncta;
  ZPuncta m_filteredPuncta;
};

}  // namespace vorn

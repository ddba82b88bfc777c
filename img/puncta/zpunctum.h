// A punctum (one small bright spot: its voxels with their intensities and the summary derived from
// them) and the ordered list of puncta that puncta files hold.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <QString>

#include "img/core/kelpinfo.h"

namespace vorn {

// A value held in shared-owned storage that is copied deeply: a copy of the owner gets storage of
// its own, a move hands the storage over and leaves a new empty one. Views (Python arrays) may share
// the storage and so keep it alive while the owner replaces it.
template <class T>
class ZSharedStorage
{
public:
  ZSharedStorage()
    : m_value(std::make_shared<T>())
  {
  }
  ZSharedStorage(const ZSharedStorage& other)
    : m_value(std::make_shared<T>(*other.m_value))
  {
  }
  ZSharedStorage(ZSharedStorage&& other) noexcept
    : m_value(std::exchange(other.m_value, std::make_shared<T>()))
  {
  }
  ZSharedStorage& operator=(const ZSharedStorage& other)
  {
    if (this != &other)
      m_value = std::make_shared<T>(*other.m_value);
    return *this;
  }
  ZSharedStorage& operator=(ZSharedStorage&& other) noexcept
  {
    if (this != &other)
      m_value = std::exchange(other.m_value, std::make_shared<T>());
    return *this;
  }

  const T& get() const noexcept { return *m_value; }
  T& get() noexcept { return *m_value; }
  const std::shared_ptr<T>& shared() const noexcept { return m_value; }
  // New storage holding v; views of the old storage keep the old value.
  void replace(T v) { m_value = std::make_shared<T>(std::move(v)); }
  // This storage, shared (not copied): for snapshots whose readers see the same voxels.
  void share(const ZSharedStorage& other) { m_value = other.m_value; }

private:
  std::shared_ptr<T> m_value;
};

// One punctum. Coordinates are in voxels. The record holds `voxelIntensities` with one entry per
// row of `voxelLocations` (columns x, y, z); setters refuse locations without three columns.
class ZPunctum
{
public:
  using Locations = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>;  // n x 3, column-major
  using Intensities = Eigen::VectorXd;

  // 4 pi / 3: the volume of a ball of radius r is kBallVolumeFactor * r^3.
  static constexpr double kBallVolumeFactor = 4.188790204786391;

  ZPunctum() = default;
  // A punctum at (x, y, z) of radius r without voxels: volSize the ball's volume truncated toward
  // zero (0 for a negative or NaN radius), mass volSize * 255.
  ZPunctum(double x, double y, double z, double r);
  // A punctum from its voxels, measured by updateFromVoxelsList(0.95). Throws ZException when the
  // locations do not have three columns or the counts differ.
  ZPunctum(const Locations& voxelLocations, const Intensities& voxelIntensities);

  std::string name;
  std::string comment;
  std::string property1;
  std::string property2;
  std::string property3;

  double maxIntensity() const { return m_s.maxIntensity; }
  void setMaxIntensity(double v) { m_s.maxIntensity = v; }
  double meanIntensity() const { return m_s.meanIntensity; }
  void setMeanIntensity(double v) { m_s.meanIntensity = v; }
  double x() const { return m_s.x; }
  void setX(double v) { m_s.x = v; }
  double y() const { return m_s.y; }
  void setY(double v) { m_s.y = v; }
  double z() const { return m_s.z; }
  void setZ(double v) { m_s.z = v; }
  // The sample variance of the voxel intensities (no square root is taken).
  double sDevOfIntensity() const { return m_s.sDevOfIntensity; }
  void setSDevOfIntensity(double v) { m_s.sDevOfIntensity = v; }
  std::uint64_t volSize() const { return m_s.volSize; }
  void setVolSize(std::uint64_t v) { m_s.volSize = v; }
  double mass() const { return m_s.mass; }
  void setMass(double v) { m_s.mass = v; }
  double radius() const { return m_s.radius; }
  // Sets the radius and all three radii to r and clears hasRadiiXYZ.
  void setRadius(double r);
  const std::array<double, 3>& radiiXYZ() const { return m_s.radiiXYZ; }
  bool hasRadiiXYZ() const { return m_s.hasRadiiXYZ; }
  // Separate radii along x, y, z (as a file supplies them): sets hasRadiiXYZ; the radius is left.
  void setRadiiXYZ(const std::array<double, 3>& radii)
  {
    m_s.radiiXYZ = radii;
    m_s.hasRadiiXYZ = true;
  }
  const col4& color() const { return m_s.color; }
  col4& color() { return m_s.color; }
  void setColor(const col4& c) { m_s.color = c; }
  double score() const { return m_s.score; }
  void setScore(double v) { m_s.score = v; }
  bool spareFlag() const { return m_s.spareFlag; }
  void setSpareFlag(bool v) { m_s.spareFlag = v; }

  const Locations& voxelLocations() const { return m_voxelLocations.get(); }
  const Intensities& voxelIntensities() const { return m_voxelIntensities.get(); }
  // The storage of the voxel lists, for views that must outlive a later replacement.
  const std::shared_ptr<Locations>& voxelLocationsStorage() const { return m_voxelLocations.shared(); }
  const std::shared_ptr<Intensities>& voxelIntensitiesStorage() const { return m_voxelIntensities.shared(); }
  // Each setter gives the punctum new storage holding a copy; the summary is not recomputed.
  // Throws ZException for locations with rows and other than three columns.
  void setVoxelLocations(const Locations& locations);
  void setVoxelIntensities(const Intensities& intensities) { m_voxelIntensities.replace(intensities); }

  // True when there is at least one voxel and one intensity per location row.
  bool containsSignal() const;

  // Recomputes volSize, mass, the intensity statistics, the intensity-weighted centre, the radius
  // at confidence conf (a probability) and the score from the voxels. Without voxels it logs
  // "Zero element in voxel list." and changes nothing. Throws ZException when the counts differ
  // and std::domain_error for conf outside [0, 1].
  void updateFromVoxelsList(double conf = 0.95);

  // Merges other into this punctum: the voxels when both contain signal, else the summaries
  // (volSize-weighted centre, summed volSize and mass, larger maxima, radius from the volume).
  void mergeWith(const ZPunctum& other, double conf = 0.95);

  // Splits the voxels into num puncta by a weighted Gaussian mixture; this punctum is unchanged. A
  // punctum without signal gives an empty list. Cost: one mixture fit over the voxels.
  std::vector<ZPunctum> split(std::uint64_t num, double conf = 0.95) const;

  // One punctum merged from a non-empty list (ZException for an empty one), as mergeWith does.
  static ZPunctum merge(const std::vector<ZPunctum>& punctumList, double conf = 0.95);

  // A copy whose voxel lists share this punctum's storage (nothing is copied but the summary).
  ZPunctum snapshot() const;

private:
  // Appends other's intensities and location rows to this punctum's (new storage).
  void appendVoxels(const std::vector<const ZPunctum*>& others);
  // Adds other's summary in the merge of summaries; x, y, z hold volSize-weighted sums meanwhile.
  void addSummary(const ZPunctum& other);
  void finishSummaryMerge();
  void setRadiusFromVolume();

  // Every field but the texts and the voxel lists, in declared order.
  struct Summary
  {
    double maxIntensity = 255.0;
    double meanIntensity = 255.0;
    double x = -1.0;
    double y = -1.0;
    double z = -1.0;
    double sDevOfIntensity = 0.0;
    std::uint64_t volSize = 33;
    double mass = 8415.0;
    double radius = 2.0;
    std::array<double, 3> radiiXYZ = {2.0, 2.0, 2.0};
    bool hasRadiiXYZ = false;
    col4 color{0, 255, 255, 255};
    double score = 1.0;
    bool spareFlag = false;
  };

  // Throws the check failure of a record whose intensity count differs from its location rows.
  void checkVoxelCounts() const;

  Summary m_s;
  ZSharedStorage<Locations> m_voxelLocations;
  ZSharedStorage<Intensities> m_voxelIntensities;
};

// The ordered list of puncta that puncta files hold.
class ZPuncta
{
public:
  ZPuncta() = default;
  explicit ZPuncta(std::list<ZPunctum> puncta)
    : data(std::move(puncta))
  {
  }
  // Reads the file through ZPunctaIO::load.
  explicit ZPuncta(const QString& fileName);

  // Writes the list through ZPunctaIO::save; an empty format is taken from the file name's ending.
  void save(const QString& fileName, const QString& format = QString()) const;

  // A copy whose puncta share this list's voxel storage.
  ZPuncta snapshot() const;

  std::list<ZPunctum> data;
};

}  // namespace vorn

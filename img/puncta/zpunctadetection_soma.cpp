// Soma detection through ITK's binary filters on views of the 8-bit dendrite image and of the masks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stop_token>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryMorphologicalOpeningImageFilter.h>
#include <itkBinaryThresholdImageFilter.h>
#include <itkCommand.h>
#include <itkFlatStructuringElement.h>
#include <itkImportImageContainer.h>
#include <itkProcessObject.h>
#include <itkSliceBySliceImageFilter.h>

#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/core/zsysteminfo.h"
#include "img/puncta/zsomadetection_p.h"
#include "img/runtime/kelpalgorithm.h"
#include "img/segment/kelpitkview.h"

namespace vorn::detail {

namespace {

using Mask3 = itk::Image<bool, 3>;
using Mask2 = itk::Image<bool, 2>;
using Ellipse = itk::FlatStructuringElement<2>;
using BoxElement = itk::FlatStructuringElement<3>;
using Threshold = itk::BinaryThresholdImageFilter<itk::Image<std::uint8_t, 3>, Mask3>;
using Opening = itk::BinaryMorphologicalOpeningImageFilter<Mask2, Mask2, Ellipse>;
using PlaneOpening = itk::SliceBySliceImageFilter<Mask3, Mask3, Opening>;
using Dilation = itk::BinaryDilateImageFilter<Mask3, Mask3, BoxElement>;

// Elements are allocated whole (one flag per offset) and walked per boundary voxel.
constexpr double kMaxElementOffsets = 16777216.0;

// floor(um / voxelSize), or at least `least`; the caller bounds the element before the conversion.
double radiusOf(double um, double voxelSize, double least)
{
  return std::max(least, std::floor(um / voxelSize));
}

// A mask over count = size[0] * size[1] * size[2] flags at first, which the view neither frees nor
// owns; index 0 at first.
Mask3::Pointer maskView(bool* first, std::uint64_t width, std::uint64_t height, std::uint64_t depth)
{
  Mask3::RegionType region;
  region.SetSize(0, static_cast<itk::SizeValueType>(width));
  region.SetSize(1, static_cast<itk::SizeValueType>(height));
  region.SetSize(2, static_cast<itk::SizeValueType>(depth));
  Mask3::Pointer view = Mask3::New();
  view->SetRegions(region);
  auto container = Mask3::PixelContainer::New();
  container->SetImportPointer(first, region.GetNumberOfPixels(), false);
  view->SetPixelContainer(container);
  return view;
}

// One step's progress in the owner, fed by the filters that run the step in pieces, some on other
// threads. ITK raises a filter's progress events on the thread that updates it and the reporter
// takes reports from one thread only, so the pieces add up their work atomically and only the
// calling thread passes the step's total on, through a stand-in process the owner observes. Once
// the owner's token is cancelled, every piece aborts at its next progress event, on any thread.
class StepProgress
{
public:
  StepProgress(KelpAlgorithmBaseWithProgressReporter& owner, double weight, double totalWork)
    : m_proxy(Proxy::New())
    , m_totalWork(totalWork > 0.0 ? totalWork : 1.0)
    , m_caller(std::this_thread::get_id())
    , m_token(owner.cancellationToken())
  {
    owner.addExternalChild(m_proxy, weight);
  }

  // Counts filter's progress as `work` units of the step, from whichever thread updates it.
  void observe(itk::ProcessObject* filter, double work)
  {
    auto observer = Observer::New();
    observer->step = this;
    observer->work = work;
    filter->AddObserver(itk::ProgressEvent(), observer);
  }

  void finish() { m_proxy->UpdateProgress(1.0f); }

private:
  class Proxy : public itk::ProcessObject
  {
  public:
    using Self = Proxy;
    using Superclass = itk::ProcessObject;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);

  protected:
    Proxy() = default;
    ~Proxy() override = default;
  };

  class Observer : public itk::Command
  {
  public:
    using Self = Observer;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);

    void Execute(itk::Object* caller, const itk::EventObject& event) override
    {
      auto* filter = dynamic_cast<itk::ProcessObject*>(caller);
      if (filter == nullptr || !itk::ProgressEvent().CheckEvent(&event))
        return;
      const double p = filter->GetProgress();
      // A filter updated again starts from 0.
      if (p < last)
        last = 0.0;
      step->add((p - last) * work);
      last = p;
      if (step->aborted())
        filter->AbortGenerateDataOn();
    }
    void Execute(const itk::Object*, const itk::EventObject&) override {}

    StepProgress* step = nullptr;
    double work = 0.0;
    double last = 0.0;

  protected:
    Observer() = default;
    ~Observer() override = default;
  };

  void add(double work)
  {
    const double done = m_done.fetch_add(work) + work;
    if (std::this_thread::get_id() != m_caller)
      return;
    m_proxy->UpdateProgress(static_cast<float>(std::clamp(done / m_totalWork, 0.0, 1.0)));
  }

  bool aborted() const { return m_token.stop_requested(); }

  Proxy::Pointer m_proxy;
  double m_totalWork;
  std::thread::id m_caller;
  std::stop_token m_token;
  std::atomic<double> m_done{0.0};
};

// The voxels one growth block found: rows (x, y, z) in raster order of the block, and where each of
// its planes starts among them (one entry per plane and a last one).
struct BlockRows
{
  std::vector<std::int32_t> rows;
  std::vector<std::size_t> planeStarts;
};

// Appends the set flags of a width-wide mask, planes [zFirst, zLast) and rows [yFirst, yLast) of the
// mask, to out, as rows (x, y + yOffset, z + zOffset), noting each plane's start.
void appendSetVoxels(const bool* mask, std::uint64_t width, std::uint64_t height, std::uint64_t zFirst,
                     std::uint64_t zLast, std::uint64_t yFirst, std::uint64_t yLast, std::int64_t zOffset,
                     std::int64_t yOffset, BlockRows& out)
{
  out.rows.clear();
  out.planeStarts.clear();
  for (std::uint64_t z = zFirst; z < zLast; ++z) {
    out.planeStarts.push_back(out.rows.size());
    for (std::uint64_t y = yFirst; y < yLast; ++y) {
      const bool* row = mask + (z * height + y) * width;
      std::uint64_t x = 0;
      while (x < width) {
        // Masks are mostly clear: skip eight clear flags at a time.
        if (x + 8 <= width) {
          std::uint64_t word;
          std::memcpy(&word, row + x, sizeof(word));
          if (word == 0) {
            x += 8;
            continue;
          }
        }
        if (row[x]) {
          out.rows.push_back(static_cast<std::int32_t>(x));
          out.rows.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(y) + yOffset));
          out.rows.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(z) + zOffset));
        }
        ++x;
      }
    }
  }
  out.planeStarts.push_back(out.rows.size());
}

// The growth blocks cut the volume into slabs of z planes and each slab into bands of y rows, of
// sizes fixed by the data (a few times the boxes' reach) so that results and work never depend on
// the number of threads.
struct GrowthBlocks
{
  std::uint64_t slabPlanes = 0;
  std::uint64_t bandRows = 0;
  std::uint64_t slabs = 1;
  std::uint64_t bands = 1;
};

// The rows of all blocks in raster order of the volume: plane by plane, and in each plane the bands
// in y order, as an n x 3 matrix.
void gatherRows(const std::vector<BlockRows>& blocks, const GrowthBlocks& grid, std::uint64_t depth,
                ZPunctum::Locations& out)
{
  std::uint64_t n = 0;
  for (const BlockRows& b : blocks)
    n += b.rows.size() / 3;
  out.resize(static_cast<Eigen::Index>(n), 3);
  Eigen::Index i = 0;
  for (std::uint64_t z = 0; z < depth; ++z) {
    const std::uint64_t slab = z / grid.slabPlanes;
    const std::uint64_t local = z - slab * grid.slabPlanes;
    for (std::uint64_t band = 0; band < grid.bands; ++band) {
      const BlockRows& b = blocks[slab * grid.bands + band];
      for (std::size_t k = b.planeStarts[local]; k < b.planeStarts[local + 1]; k += 3, ++i) {
        out(i, 0) = b.rows[k];
        out(i, 1) = b.rows[k + 1];
        out(i, 2) = b.rows[k + 2];
      }
    }
  }
}

}  // namespace

bool somaEllipseContains(std::int64_t dx, std::int64_t dy, std::int64_t rx, std::int64_t ry)
{
  const double tx = rx == 0 ? (dx == 0 ? 0.0 : 2.0) : static_cast<double>(dx * dx) / static_cast<double>(rx * rx);
  const double ty = ry == 0 ? (dy == 0 ? 0.0 : 2.0) : static_cast<double>(dy * dy) / static_cast<double>(ry * ry);
  return tx + ty <= 1.0;
}

SomaElements somaElements(const SomaDetectionSettings& s)
{
  const double sizes[3] = {s.voxelSizeXInUm, s.voxelSizeYInUm, s.voxelSizeZInUm};
  for (double v : sizes) {
    if (!std::isfinite(v) || v <= 0.0)
      throw ZException(
        fmt::format("detectSoma: voxel size ({}, {}, {}) um is not positive and finite", sizes[0], sizes[1], sizes[2]));
  }
  const double tube = s.maxDendriteTubeRadius;
  if (!std::isfinite(tube) || tube < 0.0)
    throw ZException(fmt::format("detectSoma: max dendrite tube radius {} um is negative or not finite", tube));
  const double e[2] = {radiusOf(tube, sizes[0], 0.0), radiusOf(tube, sizes[1], 0.0)};
  const double g1[3] = {radiusOf(0.32, sizes[0], 1.0), radiusOf(0.32, sizes[1], 1.0), radiusOf(1.2, sizes[2], 1.0)};
  const double g2[3] = {radiusOf(0.42, sizes[0], 1.0), radiusOf(0.42, sizes[1], 1.0), radiusOf(1.8, sizes[2], 1.0)};
  // The products are exact in double up to far beyond the limit, and bound every radius for the
  // conversion below.
  const auto offsets = [](std::initializer_list<double> radii) {
    double n = 1.0;
    for (double r : radii)
      n *= 2.0 * r + 1.0;
    return n;
  };
  if (offsets({e[0], e[1]}) > kMaxElementOffsets || offsets({g2[0], g2[1], g2[2]}) > kMaxElementOffsets ||
      offsets({g1[0], g1[1], g1[2]}) > kMaxElementOffsets)
    throw ZException(fmt::format("detectSoma: structuring elements of radii ({}, {}), ({}, {}, {}) and ({}, {}, {}) "
                                 "voxels are too large (voxel size ({}, {}, {}) um)",
                                 e[0], e[1], g1[0], g1[1], g1[2], g2[0], g2[1], g2[2], sizes[0], sizes[1], sizes[2]));
  SomaElements out;
  for (int i = 0; i < 2; ++i)
    out.opening[i] = static_cast<std::int64_t>(e[i]);
  for (int i = 0; i < 3; ++i) {
    out.growthA[i] = static_cast<std::int64_t>(g1[i]);
    out.growthB[i] = static_cast<std::int64_t>(g2[i]);
  }
  return out;
}

namespace {

// Shares of the three steps in the progress of one soma detection.
constexpr double kThresholdShare = 0.2;
constexpr double kOpeningShare = 0.5;
constexpr double kGrowthShare = 0.3;

// The bright voxels: the threshold is truncated and compared as a number, so above 255 no voxel is
// set and below 0 every one.
Threshold::Pointer brightVoxels(const itk::Image<std::uint8_t, 3>::Pointer& view, double dendriteThreshold,
                                std::uint64_t workUnits)
{
  const double level = std::trunc(dendriteThreshold);
  Threshold::Pointer threshold = Threshold::New();
  threshold->SetInput(view);
  threshold->SetLowerThreshold(static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0)));
  threshold->SetUpperThreshold(255);
  threshold->SetInsideValue(level <= 255.0);
  threshold->SetOutsideValue(false);
  threshold->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(workUnits));
  return threshold;
}

// The opening element E: the ellipse of the elements' opening radii filling its box.
Ellipse openingEllipse(const SomaElements& elements)
{
  Ellipse ellipse;
  Ellipse::RadiusType radius;
  radius[0] = static_cast<itk::SizeValueType>(elements.opening[0]);
  radius[1] = static_cast<itk::SizeValueType>(elements.opening[1]);
  ellipse.SetRadius(radius);
  for (std::size_t i = 0; i < ellipse.Size(); ++i) {
    const auto offset = ellipse.GetOffset(i);
    ellipse[i] = somaEllipseContains(offset[0], offset[1], elements.opening[0], elements.opening[1]);
  }
  return ellipse;
}

BoxElement growthBox(const std::array<std::int64_t, 3>& halfSizes)
{
  return BoxElement::Box({static_cast<itk::SizeValueType>(halfSizes[0]), static_cast<itk::SizeValueType>(halfSizes[1]),
                          static_cast<itk::SizeValueType>(halfSizes[2])});
}

// The opening of bright, plane by plane: planes are independent, so any split of them gives the
// same mask.
Mask3::Pointer openPlanes(const Mask3::Pointer& bright, const Ellipse& ellipse, bool parallel, StepProgress& progress)
{
  const Mask3::SizeType size = bright->GetLargestPossibleRegion().GetSize();
  const std::uint64_t width = size[0];
  const std::uint64_t height = size[1];
  const std::uint64_t plane = width * height;
  bool* const brightFlags = bright->GetBufferPointer();
  Mask3::Pointer opened = Mask3::New();
  opened->SetRegions(bright->GetLargestPossibleRegion());
  opened->Allocate();
  bool* const openedFlags = opened->GetBufferPointer();
  forEachRowRange(size[2], parallel, [&](std::uint64_t z0, std::uint64_t z1) {
    Opening::Pointer opening = Opening::New();
    opening->SetKernel(ellipse);
    opening->SetForegroundValue(true);
    opening->SetBackgroundValue(false);
    opening->SetNumberOfWorkUnits(1);
    PlaneOpening::Pointer planes = PlaneOpening::New();
    planes->SetFilter(opening);
    planes->SetDimension(2);
    planes->SetInput(maskView(brightFlags + z0 * plane, width, height, z1 - z0));
    planes->SetNumberOfWorkUnits(1);
    progress.observe(planes, static_cast<double>(z1 - z0));
    planes->Update();
    std::memcpy(openedFlags + z0 * plane, planes->GetOutput()->GetBufferPointer(), (z1 - z0) * plane);
  });
  progress.finish();
  return opened;
}

// The growths of the opened mask into innerSoma (G1) and outerSoma (G2), in blocks that read the
// planes and rows within the larger box's reach around them; one dilation per block runs with G1
// and then with G2 on the same input. On one work unit the block is the whole volume, read in
// place.
void growSomata(const Mask3::Pointer& opened, const SomaElements& elements, bool parallel, StepProgress& progress,
                ZPunctum::Locations& innerSoma, ZPunctum::Locations& outerSoma)
{
  const Mask3::SizeType size = opened->GetLargestPossibleRegion().GetSize();
  const std::uint64_t width = size[0];
  const std::uint64_t height = size[1];
  const std::uint64_t depth = size[2];
  const std::uint64_t plane = width * height;
  bool* const openedFlags = opened->GetBufferPointer();
  const BoxElement innerBox = growthBox(elements.growthA);
  const BoxElement outerBox = growthBox(elements.growthB);
  const auto reachY = static_cast<std::uint64_t>(std::max(elements.growthA[1], elements.growthB[1]));
  const auto reachZ = static_cast<std::uint64_t>(std::max(elements.growthA[2], elements.growthB[2]));
  GrowthBlocks grid;
  grid.slabPlanes = parallel ? std::max<std::uint64_t>(8, 4 * reachZ) : depth;
  grid.bandRows = parallel ? std::max<std::uint64_t>(64, 8 * reachY) : height;
  grid.slabs = (depth + grid.slabPlanes - 1) / grid.slabPlanes;
  grid.bands = (height + grid.bandRows - 1) / grid.bandRows;
  std::vector<BlockRows> innerRows(grid.slabs * grid.bands), outerRows(grid.slabs * grid.bands);
  forEachRowRange(grid.slabs * grid.bands, parallel, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t k = first; k < last; ++k) {
      const std::uint64_t z0 = (k / grid.bands) * grid.slabPlanes;
      const std::uint64_t z1 = std::min(depth, z0 + grid.slabPlanes);
      const std::uint64_t y0 = (k % grid.bands) * grid.bandRows;
      const std::uint64_t y1 = std::min(height, y0 + grid.bandRows);
      const std::uint64_t zIn0 = z0 > reachZ ? z0 - reachZ : 0;
      const std::uint64_t zIn1 = std::min(depth, z1 + reachZ);
      const std::uint64_t yIn0 = y0 > reachY ? y0 - reachY : 0;
      const std::uint64_t yIn1 = std::min(height, y1 + reachY);
      const std::uint64_t bandHeight = yIn1 - yIn0;
      // A band narrower than the planes is not contiguous: it is copied out.
      std::unique_ptr<bool[]> copy;
      bool* input = openedFlags + zIn0 * plane;
      if (bandHeight != height) {
        copy.reset(new bool[width * bandHeight * (zIn1 - zIn0)]);
        for (std::uint64_t z = zIn0; z < zIn1; ++z)
          std::memcpy(copy.get() + (z - zIn0) * width * bandHeight, openedFlags + (z * height + yIn0) * width,
                      width * bandHeight);
        input = copy.get();
      }
      Dilation::Pointer dilation = Dilation::New();
      dilation->SetInput(maskView(input, width, bandHeight, zIn1 - zIn0));
      dilation->SetDilateValue(true);
      dilation->SetNumberOfWorkUnits(1);
      progress.observe(dilation, static_cast<double>((z1 - z0) * (y1 - y0)));
      const auto grow = [&](const BoxElement& box, BlockRows& rows) {
        dilation->SetKernel(box);
        dilation->Update();
        appendSetVoxels(dilation->GetOutput()->GetBufferPointer(), width, bandHeight, z0 - zIn0, z1 - zIn0, y0 - yIn0,
                        y1 - yIn0, static_cast<std::int64_t>(zIn0), static_cast<std::int64_t>(yIn0), rows);
      };
      grow(innerBox, innerRows[k]);
      grow(outerBox, outerRows[k]);
    }
  });
  progress.finish();
  gatherRows(innerRows, grid, depth, innerSoma);
  gatherRows(outerRows, grid, depth, outerSoma);
}

}  // namespace

void detectSoma(const Kelp& dendrite8, const SomaDetectionSettings& s, ZPunctum::Locations& innerSoma,
                ZPunctum::Locations& outerSoma, KelpAlgorithmBaseWithProgressReporter& owner, double weight)
{
  const SomaElements elements = somaElements(s);
  if (std::isnan(s.dendriteThreshold))
    throw ZException("detectSoma: dendrite threshold is NaN");
  const itk::Image<std::uint8_t, 3>::Pointer view = wrapKelpChannelAsITKImg<std::uint8_t>(dendrite8, 0, 0);
  const KelpInfo& info = dendrite8.info();
  constexpr std::uint64_t kMaxCoordinate = std::numeric_limits<std::int32_t>::max();
  if (info.width > kMaxCoordinate || info.height > kMaxCoordinate || info.depth > kMaxCoordinate)
    throw ZException(fmt::format("detectSoma: image <{}> has coordinates beyond 32 bits", info));
  const bool parallel = s.useMultithreading;
  const std::uint64_t workUnits = parallel ? std::max<std::uint64_t>(ZSystemInfo::instance().numProcessors, 1) : 1;

  Threshold::Pointer threshold = brightVoxels(view, s.dendriteThreshold, workUnits);
  owner.addExternalChild(threshold, kThresholdShare * weight);
  // The owner tells its children apart by address: every process it observes lives to the end, so
  // no later one takes the address (and the share) of an earlier one.
  StepProgress openingProgress(owner, kOpeningShare * weight, static_cast<double>(info.depth));
  StepProgress growthProgress(owner, kGrowthShare * weight, 2.0 * static_cast<double>(info.depth * info.height));
  threshold->Update();
  Mask3::Pointer bright = threshold->GetOutput();
  const Mask3::Pointer opened = openPlanes(bright, openingEllipse(elements), parallel, openingProgress);
  bright->ReleaseData();
  bright = nullptr;
  growSomata(opened, elements, parallel, growthProgress, innerSoma, outerSoma);
}

}  // namespace vorn::detail

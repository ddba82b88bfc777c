// Labelling in two raster passes. The first gives each foreground voxel the provisional label of a
// foreground neighbour already seen (lower linear index) or a new one, and joins the labels of all
// such neighbours in a union-find forest whose links always point to the smaller label. It keeps
// the labels of the current and the previous row (or plane, for 3-D neighbourhoods) only, and one
// label per run of foreground voxels along x, which always lies in one component. The second pass
// finds the same runs again, clears them in the mask, and appends their indices to the lists of
// their components. A component's smallest provisional label is the one its first voxel got, and it
// is the root of its tree, so numbering the roots in increasing order numbers the components in the
// raster order of their first voxels, and the second pass appends every list in increasing order.
#include "img/segment/kelpconnectedcomponents.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/segment/kelpneighborhood.h"
#include "img/segment/kelpthresholdmask.h"

namespace vorn {

namespace {

// Provisional labels 1, 2, ... (0 is background) with their parent links and voxel counts.
template <class L>
class LabelForest
{
public:
  LabelForest()
  {
    m_parent.push_back(0);
    m_count.push_back(0);
  }

  L add()
  {
    const auto label = static_cast<L>(m_parent.size());
    m_parent.push_back(label);
    m_count.push_back(0);
    return label;
  }

  L find(L a)
  {
    while (m_parent[a] != a) {
      m_parent[a] = m_parent[m_parent[a]];  // path halving
      a = m_parent[a];
    }
    return a;
  }

  // The root of the joined tree (the smaller of the two roots).
  L unite(L a, L b)
  {
    a = find(a);
    b = find(b);
    if (a < b) {
      m_parent[b] = a;
      return a;
    }
    m_parent[a] = b;
    return b;
  }

  void countVoxels(L label, std::uint64_t count) { m_count[label] += count; }

  // Replaces every provisional label's parent by its component number (1 .. number of roots, in
  // increasing root order) and returns the voxel count of each component.
  std::vector<std::uint64_t> numberComponents()
  {
    std::vector<std::uint64_t> sizes;
    for (std::size_t l = 1; l < m_parent.size(); ++l) {
      // Parents are smaller labels, which already hold their component number.
      if (m_parent[l] == l) {
        sizes.push_back(0);
        m_parent[l] = static_cast<L>(sizes.size());
      } else {
        m_parent[l] = m_parent[m_parent[l]];
      }
      sizes[m_parent[l] - 1] += m_count[l];
    }
    return sizes;
  }

  L componentOf(L label) const { return m_parent[label]; }

private:
  std::vector<L> m_parent;
  std::vector<std::uint64_t> m_count;
};

// An offset of a neighbourhood option (conn: 4, 6, 8, 18 or 26).
constexpr bool isNeighbor(std::uint64_t conn, int dx, int dy, int dz)
{
  const int l1 = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy) + (dz < 0 ? -dz : dz);
  const bool inCube = dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1 && dz >= -1 && dz <= 1 && l1 > 0;
  switch (conn) {
    case 4:
      return dz == 0 && l1 == 1;
    case 8:
      return dz == 0 && inCube;
    case 6:
      return l1 == 1;
    case 18:
      return inCube && l1 <= 2;
    default:
      return inCube;
  }
}

// A neighbour in an earlier row: row 0 is dy = -1 of the same plane, rows 1, 2, 3 are dy = -1, 0, 1
// of the plane before.
struct EarlierNeighbor
{
  int row;
  int dx;
};

struct EarlierNeighbors
{
  EarlierNeighbor list[12]{};
  int size = 0;
};

// The neighbours in earlier rows; with reduced, only those that are no neighbours of (-1, 0, 0):
// when that voxel is foreground its label is already joined with theirs.
constexpr EarlierNeighbors earlierNeighbors(std::uint64_t conn, bool reduced)
{
  EarlierNeighbors out;
  constexpr int rowDy[4] = {-1, -1, 0, 1};
  constexpr int rowDz[4] = {0, -1, -1, -1};
  for (int row = 0; row < 4; ++row)
    for (int dx = -1; dx <= 1; ++dx)
      if (isNeighbor(conn, dx, rowDy[row], rowDz[row]) &&
          !(reduced && isNeighbor(conn, dx + 1, rowDy[row], rowDz[row])))
        out.list[out.size++] = {row, dx};
  return out;
}

// Provisional labels of the rows a voxel's earlier neighbours can lie in: two rows, or two planes
// for a 3-D neighbourhood over several planes, used in turn.
template <class L>
struct LabelRows
{
  std::vector<L> labels;
  std::uint64_t width;
  std::uint64_t height;
  bool planes;

  LabelRows(std::uint64_t w, std::uint64_t h, bool twoPlanes)
    : labels(w * (twoPlanes ? 2 * h : 2))
    , width(w)
    , height(h)
    , planes(twoPlanes)
  {
  }
  L* row(std::uint64_t y, std::uint64_t z)
  {
    return labels.data() + (planes ? ((z & 1) * height + y) * width : (y & 1) * width);
  }
};

// Joins the label of the earlier neighbour Neighbors.list[K] of voxel x into label (0: none yet).
// Bounded: x may be the first or last of its row. AllRows: no earlier row lies outside the image.
template <const EarlierNeighbors& Neighbors, int K, bool Bounded, bool AllRows, class L>
[[gnu::always_inline]] inline void joinOne(L& label, const L* const* rows, std::uint64_t x, std::uint64_t w,
                                           LabelForest<L>& forest)
{
  constexpr EarlierNeighbor nb = Neighbors.list[K];
  const L* row = rows[nb.row];
  if (!AllRows && row == nullptr)
    return;
  if (Bounded && ((nb.dx < 0 && x == 0) || (nb.dx > 0 && x + 1 == w)))
    return;
  const L other = row[static_cast<std::int64_t>(x) + nb.dx];
  if (other == 0 || other == label)
    return;
  label = label == 0 ? other : forest.unite(label, other);
}

// All of the list, unrolled: every row and dx is a constant.
template <const EarlierNeighbors& Neighbors, bool Bounded, bool AllRows, class L, int... K>
[[gnu::always_inline]] inline L joinAll(L label, const L* const* rows, std::uint64_t x, std::uint64_t w,
                                        LabelForest<L>& forest, std::integer_sequence<int, K...>)
{
  (joinOne<Neighbors, K, Bounded, AllRows>(label, rows, x, w, forest), ...);
  return label;
}

template <const EarlierNeighbors& Neighbors, bool Bounded, bool AllRows, class L>
[[gnu::always_inline]] inline L joinEarlier(L label, const L* const* rows, std::uint64_t x, std::uint64_t w,
                                            LabelForest<L>& forest)
{
  return joinAll<Neighbors, Bounded, AllRows>(label, rows, x, w, forest,
                                              std::make_integer_sequence<int, Neighbors.size>{});
}

template <std::uint64_t Conn>
struct EarlierNeighborTables
{
  static constexpr EarlierNeighbors full = earlierNeighbors(Conn, false);
  static constexpr EarlierNeighbors reduced = earlierNeighbors(Conn, true);
};

// The foreground of a labelling: the voxels equal to 1 of a mask (which the second pass clears), or
// the voxels greater than 0 of an 8-bit image (which is only read).
enum class Foreground
{
  Ones,
  Positive
};

template <Foreground F>
using ForegroundBytes = std::conditional_t<F == Foreground::Ones, std::uint8_t, const std::uint8_t>;

template <Foreground F>
constexpr bool isForeground(std::uint8_t v)
{
  return F == Foreground::Ones ? v == 1 : v > 0;
}

// First pass over all rows: provisional labels and their joins, and the label of each run.
template <std::uint64_t Conn, Foreground F, class L, class Algorithm>
void labelProvisionally(Algorithm& algo, const std::uint8_t* mask, const KelpInfo& info, LabelForest<L>& forest,
                        std::vector<L>& runLabels)
{
  using Tables = EarlierNeighborTables<Conn>;
  const std::uint64_t w = info.width;
  const std::uint64_t h = info.height;
  const std::uint64_t d = info.depth;
  constexpr bool threeD = Conn == 6 || Conn == 18 || Conn == 26;
  LabelRows<L> planes(w, h, threeD && d > 1);
  const double n = static_cast<double>(w * h * d);
  std::uint64_t i = 0;  // index of the row's first voxel
  for (std::uint64_t z = 0; z < d; ++z) {
    for (std::uint64_t y = 0; y < h; ++y, i += w) {
      L* cur = planes.row(y, z);
      const std::uint8_t* m = mask + i;
      // Earlier rows; a row outside the image is null.
      const L* rows[4] = {y > 0 ? planes.row(y - 1, z) : nullptr, nullptr, nullptr, nullptr};
      if (threeD && z > 0) {
        rows[1] = y > 0 ? planes.row(y - 1, z - 1) : nullptr;
        rows[2] = planes.row(y, z - 1);
        rows[3] = y + 1 < h ? planes.row(y + 1, z - 1) : nullptr;
      }
      std::uint64_t runStart = 0;
      const auto visit = [&]<bool Bounded, bool AllRows>(std::uint64_t x) {
        if constexpr (Algorithm::hasProgress)
          algo.offerProgress(static_cast<double>(i + x) / n);
        if (!isForeground<F>(m[x])) {
          cur[x] = 0;
          return;
        }
        const L left = x > 0 ? cur[x - 1] : 0;
        L label = left != 0 ? joinEarlier<Tables::reduced, Bounded, AllRows>(left, rows, x, w, forest)
                            : joinEarlier<Tables::full, Bounded, AllRows>(L(0), rows, x, w, forest);
        if (left == 0)
          runStart = x;
        if (label == 0)
          label = forest.add();
        cur[x] = label;
        // Voxels next to each other along x are neighbours under every connectivity.
        if (x + 1 == w || !isForeground<F>(m[x + 1])) {
          runLabels.push_back(label);
          forest.countVoxels(label, x + 1 - runStart);
        }
      };
      // The first and last voxel of a row test their neighbours against the row's ends.
      visit.template operator()<true, false>(0);
      if (y > 0 && (!threeD || (z > 0 && y + 1 < h)))
        for (std::uint64_t x = 1; x + 1 < w; ++x)
          visit.template operator()<false, true>(x);
      else
        for (std::uint64_t x = 1; x + 1 < w; ++x)
          visit.template operator()<false, false>(x);
      if (w > 1)
        visit.template operator()<true, false>(w - 1);
    }
  }
}

// Labels the foreground of mask, clears it, and hands runs.start the components' sizes (in the
// raster order of their first voxels) and runs.add(component, first, last) every run of foreground
// voxels [first, last) in raster order.
template <Foreground F, class L, class Algorithm, class Runs>
void labelMask(Algorithm& algo, ForegroundBytes<F>* mask, const KelpInfo& info, std::uint64_t conn, Runs& runs)
{
  LabelForest<L> forest;
  std::vector<L> runLabels;
  switch (conn) {
    case 4:
      labelProvisionally<4, F>(algo, mask, info, forest, runLabels);
      break;
    case 6:
      labelProvisionally<6, F>(algo, mask, info, forest, runLabels);
      break;
    case 8:
      labelProvisionally<8, F>(algo, mask, info, forest, runLabels);
      break;
    case 18:
      labelProvisionally<18, F>(algo, mask, info, forest, runLabels);
      break;
    default:
      labelProvisionally<26, F>(algo, mask, info, forest, runLabels);
      break;
  }
  runs.start(forest.numberComponents());
  // The runs again, in the same order.
  const std::uint64_t n = info.width * info.height * info.depth;
  const std::uint64_t w = info.width;
  std::size_t run = 0;
  for (std::uint64_t row = 0; row < n; row += w) {
    ForegroundBytes<F>* m = mask + row;
    for (std::uint64_t x = 0; x < w;) {
      if (!isForeground<F>(m[x])) {
        ++x;
        continue;
      }
      const std::uint64_t first = x;
      for (; x < w && isForeground<F>(m[x]); ++x)
        if constexpr (F == Foreground::Ones)
          m[x] = 0;
      runs.add(forest.componentOf(runLabels[run++]) - 1, row + first, row + x);
    }
  }
}

// Runs collected into the components' voxel lists.
struct ListRuns
{
  std::vector<std::vector<std::uint64_t>>& components;

  void start(const std::vector<std::uint64_t>& sizes)
  {
    components.resize(sizes.size());
    for (std::size_t k = 0; k < sizes.size(); ++k)
      components[k].reserve(sizes[k]);
  }
  void add(std::size_t k, std::uint64_t first, std::uint64_t last)
  {
    for (std::uint64_t i = first; i < last; ++i)
      components[k].push_back(i);
  }
};

// Only the first voxel of every component.
struct FirstVoxelRuns
{
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t>& firsts;

  void start(const std::vector<std::uint64_t>& sizes) { firsts.assign(sizes.size(), kNone); }
  void add(std::size_t k, std::uint64_t first, std::uint64_t)
  {
    if (firsts[k] == kNone)
      firsts[k] = first;
  }
};

// The 1-byte mask of the voxels of view equal to 1 (one kernel per width serves both signs).
Kelp foregroundOfOnes(const Kelp& view)
{
  KelpInfo info = view.info();
  info.bytesPerVoxel = 1;
  info.voxelFormat = VoxelFormat::Unsigned;
  Kelp mask(info);
  const std::uint64_t n = info.timeVoxelNumber();
  const auto ones = [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* src = view.typedData<T>(0);
    std::uint8_t* dst = mask.typedData<std::uint8_t>(0);
    for (std::uint64_t i = 0; i < n; ++i)
      dst[i] = src[i] == T(1);
  };
  dispatchVoxel(view.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (isFloatVoxel<T>)
      ones(tag);
    else
      ones(VoxelTag<std::make_unsigned_t<T>>{});
  });
  return mask;
}

}  // namespace

void KelpComponents::clear()
{
  connectivity = 0;
  info.reset();
  components.clear();
  components.shrink_to_fit();
}

void KelpComponents::removeSmallComponents(std::uint64_t maxSize)
{
  // 0 empties the record: callers pass 0 to drop every component.
  if (maxSize == 0) {
    components.clear();
    return;
  }
  std::erase_if(components, [&](const std::vector<std::uint64_t>& c) { return c.size() <= maxSize; });
}

Kelp KelpComponents::toLabelImg() const
{
  const KelpInfo labelInfo(info.width, info.height, info.depth, 1, 1, 4, VoxelFormat::Unsigned);
  Kelp img(labelInfo);
  if (img.isEmpty())
    return img;
  auto* labels = img.typedData<std::uint32_t>(0);
  const std::uint64_t n = labelInfo.timeVoxelNumber();
  for (std::size_t k = 0; k < components.size(); ++k) {
    const auto label = static_cast<std::uint32_t>(k + 1);
    for (const std::uint64_t q : components[k]) {
      VORN_CHECK(q < n, fmt::format("component {} holds index {} outside an image of {} voxels", k, q, n));
      labels[q] = label;
    }
  }
  return img;
}

namespace {

template <Foreground F = Foreground::Ones, class Algorithm, class Runs>
void labelRuns(Algorithm& algo, const KelpInfo& info, std::uint64_t conn, ForegroundBytes<F>* mask, Runs& runs)
{
  // Runs, and so provisional labels, are at most half the voxels plus one per row.
  const std::uint64_t n = info.width * info.height * info.depth;
  if (n < std::numeric_limits<std::uint32_t>::max())
    labelMask<F, std::uint32_t>(algo, mask, info, conn, runs);
  else
    labelMask<F, std::uint64_t>(algo, mask, info, conn, runs);
  if constexpr (Algorithm::hasProgress)
    algo.setProgress(1.0);
}

template <Foreground F = Foreground::Ones, class Algorithm>
KelpComponents labelComponents(Algorithm& algo, const Kelp& source, std::uint64_t conn, ForegroundBytes<F>* mask)
{
  KelpComponents result;
  result.connectivity = conn;
  result.info = source.info();
  ListRuns runs{result.components};
  labelRuns<F>(algo, source.info(), conn, mask, runs);
  return result;
}

}  // namespace

template <bool withProgress>
KelpComponents KelpConnectedComponents<withProgress>::connectedComponents(Kelp& mask, std::uint64_t conn)
{
  conn = resolveConnectivity(conn, mask);
  Kelp view = mask.view(0, 0);
  if (mask.isType<std::uint8_t>())
    return labelComponents(*this, mask, conn, view.typedData<std::uint8_t>(0));
  Kelp working = foregroundOfOnes(view);
  return labelComponents(*this, mask, conn, working.typedData<std::uint8_t>(0));
}

template <bool withProgress>
std::vector<std::uint64_t> KelpConnectedComponents<withProgress>::firstVoxelsOfComponents(Kelp& mask,
                                                                                          std::uint64_t conn)
{
  conn = resolveConnectivity(conn, mask);
  Kelp view = mask.view(0, 0);
  std::vector<std::uint64_t> firsts;
  FirstVoxelRuns runs{firsts};
  if (mask.isType<std::uint8_t>()) {
    labelRuns(*this, mask.info(), conn, view.typedData<std::uint8_t>(0), runs);
  } else {
    Kelp working = foregroundOfOnes(view);
    labelRuns(*this, mask.info(), conn, working.typedData<std::uint8_t>(0), runs);
  }
  return firsts;
}

template <bool withProgress>
KelpComponents KelpConnectedComponents<withProgress>::connectedComponentsOfPositive(const Kelp& img) requires
  withProgress
{
  const std::uint64_t conn = resolveConnectivity(0, img);
  const Kelp view = img.view(0, 0);
  // An 8-bit image is labelled as it is: no mask of its size beside it.
  if (img.isType<std::uint8_t>())
    return labelComponents<Foreground::Positive>(*this, img, conn, view.typedData<std::uint8_t>(0));
  Kelp working = thresholdMask<std::int32_t>(view, 0, ThresholdMaskMode::Greater);
  return labelComponents(*this, img, conn, working.typedData<std::uint8_t>(0));
}

template class KelpConnectedComponents<false>;
template class KelpConnectedComponents<true>;

}  // namespace vorn

// Labelling in two raster passes over one provisional label per voxel: the first pass gives each
// foreground voxel the label of a foreground neighbour already seen (lower linear index) or a new
// one, and joins the labels of all such neighbours in a union-find forest whose links always point
// to the smaller label; the second pass writes each voxel's index into the list of its component.
// A component's smallest provisional label is the one its first voxel got, and it is the root of
// its tree, so numbering the roots in increasing order numbers the components in the raster order
// of their first voxels, and the second pass appends every list in increasing index order.
#include "img/segment/kelpconnectedcomponents.h"

#include <algorithm>
#include <limits>
#include <memory>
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
    case 4: return dz == 0 && l1 == 1;
    case 8: return dz == 0 && inCube;
    case 6: return l1 == 1;
    case 18: return inCube && l1 <= 2;
    default: return inCube;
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
      if (isNeighbor(conn, dx, rowDy[row], rowDz[row]) && !(reduced && isNeighbor(conn, dx + 1, rowDy[row], rowDz[row])))
        out.list[out.size++] = {row, dx};
  return out;
}

template <class L>
struct LabelPlanes
{
  L* labels;
  std::uint64_t width;
  std::uint64_t height;
  std::uint64_t depth;

  L* row(std::uint64_t y, std::uint64_t z) const { return labels + (z * height + y) * width; }
};

// Joins the labels of the listed earlier neighbours of voxel x into label (0: none yet). Bounded:
// x may be the first or last of its row. The list is unrolled, every row and dx a constant.
template <const EarlierNeighbors& Neighbors, bool Bounded, class L>
[[gnu::always_inline]] inline L joinEarlier(L label, const L* const* rows, std::uint64_t x, std::uint64_t w,
                                            LabelForest<L>& forest)
{
  const auto join = [&]<int K>() {
    constexpr EarlierNeighbor nb = Neighbors.list[K];
    const L* row = rows[nb.row];
    if (row == nullptr)
      return;
    if (Bounded && ((nb.dx < 0 && x == 0) || (nb.dx > 0 && x + 1 == w)))
      return;
    const L other = row[static_cast<std::int64_t>(x) + nb.dx];
    if (other == 0 || other == label)
      return;
    label = label == 0 ? other : forest.unite(label, other);
  };
  [&]<int... K>(std::integer_sequence<int, K...>) {
    (join.template operator()<K>(), ...);
  }(std::make_integer_sequence<int, Neighbors.size>{});
  return label;
}

template <std::uint64_t Conn>
struct EarlierNeighborTables
{
  static constexpr EarlierNeighbors full = earlierNeighbors(Conn, false);
  static constexpr EarlierNeighbors reduced = earlierNeighbors(Conn, true);
};

// First pass over all rows: provisional labels, joins and the clearing of the foreground.
template <std::uint64_t Conn, class L, class Algorithm>
void labelProvisionally(Algorithm& algo, std::uint8_t* mask, const LabelPlanes<L>& planes, LabelForest<L>& forest)
{
  using Tables = EarlierNeighborTables<Conn>;
  constexpr bool threeD = Conn == 6 || Conn == 18 || Conn == 26;
  const std::uint64_t w = planes.width;
  const std::uint64_t h = planes.height;
  const std::uint64_t d = planes.depth;
  const double n = static_cast<double>(w * h * d);
  std::uint64_t i = 0;  // index of the row's first voxel
  L runLabel = 0;       // the background label 0 counts nothing
  std::uint64_t runLength = 0;
  for (std::uint64_t z = 0; z < d; ++z) {
    for (std::uint64_t y = 0; y < h; ++y) {
      L* cur = planes.row(y, z);
      std::uint8_t* m = mask + (z * h + y) * w;
      // Earlier rows; a row outside the image is null.
      const L* rows[4] = {y > 0 ? planes.row(y - 1, z) : nullptr, nullptr, nullptr, nullptr};
      if (threeD && z > 0) {
        rows[1] = y > 0 ? planes.row(y - 1, z - 1) : nullptr;
        rows[2] = planes.row(y, z - 1);
        rows[3] = y + 1 < h ? planes.row(y + 1, z - 1) : nullptr;
      }
      const auto visit = [&]<bool Bounded>(std::uint64_t x) {
        if constexpr (Algorithm::hasProgress)
          algo.offerProgress(static_cast<double>(i + x) / n);
        if (m[x] != 1) {
          cur[x] = 0;
          return;
        }
        m[x] = 0;
        const L left = x > 0 ? cur[x - 1] : 0;
        L label = left != 0 ? joinEarlier<Tables::reduced, Bounded>(left, rows, x, w, forest)
                            : joinEarlier<Tables::full, Bounded>(L(0), rows, x, w, forest);
        if (label == 0)
          label = forest.add();
        cur[x] = label;
        // Counted by runs of one label: long runs would otherwise wait on their own increments.
        if (label != runLabel) {
          forest.countVoxels(runLabel, runLength);
          runLabel = label;
          runLength = 0;
        }
        ++runLength;
      };
      // The first and last voxel of a row test their neighbours against the row's ends.
      visit.template operator()<true>(0);
      for (std::uint64_t x = 1; x + 1 < w; ++x)
        visit.template operator()<false>(x);
      if (w > 1)
        visit.template operator()<true>(w - 1);
      i += w;
    }
  }
  forest.countVoxels(runLabel, runLength);
}

template <class L, class Algorithm>
void labelMask(Algorithm& algo, std::uint8_t* mask, const KelpInfo& info, std::uint64_t conn, KelpComponents& result)
{
  const std::uint64_t n = info.width * info.height * info.depth;
  const std::unique_ptr<L[]> labels(new L[n]);
  const LabelPlanes<L> planes{labels.get(), info.width, info.height, info.depth};
  LabelForest<L> forest;
  switch (conn) {
    case 4: labelProvisionally<4>(algo, mask, planes, forest); break;
    case 6: labelProvisionally<6>(algo, mask, planes, forest); break;
    case 8: labelProvisionally<8>(algo, mask, planes, forest); break;
    case 18: labelProvisionally<18>(algo, mask, planes, forest); break;
    default: labelProvisionally<26>(algo, mask, planes, forest); break;
  }
  const std::vector<std::uint64_t> sizes = forest.numberComponents();
  auto& components = result.components;
  components.resize(sizes.size());
  std::vector<std::uint64_t*> cursor(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    components[k].resize(sizes[k]);
    cursor[k] = components[k].data();
  }
  // The cursor of the last component written stays in a register: runs of one component are common.
  L current = 0;
  std::uint64_t* out = nullptr;
  for (std::uint64_t i = 0; i < n; ++i) {
    const L l = labels[i];
    if (l == 0)
      continue;
    const L component = forest.componentOf(l);
    if (component != current) {
      if (current != 0)
        cursor[current - 1] = out;
      current = component;
      out = cursor[current - 1];
    }
    *out++ = i;
  }
}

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

template <class Algorithm>
KelpComponents labelComponents(Algorithm& algo, const Kelp& source, std::uint64_t conn, std::uint8_t* mask)
{
  KelpComponents result;
  result.connectivity = conn;
  result.info = source.info();
  const KelpInfo& info = source.info();
  const std::uint64_t n = info.width * info.height * info.depth;
  if (n < std::numeric_limits<std::uint32_t>::max())
    labelMask<std::uint32_t>(algo, mask, info, conn, result);
  else
    labelMask<std::uint64_t>(algo, mask, info, conn, result);
  if constexpr (Algorithm::hasProgress)
    algo.setProgress(1.0);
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
KelpComponents KelpConnectedComponents<withProgress>::connectedComponentsOfPositive(const Kelp& img)
  requires withProgress
{
  const std::uint64_t conn = resolveConnectivity(0, img);
  Kelp working = thresholdMask<std::int32_t>(img.view(0, 0), 0, ThresholdMaskMode::Greater);
  return labelComponents(*this, img, conn, working.typedData<std::uint8_t>(0));
}

template class KelpConnectedComponents<false>;
template class KelpConnectedComponents<true>;

}  // namespace vorn

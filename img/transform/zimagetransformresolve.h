// Global transforms of many images from the transforms between pairs of them: the cheapest set
// of pairs that joins every image (a minimum spanning tree over the pair costs), walked outward
// from the images whose transforms are known.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "img/transform/zimagetransform.h"

namespace vorn {

// Holds pointers to transforms owned by the caller, which keeps them alive and unchanged until
// resolve returns; it never changes or deletes them, and the result holds copies.
class ZImageTransformResolve
{
public:
  // Sets the known global transform of an image (not null), replacing an earlier one.
  void setImageTransform(std::uint64_t index, const ZImageTransform* transform);
  // Sets the transform (not null) leading from image index1 to image index2, with its cost (lower
  // is more trusted): image index2's global transform is index1's followed by this one, which acts
  // first on coordinates. Replaces any entry of the two images, in either order.
  void setPairTransform(std::uint64_t index1, std::uint64_t index2, const ZImageTransform* transform, double cost);
  // Where a pair's transform acts in the transform of the image it reaches. Off (the default): it
  // acts first, so the image's transform is G(T(p)), with G that of the image it is reached from.
  // On: it acts last, T(G(p)), the order in which a warp's samples pass along a chain when each
  // pair maps the first image's coordinates to the second's; a pair met against its direction
  // gives its inverse in the same place.
  void setPairActsLast(bool v) noexcept { m_pairActsLast = v; }

  // One composite per known image and per image named in a pair: a copy of the known transform,
  // or the composite of the tree neighbour it is reached from with the pair's transform (or the
  // inverse of the reverse pair's) added. Logs "transform resolve summary:" and one line per
  // placed image at INFO. Throws ZException "Transform resolve error: images are not fully
  // connected" when some image is not joined to the known ones, and one naming the pair for a
  // cost that is NaN or infinite; without a known image the check "!m_idxTransforms.empty()"
  // fails. The resolver itself is unchanged.
  ZImageTransformMap resolve() const;

private:
  std::map<std::uint64_t, const ZImageTransform*> m_idxTransforms;
  bool m_pairActsLast = false;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<const ZImageTransform*, double>> m_pairTransforms;
};

}  // namespace vorn

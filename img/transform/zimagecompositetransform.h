// A chain of image transforms applied one after another; transforms that the last member can
// absorb are multiplied into it, so a chain of matrix transforms of one dimension stays one member.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "img/transform/zimagetransform.h"

namespace vorn {

// Members M0 ... Mn-1 map p to M0(M1(...Mn-1(p))): the member added last acts first. The
// composite owns its members. Its own sampling settings and useMultithreading are the ones a warp
// through it uses. It has no parameters: numParameters, setParameters, changeResolutionLevel,
// parameterScales and compose fail the check "false".
class ZImageCompositeTransform : public ZImageTransform
{
public:
  // No members, default settings.
  ZImageCompositeTransform() = default;

  // Adds a copy of tfm: composed into the last member when it canCompose tfm, else appended.
  void addTransform(const ZImageTransform& tfm);
  // The same, taking ownership (tfm not null, check "tfm"): a transform composed into the last
  // member is destroyed.
  void addTransform(std::unique_ptr<ZImageTransform> tfm);

  const std::vector<std::unique_ptr<ZImageTransform>>& transforms() const noexcept { return m_transforms; }

  using ZImageTransform::setParameters;
  std::size_t numParameters() const override;
  void setParameters(const double* para) override;
  // True when every member is 2-D (so for no members).
  bool is2DTransform() const override;
  void changeResolutionLevel(std::size_t fromLevel, std::size_t toLevel) override;
  std::vector<double> parameterScales(const double* imageSize) const override;
  // The members from the last to the first; the array holds as many coordinates as they read.
  void transformCoordinates(double* inoutCoords) const override;
  // The text of the only member; with none or several, the members' texts joined by line breaks.
  std::string toString() const override;
  // A composite of copies of the members, with the default settings (the source's sampling
  // settings and useMultithreading are not copied).
  std::unique_ptr<ZImageTransform> clone() const override;
  // The members' inverses added from the last member to the first (merged where they compose),
  // with the default settings.
  std::unique_ptr<ZImageTransform> inverse() const override;

private:
  std::vector<std::unique_ptr<ZImageTransform>> m_transforms;
};

}  // namespace vorn

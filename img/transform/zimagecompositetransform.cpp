/*
 * Passes points through a list of owned transforms and keeps it short by merging. Both
 * addTransform forms offer the newcomer to the last member and append it only when canCompose
 * refuses; clone and inverse build their results the same way. The list reads like a matrix
 * product, so coordinates travel from back to front.
 */
#include "img/transform/zimagecompositetransform.h"

#include "img/core/zexception.h"

namespace vorn {

void ZImageCompositeTransform::addTransform(const ZImageTransform& tfm)
{
  if (!m_transforms.empty() && m_transforms.back()->canCompose(&tfm))
    m_transforms.back()->compose(&tfm);
  else
    m_transforms.push_back(tfm.clone());
}

void ZImageCompositeTransform::addTransform(std::unique_ptr<ZImageTransform> tfm)
{
  // Checked before anything else, because an empty list would skip canCompose and store the null
  // pointer.
  VORN_CHECK(tfm);
  if (!m_transforms.empty() && m_transforms.back()->canCompose(tfm.get()))
    m_transforms.back()->compose(tfm.get());
  else
    m_transforms.push_back(std::move(tfm));
}

std::size_t ZImageCompositeTransform::numParameters() const
{
  VORN_CHECK(false);
  return 0;
}

void ZImageCompositeTransform::setParameters(const double* /*para*/)
{
  VORN_CHECK(false);
}

bool ZImageCompositeTransform::is2DTransform() const
{
  for (const auto& t : m_transforms)
    if (!t->is2DTransform())
      return false;
  return true;
}

void ZImageCompositeTransform::changeResolutionLevel(std::size_t /*fromLevel*/, std::size_t /*toLevel*/)
{
  VORN_CHECK(false);
}

std::vector<double> ZImageCompositeTransform::parameterScales(const double* /*imageSize*/) const
{
  VORN_CHECK(false);
  return {};
}

void ZImageCompositeTransform::transformCoordinates(double* inoutCoords) const
{
  VORN_CHECK(inoutCoords);
  // Each member overwrites the array that the next one reads: with M0 a shift by 3 and M1 a scale
  // by 2, x = 1 becomes 2, then 5.
  for (auto it = m_transforms.rbegin(); it != m_transforms.rend(); ++it)
    (*it)->transformCoordinates(inoutCoords);
}

std::string ZImageCompositeTransform::toString() const
{
  // Transform resolution logs this text; a composite of several members (2-D and 3-D mixed) is
  // printed member by member instead of failing.
  std::string text;
  for (std::size_t i = 0; i < m_transforms.size(); ++i) {
    if (i > 0)
      text += '\n';
    text += m_transforms[i]->toString();
  }
  return text;
}

std::unique_ptr<ZImageTransform> ZImageCompositeTransform::clone() const
{
  auto result = std::make_unique<ZImageCompositeTransform>();
  for (const auto& t : m_transforms)
    result->addTransform(*t);
  return result;
}

std::unique_ptr<ZImageTransform> ZImageCompositeTransform::inverse() const
{
  auto result = std::make_unique<ZImageCompositeTransform>();
  // (M0 * M1)^-1 is M1^-1 * M0^-1, so M0's inverse is added last and acts first.
  for (auto it = m_transforms.rbegin(); it != m_transforms.rend(); ++it)
    result->addTransform((*it)->inverse());
  return result;
}

}  // namespace vorn

// The transform classes by name, for the tests and the test-only Python module: "Matrix2D",
// "YTranslation2D", "Translation2D", "Rigid2D", "Similarity2D", "Affine2D", "Matrix3D",
// "Translation3D", "Rigid3D" and "Composite".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "img/core/zexception.h"
#include "img/transform/zimagecompositetransform.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"

namespace vorn::test {

// The names of the 2-D classes, the general matrix first.
inline const std::vector<std::string> kTransformKinds2D = {"Matrix2D", "YTranslation2D", "Translation2D",
                                                           "Rigid2D",  "Similarity2D",   "Affine2D"};

// A new 2-D transform of the class named, or null for a name that is not one of kTransformKinds2D.
inline std::unique_ptr<ZImageMatrix2DTransform> make2DTransform(const std::string& kind)
{
  if (kind == "Matrix2D")
    return std::make_unique<ZImageMatrix2DTransform>();
  if (kind == "YTranslation2D")
    return std::make_unique<ZImageYTranslation2DTransform>();
  if (kind == "Translation2D")
    return std::make_unique<ZImageTranslation2DTransform>();
  if (kind == "Rigid2D")
    return std::make_unique<ZImageRigid2DTransform>();
  if (kind == "Similarity2D")
    return std::make_unique<ZImageSimilarity2DTransform>();
  if (kind == "Affine2D")
    return std::make_unique<ZImageAffine2DTransform>();
  return nullptr;
}

// A new transform of the class named; any other name throws ZException "unknown transform kind ...".
inline std::unique_ptr<ZImageTransform> makeTransform(const std::string& kind)
{
  if (std::unique_ptr<ZImageMatrix2DTransform> t = make2DTransform(kind))
    return t;
  if (kind == "Matrix3D")
    return std::make_unique<ZImageMatrix3DTransform>();
  if (kind == "Translation3D")
    return std::make_unique<ZImageTranslation3DTransform>();
  if (kind == "Rigid3D")
    return std::make_unique<ZImageRigid3DTransform>();
  if (kind == "Composite")
    return std::make_unique<ZImageCompositeTransform>();
  throw ZException("unknown transform kind " + kind);
}

}  // namespace vorn::test

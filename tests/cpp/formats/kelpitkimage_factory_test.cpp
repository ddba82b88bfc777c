// ITK's reader factories are registered by the first ITK-backed format object and by nothing
// before it: the first format object of a process finds ITK's list empty. A test executable of its
// own, since any earlier read in the process would have made a format object.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <itkObjectFactoryBase.h>

#include "img/formats/kelpitkimage.h"

namespace vorn {
namespace {

std::vector<std::string> registeredFactories()
{
  std::vector<std::string> names;
  for (itk::ObjectFactoryBase* factory : itk::ObjectFactoryBase::GetRegisteredFactories())
    names.emplace_back(factory->GetNameOfClass());
  return names;
}

TEST(KelpITKImageFactories, RegisteredOnceInReaderOrder)
{
  ASSERT_TRUE(registeredFactories().empty());
  {
    KelpITKImage first;
    KelpITKImage second;
  }
  EXPECT_EQ(registeredFactories(), (std::vector<std::string>{"NiftiImageIOFactory", "NrrdImageIOFactory"}));
}

}  // namespace
}  // namespace vorn

// ITK's reader factories are registered by the first ITK-backed format object and by nothing
// before it: the first format object of a process finds ITK's list empty. A test executable of its
// own, since any earlier read in the process would have made a format object; built twice, without
// and with a Java archive folder (which adds the Java bridge's reader and "nd2").
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <itkObjectFactoryBase.h>

#include "img/formats/kelpitkimage.h"
#include "img/runtime/kelpinit.h"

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
  std::vector<std::string> expected = {"NiftiImageIOFactory", "NrrdImageIOFactory"};
  QStringList extensions = {"nia", "nii", "nii.gz", "hdr", "img", "img.gz", "nrrd", "nhdr"};
#ifdef VORN_FACTORY_TEST_WITH_JARS
  // Only the folder's existence is looked at until a file is read.
  runtimeDirs()[kJavaArchiveDir] = QString::fromStdString(std::filesystem::temp_directory_path().string());
  expected.push_back("SCIFIOImageIOFactory");
  extensions.push_back("nd2");
#endif
  {
    KelpITKImage first;
    KelpITKImage second;
    EXPECT_EQ(first.extensions(), extensions);
  }
  EXPECT_EQ(registeredFactories(), expected);
}

}  // namespace
}  // namespace vorn

// The assembled library: the registry's list of format classes and the HDF5 filters registered at
// initialisation. Both name units of every format area, so they live above all of them.
#include <memory>
#include <mutex>
#include <vector>

#include "img/containers/kelphdf5.h"
#include "img/containers/kelpjpegxr.h"
#include "img/containers/kelpleica.h"
#include "img/containers/kelpzeissczi.h"
#include "img/containers/zh5zjpegxr.h"
#include "img/formats/kelpfreeimage.h"
#include "img/formats/kelpitkimage.h"
#include "img/formats/kelpjpeg.h"
#include "img/formats/kelpmetaimage.h"
#include "img/formats/kelppng.h"
#include "img/formats/kelpv3draw.h"
#include "img/io/kelpformatfactories.h"
#include "img/io/zhdf5.h"
#include "img/runtime/kelpinit.h"
#include "img/tiff/kelpometiff.h"
#include "img/tiff/kelptiff.h"
#include "img/tiff/kelpzeisslsm.h"

namespace vorn {

namespace {

template <class F>
std::unique_ptr<KelpFormat> create()
{
  return std::make_unique<F>();
}

}  // namespace

const std::vector<FormatFactory>& formatFactories()
{
  static const std::vector<FormatFactory> factories = [] {
    // FreeImage reports through one process-wide callback, set before its first format object.
    installFreeImageMessageHandler();
    return std::vector<FormatFactory>{
      &create<KelpHDF5>,     &create<KelpOmeTiff>,  &create<KelpTiff>,  &create<KelpV3DRaw>,    &create<KelpZeissLsm>,
      &create<KelpJpeg>,     &create<KelpJpegXR>,   &create<KelpPng>,   &create<KelpFreeImage>, &create<KelpMetaImage>,
      &create<KelpZeissCZI>, &create<KelpITKImage>, &create<KelpLeica>,
    };
  }();
  return factories;
}

namespace detail {

bool registerHdf5Filters()
{
  // Module import holds the interpreter lock here, before any other thread can reach HDF5
  // through the library: the one place both locks are held together.
  std::lock_guard lock(hdf5Mutex);
  return registerJpegXRFilter() >= 0;
}

}  // namespace detail

}  // namespace vorn

# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(TBB REQUIRED)
find_package(fmt REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(TIFF 4.5 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GLOG REQUIRED IMPORTED_TARGET libglog)
pkg_check_modules(GFLAGS REQUIRED IMPORTED_TARGET gflags)
pkg_check_modules(CPUINFO REQUIRED IMPORTED_TARGET libcpuinfo)
# JPEG: libjpeg-turbo's libjpeg interface (decoding) and TurboJPEG (encoding); PNG: libpng 1.6.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(JXR REQUIRED IMPORTED_TARGET libjxr)
# FFTW 3.3 in double precision with its threads library (the FFT's vendor engine).
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
find_library(FFTW3_THREADS_LIBRARY fftw3_threads REQUIRED)
add_library(vorn_fftw INTERFACE)
target_link_libraries(vorn_fftw INTERFACE "${FFTW3_THREADS_LIBRARY}" PkgConfig::FFTW3 Threads::Threads)

# ITK 5.2: ITKCommon (commands, events, process objects, exceptions, image import), the IO modules
# of the formats read through ITK (NIfTI, NRRD), MetaIO for the MetaImage format, the signed
# distance maps (ITKDistanceMap), and for the tests one filter module as a real source of progress
# events and ITK's own MetaImage reader (ITKIOMeta). ITK's file (UseITK.cmake) is not included: it
# would register every IO factory at start-up, which the ITK-backed format does itself, in its own
# order.
# ITK's config loads every module ITK was built with, whatever the components, GDCM's among them, and
# Debian's GDCM targets check for tool programs of a package not installed here (libgdcm-tools),
# printing a message for each. The project uses no GDCM, so status messages are off for this call
# (warnings and errors still show).
set(vorn_saved_log_level "${CMAKE_MESSAGE_LOG_LEVEL}")
set(CMAKE_MESSAGE_LOG_LEVEL NOTICE)
find_package(ITK REQUIRED COMPONENTS ITKCommon ITKSmoothing ITKIOImageBase ITKIONIFTI ITKIONRRD ITKMetaIO ITKIOMeta
                                     ITKDistanceMap ITKThresholding ITKBinaryMathematicalMorphology
                                     ITKMathematicalMorphology ITKImageGrid)
set(CMAKE_MESSAGE_LOG_LEVEL "${vorn_saved_log_level}")
add_library(vorn_itk_common INTERFACE)
target_include_directories(vorn_itk_common SYSTEM INTERFACE ${ITKCommon_INCLUDE_DIRS})
target_link_libraries(vorn_itk_common INTERFACE ITKCommon)
add_library(vorn_itk_io INTERFACE)
target_include_directories(vorn_itk_io SYSTEM INTERFACE ${ITKIOImageBase_INCLUDE_DIRS} ${ITKIONIFTI_INCLUDE_DIRS}
                                                        ${ITKIONRRD_INCLUDE_DIRS})
target_link_libraries(vorn_itk_io INTERFACE vorn_itk_common ${ITKIOImageBase_LIBRARIES} ${ITKIONIFTI_LIBRARIES}
                                            ${ITKIONRRD_LIBRARIES})
add_library(vorn_itk_smoothing INTERFACE)
target_include_directories(vorn_itk_smoothing SYSTEM INTERFACE ${ITKSmoothing_INCLUDE_DIRS})
target_link_libraries(vorn_itk_smoothing INTERFACE vorn_itk_common ${ITKSmoothing_LIBRARIES})
# MetaIO, the MetaImage header and data library, for the MetaImage format; ITK's own MetaImage
# reader (ITKIOMeta) only for the tests, as an independent reader of the same files.
add_library(vorn_itk_metaio INTERFACE)
target_include_directories(vorn_itk_metaio SYSTEM INTERFACE ${ITKMetaIO_INCLUDE_DIRS})
target_link_libraries(vorn_itk_metaio INTERFACE ${ITKMetaIO_LIBRARIES})
add_library(vorn_itk_iometa INTERFACE)
target_include_directories(vorn_itk_iometa SYSTEM INTERFACE ${ITKIOMeta_INCLUDE_DIRS})
target_link_libraries(vorn_itk_iometa INTERFACE vorn_itk_common ${ITKIOMeta_LIBRARIES})
add_library(vorn_itk_distancemap INTERFACE)
target_include_directories(vorn_itk_distancemap SYSTEM INTERFACE ${ITKDistanceMap_INCLUDE_DIRS})
target_link_libraries(vorn_itk_distancemap INTERFACE vorn_itk_common ${ITKDistanceMap_LIBRARIES})
# Soma detection: the binary threshold, the binary opening and dilation with flat elements, and the
# slice-by-slice filter that runs the opening plane by plane.
add_library(vorn_itk_morphology INTERFACE)
target_include_directories(vorn_itk_morphology SYSTEM INTERFACE ${ITKThresholding_INCLUDE_DIRS}
  ${ITKBinaryMathematicalMorphology_INCLUDE_DIRS} ${ITKMathematicalMorphology_INCLUDE_DIRS} ${ITKImageGrid_INCLUDE_DIRS})
target_link_libraries(vorn_itk_morphology INTERFACE vorn_itk_common ${ITKThresholding_LIBRARIES}
  ${ITKBinaryMathematicalMorphology_LIBRARIES} ${ITKMathematicalMorphology_LIBRARIES} ${ITKImageGrid_LIBRARIES})
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Header-only Boost >= 1.81 (JSON, unordered flat maps, ...). scripts/setup.sh unpacks
# Debian's libboost1.81-dev headers into a cache folder when the system Boost is older.
set(VORN_BOOST_INCLUDE_DIR "" CACHE PATH "Folder holding boost/ of Boost >= 1.81")
if(NOT VORN_BOOST_INCLUDE_DIR)
  foreach(candidate "$ENV{VORN_BOOST_CACHE}/usr/include"
                    "$ENV{HOME}/.cache/vorn-boost/usr/include" "/usr/include")
    if(EXISTS "${candidate}/boost/json.hpp")
      set(VORN_BOOST_INCLUDE_DIR "${candidate}" CACHE PATH "" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT EXISTS "${VORN_BOOST_INCLUDE_DIR}/boost/json.hpp")
  message(FATAL_ERROR "Boost >= 1.81 headers not found; run scripts/setup.sh")
endif()
add_library(vorn_boost INTERFACE)
# SYSTEM keeps the older /usr/include/boost from shadowing these headers' warnings; the
# include order (before /usr/include) is what selects them.
target_include_directories(vorn_boost SYSTEM BEFORE INTERFACE "${VORN_BOOST_INCLUDE_DIR}")
target_compile_definitions(vorn_boost INTERFACE BOOST_ALL_NO_LIB BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
message(STATUS "Boost headers: ${VORN_BOOST_INCLUDE_DIR}")

# HDF5 1.10 with its C++ API (the vorn format's files and their info attributes).
find_package(HDF5 REQUIRED COMPONENTS C CXX)
add_library(vorn_hdf5 INTERFACE)
target_include_directories(vorn_hdf5 SYSTEM INTERFACE ${HDF5_INCLUDE_DIRS})
# HDF5_DEFINITIONS is left out: its HDF_NO_NAMESPACE would take the C++ API out of namespace H5.
target_link_libraries(vorn_hdf5 INTERFACE ${HDF5_CXX_LIBRARIES})

# FreeImage 3.18 with its C++ wrapper FreeImagePlus (the FreeImage-backed format).
find_path(FREEIMAGE_INCLUDE_DIR FreeImagePlus.h REQUIRED)
find_library(FREEIMAGE_LIBRARY freeimage REQUIRED)
find_library(FREEIMAGEPLUS_LIBRARY freeimageplus REQUIRED)
add_library(vorn_freeimage INTERFACE)
target_include_directories(vorn_freeimage SYSTEM INTERFACE "${FREEIMAGE_INCLUDE_DIR}")
target_link_libraries(vorn_freeimage INTERFACE "${FREEIMAGEPLUS_LIBRARY}" "${FREEIMAGE_LIBRARY}")
# Ceres 2.1: the gradient problem solver (line search) of registration.
find_package(Ceres 2.1 REQUIRED)
# zlib: compressed MetaImage data and deflate TIFF strips compressed ahead.
find_package(ZLIB REQUIRED)

# VTK 9.1 (poly data, sphere source, tube, triangle, append, clean and enclosed-points filters, XML
# poly-data files) for the triangle meshes. Only these components are named: VTK's config looks for
# HDF5 when its own hdf5 module is asked for (or when no component is), and Debian's VTK would then
# bring the MPI build of HDF5 into this project.
find_package(VTK 9.1 REQUIRED COMPONENTS CommonCore CommonDataModel FiltersCore FiltersSources FiltersModeling IOXML)
# Assimp 5.2 (mesh files of other formats) and GLM (the mesh's vector and matrix types).
find_package(assimp 5.2 REQUIRED)
find_package(glm REQUIRED)

# The library links the serial HDF5. Installing VTK's development package installs the MPI build of
# HDF5 too and points the hdf5.pc alternative at it; FindHDF5 asks h5cc and h5c++ first (always the
# serial build), so this only trips when someone asks for the parallel build. HDF5_PREFER_PARALLEL
# finds the MPI build for C and the serial one for C++, a mix whose HDF5_IS_PARALLEL stays false: the
# folders and libraries are checked too.
set(vorn_hdf5_mpi OFF)
foreach(item IN LISTS HDF5_INCLUDE_DIRS HDF5_LIBRARIES HDF5_C_LIBRARIES HDF5_CXX_LIBRARIES)
  if(item MATCHES "hdf5/(openmpi|mpich|mpi)")
    set(vorn_hdf5_mpi ON)
  endif()
endforeach()
if(HDF5_IS_PARALLEL OR vorn_hdf5_mpi OR NOT HDF5_INCLUDE_DIRS MATCHES "hdf5/serial")
  message(FATAL_ERROR "The serial HDF5 is required, found HDF5_IS_PARALLEL=${HDF5_IS_PARALLEL}, "
                      "HDF5_INCLUDE_DIRS=${HDF5_INCLUDE_DIRS} (keep HDF5_PREFER_PARALLEL OFF)")
endif()

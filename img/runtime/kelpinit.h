// Library initialisation, the runtime folders it records, and the process-wide flags.
#pragma once

#include <array>
#include <cstdint>

#include <gflags/gflags.h>
#include <QString>

// Process-wide flags, registered with gflags under these names with their defaults and help texts.
// Nothing parses a command line: a flag keeps its default unless library code assigns it.
DECLARE_bool(kelp_use_multithreaded_image_sequence_reading);
DECLARE_uint32(kelp_global_fft_number_of_threads);
DECLARE_bool(kelp_use_mkl_for_fft_if_available);
DECLARE_bool(kelp_use_fftw_for_fft_if_available);
DECLARE_bool(kelp_use_mmap_file_for_hdf5);
DECLARE_uint32(kelp_java_bridge_timeout_seconds);

namespace vorn {

struct ZSystemInfo;

// The FFT's flags, each read once, so that one transform sees one consistent setting.
// kelp_use_fftw_for_fft_if_available is registered only: nothing reads it.
struct FftFlagValues
{
  std::uint32_t numThreads;  // kelp_global_fft_number_of_threads
  bool useMkl;               // kelp_use_mkl_for_fft_if_available
};
FftFlagValues fftFlagValues();

enum RuntimeDir
{
  kJavaRuntimeDir = 0,  // absolute Java runtime folder, or empty (java from the search path, or none)
  kJavaArchiveDir = 1,  // absolute folder of the Java archives, or empty (no Java support)
  kResourcesDir = 2     // the resources folder as given (may be empty)
};

// The three runtime folders, indexed by RuntimeDir. Written only by initKelp, read afterwards.
std::array<QString, 3>& runtimeDirs();

// Initialises the library: sets logging up if nobody did, records the runtime folders after
// checking the Java archive folder (it must hold "bioformats_package.jar" and
// "scifio-itk-bridge.jar") and the Java runtime folder (jreDir, else JAVA_HOME; it must hold
// "bin/java"), refuses a processor without AVX and registers the HDF5 JPEG XR filter (a refusal
// is logged at ERROR as "Can't register jpegxr filter" and initialisation goes on). Throws
// ZException; the steps before a failure keep their effect.
void initKelp(const QString& resourcesDir, const QString& jreDir, const QString& jarsDir);

// Runs initKelp at most once per process (thread-safe); a failed run leaves the guard open.
void initKelpOnce(const QString& resourcesDir, const QString& jreDir, const QString& jarsDir);

namespace detail {
// Throws ZException "CPU not supported. ..." when info is valid and reports no AVX.
void checkProcessorSupported(const ZSystemInfo& info);
// Registers the library's HDF5 filters (JPEG XR, id 488) under the HDF5 lock; false when HDF5
// refuses one. Defined with the format list above the container areas (img/library).
bool registerHdf5Filters();
}  // namespace detail

}  // namespace vorn

/*
 * Defines the library's command-line flags and runs its startup. initKelp brings up logging,
 * validates the Java folders, records them with the resource folder in the array that runtimeDirs
 * shares, then checks the processor and registers the HDF5 filters. The order matters: logging
 * precedes every message, and Java folders are recorded only once their checks have passed.
 * initKelpOnce wraps this so that one successful run serves the whole process.
 */
#include "img/runtime/kelpinit.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <QDir>
#include <QFileInfo>

#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zlog.h"
#include "img/core/zsysteminfo.h"

// The flags live here rather than in the units that read them: a static library drops object
// files nobody references, and with them their registration.
//
// A flag is registered only when no flag of its name is known yet: gflags ends the process when one
// name is registered twice, as it is when two extension modules that each link this library are
// loaded into one interpreter (the test module beside _tessera). The later copy then keeps its
// defaults, which the command line does not reach.
#define VORN_DEFINE_FLAG(type, shorttype, name, value, help)                                                           \
  namespace fL##shorttype                                                                                              \
  {                                                                                                                    \
    type FLAGS_##name = value;                                                                                         \
    static type FLAGS_no##name = value;                                                                                \
    static const bool registered_##name = [] {                                                                         \
      gflags::CommandLineFlagInfo known;                                                                               \
      if (gflags::GetCommandLineFlagInfo(#name, &known))                                                               \
        return false;                                                                                                  \
      static gflags::FlagRegisterer registerer(#name, help, __FILE__, &FLAGS_##name, &FLAGS_no##name);                 \
      return true;                                                                                                     \
    }();                                                                                                               \
  }                                                                                                                    \
  using fL##shorttype::FLAGS_##name

// These uses must stay at global scope: the macro opens the namespace gflags itself uses for the
// type, here fLB, and that is where a DECLARE_bool in another unit looks for the variable.
VORN_DEFINE_FLAG(bool, B, kelp_use_multithreaded_image_sequence_reading, true,
                 "Use multithreading for image sequence reading, default is true");
// The type and the letter go together: U selects fLU, the namespace that DECLARE_uint32 refers to.
VORN_DEFINE_FLAG(gflags::uint32, U, kelp_global_fft_number_of_threads, 0,
                 "Number of threads fft will use, default is 0 which is hardware concurrency.");
VORN_DEFINE_FLAG(bool, B, kelp_use_mkl_for_fft_if_available, true,
                 "Whether to use mkl for fft computation if available, default is true");
VORN_DEFINE_FLAG(bool, B, kelp_use_fftw_for_fft_if_available, true,
                 "Whether to use fftw for fft computation if available, default is true");
VORN_DEFINE_FLAG(bool, B, kelp_use_mmap_file_for_hdf5, false,
                 "Whether to create mmap file for vorn format, default is false");
VORN_DEFINE_FLAG(gflags::uint32, U, kelp_java_bridge_timeout_seconds, 300,
                 "Seconds the Java bridge waits for its child to answer or to take more input before it kills "
                 "the child and fails the command; 0 waits without limit. Default is 300");

namespace vorn {

namespace {

// The Java launcher inside a runtime folder on this platform.
constexpr const char* kJavaExecutable = "bin/java";

}  // namespace

// Reads the flags at the moment of the call, so values given on the command line show only after
// gflags has parsed it.
FftFlagValues fftFlagValues()
{
  return {FLAGS_kelp_global_fft_number_of_threads, FLAGS_kelp_use_mkl_for_fft_if_available};
}

// Hands out the one array of the process for reading and writing. It is built on first use, which
// makes it usable during static initialisation, and its entries are empty until initKelp fills
// them. Writes take no lock, so initialise before other threads read it.
std::array<QString, 3>& runtimeDirs()
{
  static std::array<QString, 3> dirs;
  return dirs;
}

namespace detail {

// Throws only when the processor information is valid and lacks AVX; if cpuInfoValid is false the
// check passes.
void checkProcessorSupported(const ZSystemInfo& info)
{
  if (info.cpuInfoValid && !info.hasAVX)
    throw ZException("CPU not supported. This program requires CPU with AVX support.");
}

}  // namespace detail

void initKelp(const QString& resourcesDir, const QString& jreDir, const QString& jarsDir)
{
  // Comes first because everything below logs, including the warning that follows the
  // initialisation.
  if (!google::IsGoogleLoggingInitialized()) {
    initLoggingOnce("kelp", QString());
    LOG(WARNING) << "glog is not initialized, initialize it now";
  }

  auto& dirs = runtimeDirs();
  // Cleared before any check, so a call that throws on a bad Java folder leaves no Java paths from
  // an earlier call behind.
  dirs[kJavaArchiveDir].clear();
  dirs[kJavaRuntimeDir].clear();

  if (jarsDir.isEmpty()) {
    LOG(INFO) << "no java support";
  } else {
    const QDir jars(jarsDir);
    // An empty jarsDir means no Java, but a given one must hold both archives; a partly filled
    // folder is an error, not a reason to go on without Java.
    if (!jars.exists() || !QFileInfo::exists(jars.filePath(QStringLiteral("bioformats_package.jar"))) ||
        !QFileInfo::exists(jars.filePath(QStringLiteral("scifio-itk-bridge.jar"))))
      throw ZException(fmt::format("invalid jarsDIR: {}", jarsDir));

    QString jre = jreDir;
    // Recorded before jre is overwritten, since the log message below depends on where the path
    // came from. A jreDir passed in wins, and JAVA_HOME is then not read.
    const bool fromEnvironment = jre.isEmpty();
    if (fromEnvironment)
      jre = qEnvironmentVariable("JAVA_HOME");
    // Here the archive folder is set and the runtime folder stays empty, which differs from no
    // Java support, where both are empty.
    if (jre.isEmpty()) {
      dirs[kJavaArchiveDir] = jars.absolutePath();
      LOG(INFO) << fmt::format("jarsDIR: {}", dirs[kJavaArchiveDir]);
      LOG(INFO) << "no jreDIR and environment variable JAVA_HOME, will try to use java in system path";
    } else {
      if (fromEnvironment)
        LOG(INFO) << fmt::format("try java from JAVA_HOME: {}, note: might crash if the java version is not compatible",
                                 jre);
      const QDir runtime(jre);
      // The folder and the launcher are tested separately so that the message tells a wrong folder
      // from one without Java.
      if (!runtime.exists() || !QFileInfo::exists(runtime.filePath(QStringLiteral("bin"))))
        throw ZException(fmt::format("invalid jreDIR: {}", runtime.absolutePath()));
      if (!QFileInfo::exists(runtime.filePath(QLatin1String(kJavaExecutable))))
        throw ZException(fmt::format("no java in jreDIR: {}", runtime.absolutePath()));
      // Both entries are written after the last check, so in this branch they are either both set
      // or both empty.
      dirs[kJavaArchiveDir] = jars.absolutePath();
      dirs[kJavaRuntimeDir] = runtime.absolutePath();
    }
  }

  // Stored as given, whereas the Java folders are made absolute. A throw above leaves the previous
  // value in place.
  dirs[kResourcesDir] = resourcesDir;

  // Runs after the folders are stored, so they remain set if this throws.
  detail::checkProcessorSupported(ZSystemInfo::instance());

  // A failure here is logged and startup goes on, so initKelpOnce counts the run as done and does
  // not try the registration again.
  if (!detail::registerHdf5Filters())
    LOG(ERROR) << "Can't register jpegxr filter";
}

// After the first success later calls return at once and ignore their arguments, even if the
// folders differ. Threads arriving during the first run wait for it to finish.
void initKelpOnce(const QString& resourcesDir, const QString& jreDir, const QString& jarsDir)
{
  // A function-local static whose initialiser throws is retried by the next call.
  static const bool done = [&] {
    initKelp(resourcesDir, jreDir, jarsDir);
    return true;
  }();
  (void)done;
}

}  // namespace vorn

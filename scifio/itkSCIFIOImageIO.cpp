#include "scifio/itkSCIFIOImageIO.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glog/logging.h>
#include <itkCreateObjectFunction.h>
#include <itkMetaDataObject.h>
#include <itkVersion.h>
#include <itksys/SystemTools.hxx>

#include "img/core/kelpswapbytes.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/runtime/kelpinit.h"
#include "scifio/itkSCIFIOImageIO_p.h"

namespace itk {

namespace scifio {

std::optional<std::array<std::pair<std::int32_t, std::int32_t>, 5>> readPairs(const ImageIORegion& region,
                                                                              const std::array<std::int64_t, 5>& sizes)
{
  std::array<std::pair<std::int32_t, std::int32_t>, 5> pairs{};
  std::size_t k = 0;
  for (unsigned i = 0; i < region.GetImageDimension(); ++i) {
    const std::int64_t index = region.GetIndex(i);
    const std::uint64_t size = region.GetSize(i);
    if (index < INT32_MIN || index > INT32_MAX || size > std::uint64_t(INT32_MAX) ||
        index + std::int64_t(size) > INT32_MAX)
      return std::nullopt;
    const std::int64_t end = index + std::int64_t(size);
    while (k < pairs.size() && end > sizes[k])
      pairs[k++] = {0, 1};
    if (k == pairs.size()) {
      // A dimension of one voxel at 0 changes neither the block nor its byte count.
      if (index == 0 && size == 1)
        continue;
      return std::nullopt;
    }
    pairs[k++] = {std::int32_t(index), std::int32_t(size)};
  }
  for (; k < pairs.size(); ++k)
    pairs[k] = {0, 1};
  return pairs;
}

void interleavePlanes(char* buffer, std::size_t planes, std::size_t pixels, std::size_t components,
                      std::size_t componentBytes)
{
  const std::size_t planeBytes = pixels * components * componentBytes;
  std::vector<char> source(planeBytes);
  for (std::size_t p = 0; p < planes; ++p) {
    char* plane = buffer + p * planeBytes;
    std::memcpy(source.data(), plane, planeBytes);
    for (std::size_t k = 0; k < components; ++k) {
      const char* from = source.data() + k * pixels * componentBytes;
      char* to = plane + k * componentBytes;
      for (std::size_t i = 0; i < pixels; ++i)
        std::memcpy(to + i * components * componentBytes, from + i * componentBytes, componentBytes);
    }
  }
}

}  // namespace scifio

namespace {

using namespace scifio;

// The bridge archive's main class, named once in the build for this side and the test stand-in.
constexpr const char* kBridgeMainClass = VORN_JAVA_BRIDGE_MAIN_CLASS;
// The launcher inside a Java runtime folder, and the class path separator, on this platform.
constexpr const char* kJavaLauncher = "java";
constexpr const char* kClassPathSeparator = ":";
// Pixel data of a write go in chunks of this size, each acknowledged by a reply.
constexpr std::size_t kWriteChunkBytes = 10000;
// Text and standard-error chunks are read in pieces of up to this size.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// A larger standard-output pipe lets pixel blocks cross in fewer, larger reads.
constexpr int kOutputPipeBytes = 1 << 20;
// The most a text reply may hold: an "info" reply carries the file's metadata, every other reply a
// line or two. A child sending more (or never the blank line that ends a reply) is stopped.
constexpr std::size_t kMaxInfoReplyBytes = std::size_t(64) << 20;
constexpr std::size_t kMaxShortReplyBytes = std::size_t(64) << 10;
// The standard error kept for a failure's message: its last bytes.
constexpr std::size_t kErrorTailBytes = 4096;
// Waits wake up this often to ask whether the caller's call was cancelled (a Ctrl-C).
constexpr int kInterruptPollMilliseconds = 100;
// pollUntil's result when the caller's call was cancelled.
constexpr int kInterrupted = -2;

enum Ready
{
  kOutputReady = 1,
  kErrorReady = 2
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(); -1 (no limit) without one.
int remainingMilliseconds(const std::optional<Clock::time_point>& deadline)
{
  if (!deadline)
    return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return int(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

std::optional<Clock::time_point> deadlineAfter(unsigned seconds)
{
  if (seconds == 0)
    return std::nullopt;
  return Clock::now() + std::chrono::seconds(seconds);
}

// poll() until an event or the deadline, over interruptions. 0 when the deadline passed,
// kInterrupted when the caller's call was cancelled: checked before every poll, so that a transfer
// whose data never stop coming sees it too, and at least every kInterruptPollMilliseconds.
int pollUntil(pollfd* fds, nfds_t count, const std::optional<Clock::time_point>& deadline)
{
  for (;;) {
    if (vorn::cancellationRequested())
      return kInterrupted;
    const int left = remainingMilliseconds(deadline);
    const int slice = left < 0 ? kInterruptPollMilliseconds : std::min(left, kInterruptPollMilliseconds);
    const int ready = ::poll(fds, count, slice);
    if (ready > 0 || (ready < 0 && errno != EINTR))
      return ready;
    if (ready == 0 && left >= 0 && left <= slice)
      return 0;
  }
}

// Keeps the last kErrorTailBytes of a child's standard error.
void appendErrorTail(std::string& errors, const std::string& chunk)
{
  errors += chunk;
  if (errors.size() > kErrorTailBytes)
    errors.erase(0, errors.size() - kErrorTailBytes);
}

// read() over interruptions: the byte count, 0 at the end of the pipe, -1 when nothing is there yet
// (or on an error, which the end of the pipe reports next).
ssize_t readSome(int fd, char* data, std::size_t size)
{
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return -1;
    return 0;
  }
}

bool setNonBlocking(int fd)
{
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void closeDescriptor(int& fd)
{
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

std::string text(const MetaDataDictionary& dictionary, const char* key)
{
  std::string value;
  ExposeMetaData<std::string>(dictionary, key, value);
  return value;
}

[[noreturn]] void failConversion(const std::string& value)
{
  itkGenericExceptionMacro(<< "SCIFIOImageIO: error while converting: " << value);
}

std::int32_t toInt(const std::string& value)
{
  const std::optional<std::int32_t> v = parseInt(value);
  if (!v)
    failConversion(value);
  return *v;
}

std::int16_t toShort(const std::string& value)
{
  const std::optional<std::int16_t> v = parseShort(value);
  if (!v)
    failConversion(value);
  return *v;
}

double toReal(const std::string& value)
{
  const std::optional<double> v = parseReal(value);
  if (!v)
    failConversion(value);
  return *v;
}

IOComponentEnum componentOfCode(std::int32_t code)
{
  switch (code) {
    case 0:
      return IOComponentEnum::CHAR;
    case 1:
      return IOComponentEnum::UCHAR;
    case 2:
      return IOComponentEnum::SHORT;
    case 3:
      return IOComponentEnum::USHORT;
    case 4:
      return IOComponentEnum::INT;
    case 5:
      return IOComponentEnum::UINT;
    case 6:
      return IOComponentEnum::FLOAT;
    default:
      return IOComponentEnum::DOUBLE;
  }
}

int codeOfComponent(IOComponentEnum component)
{
  switch (component) {
    case IOComponentEnum::CHAR:
      return 0;
    case IOComponentEnum::UCHAR:
      return 1;
    case IOComponentEnum::SHORT:
      return 2;
    case IOComponentEnum::USHORT:
      return 3;
    case IOComponentEnum::INT:
      return 4;
    case IOComponentEnum::UINT:
      return 5;
    case IOComponentEnum::FLOAT:
      return 6;
    default:
      return 7;
  }
}

// a x b, false on overflow.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out)
{
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

SCIFIOImageIO::SCIFIOImageIO()
{
  this->SetFileType(IOFileEnum::Binary);
  const std::array<QString, 3>& dirs = vorn::runtimeDirs();
  const std::string runtime = dirs[vorn::kJavaRuntimeDir].toStdString();
  const std::string jars = dirs[vorn::kJavaArchiveDir].toStdString();
  // An empty runtime folder stands for the Java of the search path.
  std::string launcher = runtime + "/bin/" + kJavaLauncher;
  if (runtime.empty() || !itksys::SystemTools::FileExists(launcher)) {
    launcher = kJavaLauncher;
    VLOG(2) << "SCIFIO: JAVA_HOME not set; assuming Java is on the path";
  }
  if (jars.empty() || !itksys::SystemTools::FileExists(jars))
    itkExceptionMacro(<< "SCIFIO_PATH is not set. "
                      << "This environment variable must point to the "
                      << "directory containing the SCIFIO JAR files");
  m_JavaCommand = {launcher,
                   "-Xmx256m",
                   "-Djava.awt.headless=true",
                   "-cp",
                   jars + "/bioformats_package.jar" + kClassPathSeparator + jars + "/scifio-itk-bridge.jar",
                   kBridgeMainClass,
                   "waitForInput"};
  for (const std::string& argument : m_JavaCommand)
    m_Arguments.push_back(argument.c_str());
  m_Arguments.push_back(nullptr);
  if (VLOG_IS_ON(3)) {
    VLOG(3) << "-- JAVA COMMAND --";
    for (const std::string& argument : m_JavaCommand)
      VLOG(3) << "\t" << argument;
  }
}

SCIFIOImageIO::~SCIFIOImageIO()
{
  DestroyJavaProcess();
}

void SCIFIOImageIO::PrintSelf(std::ostream& os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "JavaCommand:";
  for (const std::string& argument : m_JavaCommand)
    os << " " << argument;
  os << "\n" << indent << "JavaChild: " << (m_Pid > 0 ? "running" : "none") << "\n";
}

void SCIFIOImageIO::LaunchJavaProcess()
{
  if (m_Pid > 0) {
    int status = 0;
    if (::waitpid(m_Pid, &status, WNOHANG) == 0)
      return;
    m_Pid = -1;  // reaped: it has ended
    DestroyJavaProcess();
  }
  // Close-on-exec keeps children that other threads start from inheriting these ends; the child
  // gets its own copies as standard input, output and error, and no other descriptor.
  int input[2], output[2], error[2];
  if (::pipe2(input, O_CLOEXEC) != 0)
    itkExceptionMacro(<< "createpipe() failed");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    itkExceptionMacro(<< "createpipe() failed");
  }
  if (::pipe2(error, O_CLOEXEC) != 0) {
    for (int fd : {input[0], input[1], output[0], output[1]})
      ::close(fd);
    itkExceptionMacro(<< "createpipe() failed");
  }
  // This process's ends never block, so that every wait can end at its time limit.
  if (!setNonBlocking(input[1]) || !setNonBlocking(output[0]) || !setNonBlocking(error[0])) {
    for (int fd : {input[0], input[1], output[0], output[1], error[0], error[1]})
      ::close(fd);
    itkExceptionMacro(<< "set inherited failed");
  }
  ::fcntl(output[0], F_SETPIPE_SZ, kOutputPipeBytes);  // a refusal keeps the default size

  // The child starts in a process group of its own (a terminal's Ctrl-C reaches this process only,
  // which then ends the child) with every signal at its default and none blocked. Nothing here
  // installs a signal handler: the interpreter's own handling stays as it was.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int failure =
    ::posix_spawnp(&pid, m_Arguments[0], &actions, &attributes, const_cast<char* const*>(m_Arguments.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends are closed here once it has started, also when the start fails: a write to a
  // child that has gone then fails with EPIPE.
  for (int fd : {input[0], output[1], error[1]})
    ::close(fd);
  if (failure != 0) {
    for (int fd : {input[1], output[0], error[0]})
      ::close(fd);
    itkExceptionMacro(<< "SCIFIOImageIO: ITKReadImageInformation error:" << std::endl
                      << "could not start " << m_Arguments[0] << ": " << std::strerror(failure));
  }
  m_Pid = pid;
  m_Input = input[1];
  m_Output = output[0];
  m_Error = error[0];
  m_OutputOpen = m_ErrorOpen = true;
}

void SCIFIOImageIO::DestroyJavaProcess()
{
  if (m_Pid > 0) {
    VLOG(2) << "SCIFIOImageIO::DestroyJavaProcess killing java process";
    // The child's whole process group, then the child itself is reaped.
    ::kill(-m_Pid, SIGKILL);
    ::kill(m_Pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  m_Pid = -1;
  closeDescriptor(m_Input);
  closeDescriptor(m_Output);
  closeDescriptor(m_Error);
  m_OutputOpen = m_ErrorOpen = false;
}

void SCIFIOImageIO::FailInterrupted()
{
  DestroyJavaProcess();
  throw vorn::ZCancellationException();
}

void SCIFIOImageIO::CheckSendable(const std::string& name) const
{
  // Sent raw, such a name would end the command early and pass the rest as further commands.
  if (!isSendable(name))
    itkExceptionMacro(<< "SCIFIOImageIO: a file name holding a tab, carriage return or line feed can not be "
                         "sent to the Java child");
}

void SCIFIOImageIO::FailNoAnswer(unsigned timeout)
{
  DestroyJavaProcess();
  itkExceptionMacro(<< "SCIFIOImageIO: no answer from the Java child within " << timeout << " s");
}

SCIFIOImageIO::Limit SCIFIOImageIO::StartCommand()
{
  const unsigned seconds = FLAGS_kelp_java_bridge_timeout_seconds;
  return {seconds, deadlineAfter(seconds)};
}

std::size_t SCIFIOImageIO::Send(const std::string& bytes, const Limit& limit)
{
  return Send(bytes.data(), bytes.size(), limit);
}

std::size_t SCIFIOImageIO::Send(const char* data, std::size_t size, const Limit& limit)
{
  // A child that has gone makes write() fail with EPIPE; SIGPIPE, which ends a process that does
  // not ignore it, stays blocked on this thread meanwhile and is taken back if the write raised it.
  sigset_t pipeSignal, previousMask, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const int savedErrno = errno;

  std::size_t written = 0;
  bool broken = false, stalled = false, interrupted = false;
  while (written < size) {
    const ssize_t n = ::write(m_Input, data + written, size - written);
    if (n > 0) {
      written += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fd{m_Input, POLLOUT, 0};
      const int ready = pollUntil(&fd, 1, limit.deadline);
      stalled = ready == 0;
      interrupted = ready == kInterrupted;
      if (stalled || interrupted)
        break;
      continue;
    }
    broken = true;
    break;
  }
  if (broken && !wasPending) {
    const timespec noWait{};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (!broken)
    errno = savedErrno;
  if (interrupted)
    FailInterrupted();
  if (stalled)
    FailNoAnswer(limit.seconds);
  return written;
}

void SCIFIOImageIO::TakeErrorChunk(std::vector<char>& scratch, std::string& errors)
{
  const ssize_t n = readSome(m_Error, scratch.data(), scratch.size());
  if (n == 0) {
    m_ErrorOpen = false;
  } else if (n > 0) {
    const std::string chunk(scratch.data(), std::size_t(n));
    CheckErrorChunk(chunk);
    appendErrorTail(errors, chunk);
  }
}

void SCIFIOImageIO::CheckErrorChunk(const std::string& chunk)
{
  if (chunk.size() >= 16 && chunk.compare(0, 16, "Caught exception") == 0) {
    LOG(ERROR) << "SCIFIOITKBridge caught exception: " << chunk;
    DestroyJavaProcess();
    itkExceptionMacro(<< "SCIFIOImageIO exited abnormally. ");
  }
  if (chunk.size() >= 15 && chunk.compare(0, 15, "Command failure") == 0) {
    LOG(ERROR) << "SCIFIOITKBridge command failed with message: " << chunk;
    DestroyJavaProcess();
    itkExceptionMacro(<< "SCIFIOImageIO exited abnormally. ");
  }
}

namespace {

// Waits until `deadline` for data or the end on the open output pipes: the pipes ready, 0 past the
// deadline, kInterrupted when the caller was interrupted.
int waitForOutput(int output, bool outputOpen, int error, bool errorOpen,
                  const std::optional<Clock::time_point>& deadline)
{
  pollfd fds[2];
  nfds_t count = 0;
  if (outputOpen)
    fds[count++] = {output, POLLIN, 0};
  if (errorOpen)
    fds[count++] = {error, POLLIN, 0};
  const int ready = pollUntil(fds, count, deadline);
  if (ready == 0 || ready == kInterrupted)
    return ready;
  if (ready < 0)  // the reads that follow find the fault as the end of the pipes
    return (outputOpen ? kOutputReady : 0) | (errorOpen ? kErrorReady : 0);
  int mask = 0;
  for (nfds_t i = 0; i < count; ++i)
    if (fds[i].revents != 0)
      mask |= fds[i].fd == output && outputOpen ? kOutputReady : kErrorReady;
  return mask;
}

}  // namespace

std::string SCIFIOImageIO::ReadReply(const Limit& limit, std::size_t maxBytes)
{
  std::string reply, errors;
  std::vector<char> chunk(kReadChunkBytes);
  for (;;) {
    if (!m_OutputOpen && !m_ErrorOpen) {
      DestroyJavaProcess();
      itkExceptionMacro(<< "SCIFIOImageIO exited abnormally. " << errors);
    }
    const int ready = waitForOutput(m_Output, m_OutputOpen, m_Error, m_ErrorOpen, limit.deadline);
    if (ready == kInterrupted)
      FailInterrupted();
    if (ready == 0)
      FailNoAnswer(limit.seconds);
    if (ready & kOutputReady) {
      const ssize_t n = readSome(m_Output, chunk.data(), std::min(chunk.size(), maxBytes + 1 - reply.size()));
      if (n == 0) {
        m_OutputOpen = false;
      } else if (n > 0) {
        // Counted as received, carriage returns included.
        if (reply.size() + std::size_t(n) > maxBytes) {
          DestroyJavaProcess();
          itkExceptionMacro(<< "SCIFIOImageIO: the Java child's reply exceeds the " << maxBytes
                            << " bytes the command can return");
        }
        if (takeReplyChunk(reply, std::string_view(chunk.data(), std::size_t(n))))
          return reply;
      }
    }
    if (ready & kErrorReady)
      TakeErrorChunk(chunk, errors);
  }
}

void SCIFIOImageIO::ReceiveRaw(char* buffer, std::size_t size, const Limit& limit)
{
  if (size == 0)
    return;
  std::string errors;
  std::vector<char> chunk(kReadChunkBytes);
  const auto failSurplus = [&] {
    DestroyJavaProcess();
    itkExceptionMacro(<< "SCIFIOImageIO: 'SCIFIOITKBridge read' sent more than the " << size << " bytes asked for");
  };
  std::size_t received = 0;
  while (received < size) {
    if (!m_OutputOpen && !m_ErrorOpen) {
      DestroyJavaProcess();
      itkExceptionMacro(<< "SCIFIOImageIO: 'SCIFIOITKBridge read' exited abnormally. " << errors);
    }
    const int ready = waitForOutput(m_Output, m_OutputOpen, m_Error, m_ErrorOpen, limit.deadline);
    if (ready == kInterrupted)
      FailInterrupted();
    if (ready == 0)
      FailNoAnswer(limit.seconds);
    if (ready & kOutputReady) {
      // Bytes beyond the block land in the scratch chunk, never past the caller's buffer.
      iovec parts[2] = {{buffer + received, size - received}, {chunk.data(), chunk.size()}};
      ssize_t n;
      do {
        n = ::readv(m_Output, parts, 2);
      } while (n < 0 && errno == EINTR);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        m_OutputOpen = false;
      else if (n > 0 && std::size_t(n) > size - received)
        failSurplus();
      else if (n > 0)
        received += std::size_t(n);
    }
    if (ready & kErrorReady)
      TakeErrorChunk(chunk, errors);
  }
  // Bytes already waiting after the block belong to no command. A plain poll: this only looks,
  // and a cancellation is the caller's to see.
  if (m_OutputOpen) {
    pollfd fd{m_Output, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&fd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      const ssize_t n = readSome(m_Output, chunk.data(), chunk.size());
      if (n > 0)
        failSurplus();
      m_OutputOpen = n != 0;
    }
  }
  // A child whose output has ended is gone: the next command starts another.
  if (!m_OutputOpen && !m_ErrorOpen)
    DestroyJavaProcess();
}

bool SCIFIOImageIO::CanReadFile(const char* fileName)
{
  const std::string name = fileName ? fileName : "";
  VLOG(2) << "SCIFIOImageIO::CanReadFile: FileNameToRead = " << name;
  if (!isSendable(name))
    return false;
  LaunchJavaProcess();
  const std::string command = "canRead\t" + name + "\n";
  VLOG(2) << "SCIFIOImageIO::CanRead command: " << command;
  const Limit limit = StartCommand();
  const std::size_t written = Send(command, limit);
  if (written != command.size())
    itkExceptionMacro(<< "Only wrote " << written << " of " << command.size() << " bytes!");
  VLOG(2) << "Checking if can read file";
  const std::string reply = ReadReply(limit, kMaxShortReplyBytes);
  VLOG(2) << "Done checking if can read file";
  return parseBool(firstLine(reply));
}

bool SCIFIOImageIO::CanWriteFile(const char* fileName)
{
  const std::string name = fileName ? fileName : "";
  VLOG(2) << "SCIFIOImageIO::CanWriteFile: name = " << name;
  if (!isSendable(name))
    return false;
  LaunchJavaProcess();
  const Limit limit = StartCommand();
  Send("canWrite\t" + name + "\n", limit);
  VLOG(2) << "Checking if can write file.";
  const std::string reply = ReadReply(limit, kMaxShortReplyBytes);
  VLOG(2) << "Done checking if can write file.";
  return parseBool(firstLine(reply));
}

void SCIFIOImageIO::ReadImageInformation()
{
  VLOG(2) << "SCIFIOImageIO::ReadImageInformation: m_FileName = " << m_FileName;
  CheckSendable(m_FileName);
  LaunchJavaProcess();
  const std::string command = "info\t" + m_FileName + "\n";
  VLOG(2) << "SCIFIOImageIO::ReadImageInformation command: " << command;
  const Limit limit = StartCommand();
  Send(command, limit);
  VLOG(2) << "Reading image information";
  const std::string reply = ReadReply(limit, kMaxInfoReplyBytes);
  VLOG(2) << "Done reading image information";

  MetaDataDictionary& dictionary = this->GetMetaDataDictionary();
  // A reply never replaces a value of an earlier read, but one of another file would describe the
  // wrong image: a new file starts from an empty dictionary.
  if (!m_InformationFileName.empty() && m_InformationFileName != m_FileName)
    dictionary.Clear();
  m_InformationFileName = m_FileName;
  for (const InfoEntry& entry : parseInfoReply(reply)) {
    if (dictionary.HasKey(entry.key)) {
      VLOG(2) << "SCIFIOImageIO::ReadImageInformation metadata " << entry.key << " = " << entry.value
              << " ignored because the key is already defined.";
      continue;
    }
    const std::string value = unescapeInfoValue(entry.value);
    VLOG(2) << "Storing metadata: " << entry.key << " ---> " << value;
    EncapsulateMetaData<std::string>(dictionary, entry.key, value);
  }
  m_SavedDictionary = dictionary;

  m_Interleaved = parseBool(text(dictionary, "Interleaved"));
  VLOG(2) << (m_Interleaved ? "Interleaved ---> True" : "Interleaved ---> False");
  if (parseBool(text(dictionary, "LittleEndian"))) {
    this->SetByteOrderToLittleEndian();
    VLOG(2) << "Setting LittleEndian ---> True";
  } else {
    this->SetByteOrderToBigEndian();
    VLOG(2) << "Setting LittleEndian ---> False";
  }

  if (!dictionary.HasKey("PixelType"))
    itkGenericExceptionMacro(<< "PixelType is not in the metadata dictionary!");
  this->SetComponentType(componentOfCode(toInt(text(dictionary, "PixelType"))));

  // C, T, Z, Y, X: leading (slowest) dimensions of one voxel are dropped, inner ones kept.
  const char* sizeKeys[5] = {"SizeC", "SizeT", "SizeZ", "SizeY", "SizeX"};
  const char* spacingKeys[5] = {"PixelsPhysicalSizeC", "PixelsPhysicalSizeT", "PixelsPhysicalSizeZ",
                                "PixelsPhysicalSizeY", "PixelsPhysicalSizeX"};
  std::vector<std::pair<std::int32_t, double>> dims;
  for (int i = 0; i < 5; ++i) {
    const std::int32_t size = toInt(text(dictionary, sizeKeys[i]));
    double spacing = toReal(text(dictionary, spacingKeys[i]));
    if (size <= 1 && dims.empty())
      continue;
    if (size < 0)
      itkGenericExceptionMacro(<< "SCIFIOImageIO: negative size " << sizeKeys[i] << " = " << size);
    if (spacing <= 0)
      spacing = 1.0;
    dims.emplace_back(size, spacing);
  }
  const unsigned count = unsigned(dims.size());
  this->SetNumberOfDimensions(count);
  for (unsigned i = 0; i < count; ++i) {
    this->SetDimensions(i, SizeValueType(dims[count - 1 - i].first));
    this->SetSpacing(i, dims[count - 1 - i].second);
  }

  const std::int32_t components = toInt(text(dictionary, "RGBChannelCount"));
  if (components < 1)
    itkGenericExceptionMacro(<< "SCIFIOImageIO: invalid RGBChannelCount " << components);
  this->SetPixelType(components == 1   ? IOPixelEnum::SCALAR
                     : components == 3 ? IOPixelEnum::RGB
                     : components == 4 ? IOPixelEnum::RGBA
                                       : IOPixelEnum::VECTOR);
  this->SetNumberOfComponents(unsigned(components));
}

void SCIFIOImageIO::Read(void* buffer)
{
  const ImageIORegion region = this->GetIORegion();
  CheckSendable(m_FileName);
  const MetaDataDictionary& dictionary = this->GetMetaDataDictionary();
  std::array<std::int64_t, 5> sizes{};
  const char* sizeKeys[5] = {"SizeX", "SizeY", "SizeZ", "SizeT", "SizeC"};
  for (int i = 0; i < 5; ++i)
    sizes[i] = dictionary.HasKey(sizeKeys[i]) ? toInt(text(dictionary, sizeKeys[i])) : 1;
  const auto pairs = readPairs(region, sizes);
  if (!pairs) {
    std::ostringstream box;
    box << region;
    itkExceptionMacro(<< "SCIFIOImageIO: the IO region does not fit the file's sizes " << sizes[0] << ", " << sizes[1]
                      << ", " << sizes[2] << ", " << sizes[3] << ", " << sizes[4] << " (X, Y, Z, T, C): " << box.str());
  }
  // The byte count is known before anything is sent, so that a failure leaves no block in the pipe.
  const std::int32_t components = toInt(text(dictionary, "RGBChannelCount"));
  std::uint64_t bytes = 0;
  if (components < 0 || !multiply(std::uint64_t(components), region.GetNumberOfPixels(), bytes) ||
      !multiply(bytes, this->GetComponentSize(), bytes))
    itkExceptionMacro(<< "SCIFIOImageIO: the IO region's byte count overflows");

  LaunchJavaProcess();
  std::ostringstream command;
  command << "read\t" << m_FileName;
  for (const auto& [index, size] : *pairs)
    command << "\t" << index << "\t" << size;
  command << "\n";
  LOG(INFO) << "SCIFIOImageIO::Read command: " << command.str();
  const Limit limit = StartCommand();
  Send(command.str(), limit);
  char* data = static_cast<char*>(buffer);
  ReceiveRaw(data, bytes, limit);

  // Callers get this machine's byte order and each pixel's components side by side.
  const std::size_t componentBytes = this->GetComponentSize();
  if (componentBytes > 1 && this->GetByteOrder() == IOByteOrderEnum::BigEndian &&
      std::endian::native == std::endian::little)
    vorn::detail::swapBytesInPlace(data, bytes / componentBytes, componentBytes);
  if (!m_Interleaved && components > 1) {
    const std::size_t pixels = std::size_t((*pairs)[0].second) * std::size_t((*pairs)[1].second);
    const std::size_t planes =
      std::size_t((*pairs)[2].second) * std::size_t((*pairs)[3].second) * std::size_t((*pairs)[4].second);
    interleavePlanes(data, planes, pixels, std::size_t(components), componentBytes);
  }
  LOG(INFO) << "SCIFIOImageIO::Read finished";
}

void SCIFIOImageIO::Write(const void* buffer)
{
  VLOG(2) << "SCIFIOImageIO::Write";
  CheckSendable(m_FileName);
  const ImageIORegion region = this->GetIORegion();
  const unsigned d = region.GetImageDimension();

  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << "write\t" << m_FileName << "\t";
  VLOG(2) << "File name: " << m_FileName;
  line << (this->GetByteOrder() == IOByteOrderEnum::BigEndian ? "1" : "0") << "\t";
  VLOG(2) << "Byte Order: " << ImageIOBase::GetByteOrderAsString(this->GetByteOrder());
  line << d << "\t";
  VLOG(2) << "Region dimensions: " << d;
  for (unsigned i = 0; i < 5; ++i) {
    if (i < d)
      line << region.GetSize(i) << "\t";
    else
      line << "1\t";
  }
  for (unsigned i = 0; i < 5; ++i) {
    if (i < d && i < this->GetNumberOfDimensions())
      line << this->GetSpacing(i) << "\t";
    else
      line << "1\t";
  }
  line << codeOfComponent(this->GetComponentType()) << "\t";
  VLOG(2) << "Pixel Type: " << ImageIOBase::GetComponentTypeAsString(this->GetComponentType());
  line << this->GetNumberOfComponents() << "\t";
  VLOG(2) << "RGB Channels: " << this->GetNumberOfComponents();
  for (unsigned i = 0; i < 5; ++i) {
    const std::int64_t index = i < d ? region.GetIndex(i) : 0;
    const std::uint64_t size = i < d ? region.GetSize(i) : 1;
    if (index < INT32_MIN || index > INT32_MAX || size > std::uint64_t(INT32_MAX))
      itkExceptionMacro(<< "SCIFIOImageIO: the IO region does not fit 32-bit indices and sizes");
    line << index << "\t" << size << "\t";
    VLOG(2) << "dim = " << i << " index = " << index << " size = " << size;
  }

  // The lookup table of the last information read, not one the caller may have put in the dictionary.
  const bool useLut = parseBool(text(m_SavedDictionary, "UseLUT"));
  VLOG(2) << "useLUT = " << (useLut ? 1 : 0);
  if (!useLut) {
    line << "0\t";
  } else {
    line << "1\t";
    const std::int32_t bits = toInt(text(m_SavedDictionary, "LUTBits"));
    const std::int32_t length = toInt(text(m_SavedDictionary, "LUTLength"));
    line << bits << "\t" << length << "\t";
    VLOG(2) << line.str();
    VLOG(2) << "Found a LUT of length: " << length;
    VLOG(2) << "Found a LUT of bits: " << bits;
    for (std::int32_t i = 0; i < length; ++i) {
      for (const char* channel : {"LUTR", "LUTG", "LUTB"}) {
        const std::string value = text(m_SavedDictionary, (channel + std::to_string(i)).c_str());
        if (bits == 8)
          line << toInt(value) << "\t";
        else
          line << toShort(value) << "\t";
      }
      if (bits != 8)
        line << "\t";
    }
  }
  line << "\n";
  VLOG(2) << "SCIFIOImageIO::Write command: " << line.str();

  std::uint64_t expected = 0;
  if (!multiply(region.GetNumberOfPixels(), this->GetNumberOfComponents(), expected) ||
      !multiply(expected, this->GetComponentSize(), expected))
    itkExceptionMacro(<< "SCIFIOImageIO: the IO region's byte count overflows");
  std::uint64_t planes = 1;
  for (unsigned i = 2; i < d; ++i)
    if (!multiply(planes, region.GetSize(i), planes))
      itkExceptionMacro(<< "SCIFIOImageIO: the IO region's plane count overflows");

  LaunchJavaProcess();
  const Limit limit = StartCommand();
  Send(line.str(), limit);
  VLOG(2) << "Reading number of planes and bytes per plane to write";
  const std::string reply = ReadReply(limit, kMaxShortReplyBytes);
  VLOG(2) << "Done reading number of planes and bytes per plane to write";
  const std::int32_t bytesPerPlane = toInt(firstLine(reply));
  VLOG(2) << "BPP: " << bytesPerPlane << " numPlanes: " << planes;
  // The planes are taken from the buffer one after another: they must be the buffer, exactly.
  std::uint64_t total = 0;
  if (bytesPerPlane < 0 || !multiply(planes, std::uint64_t(bytesPerPlane), total) || total != expected) {
    DestroyJavaProcess();
    itkExceptionMacro(<< "SCIFIOImageIO: the Java child asks for " << planes << " planes of " << bytesPerPlane
                      << " bytes, but the region holds " << expected << " bytes");
  }

  const char* data = static_cast<const char*>(buffer);
  const std::size_t planeBytes = std::size_t(bytesPerPlane);
  for (std::uint64_t p = 0; p < planes; ++p) {
    for (std::size_t sent = 0; sent < planeBytes;) {
      const std::size_t chunk = std::min(planeBytes - sent, kWriteChunkBytes);
      VLOG(2) << "bytesPerPlane: " << planeBytes << " bytesRead: " << sent << " pipelength: " << kWriteChunkBytes;
      VLOG(2) << "Writing " << chunk << " bytes to plane " << p << ".  Bytes read: " << sent;
      // Each chunk and its acknowledgement is a command of its own.
      const Limit chunkLimit = StartCommand();
      Send(data, chunk, chunkLimit);
      data += chunk;
      sent += chunk;
      VLOG(2) << "Waiting for confirmation of bytes read";
      ReadReply(chunkLimit, kMaxShortReplyBytes);
      VLOG(2) << "Done waiting for confirmation of bytes read";
    }
    const Limit planeLimit = StartCommand();
    Send("OK", planeLimit);
    VLOG(2) << "Waiting for confirmation of plane read";
    ReadReply(planeLimit, kMaxShortReplyBytes);
    VLOG(2) << "Done waiting for confirmation of plane read";
  }
  const Limit imageLimit = StartCommand();
  Send("OK", imageLimit);
  VLOG(2) << "Waiting for confirmation of image read";
  ReadReply(imageLimit, kMaxShortReplyBytes);
  VLOG(2) << "Done waiting for confirmation of image read";
}

bool SCIFIOImageIO::SetSeries(int series)
{
  VLOG(2) << "SCIFIOImageIO::SetSeries: series = " << series;
  LaunchJavaProcess();
  const std::string command = "series\t" + std::to_string(series) + "\n";
  VLOG(2) << "SCIFIOImageIO::SetSeries command: " << command;
  const Limit limit = StartCommand();
  Send(command, limit);
  VLOG(2) << "Waiting for confirmation of command.";
  ReadReply(limit, kMaxShortReplyBytes);
  VLOG(2) << "Command finished.";
  this->GetMetaDataDictionary().Clear();
  return true;
}

int SCIFIOImageIO::GetSeriesCount()
{
  VLOG(2) << "SCIFIOImageIO::GetSeriesCount";
  LaunchJavaProcess();
  const std::string command = "seriesCount\n";
  VLOG(2) << "SCIFIOImageIO::GetSeriesCount command: " << command;
  const Limit limit = StartCommand();
  Send(command, limit);
  VLOG(2) << "Waiting for confirmation of command.";
  const std::string reply = ReadReply(limit, kMaxShortReplyBytes);
  VLOG(2) << "Command finished.";
  return toInt(firstLine(reply));
}

SCIFIOImageIOFactory::SCIFIOImageIOFactory()
{
  this->RegisterOverride("itkImageIOBase", "itkSCIFIOImageIO", "SCIFIO Image IO", true,
                         CreateObjectFunction<SCIFIOImageIO>::New());
}

const char* SCIFIOImageIOFactory::GetITKSourceVersion() const
{
  // The ITK this is built with: ITK warns on registration of a factory of another version.
  return ITK_SOURCE_VERSION;
}

const char* SCIFIOImageIOFactory::GetDescription() const
{
  return "SCIFIO ImageIO Factory, allows the loading of images that the SCIFIO bridge can read into ITK";
}

}  // namespace itk

// An ITK image IO that reads (and can write) images through a Java child process: the bridge archive
// "scifio-itk-bridge.jar" with "bioformats_package.jar" on its class path, driven by a line protocol
// over the child's standard input, output and error.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <itkMetaDataDictionary.h>
#include <itkObjectFactoryBase.h>
#include <itkStreamingImageIOBase.h>

namespace itk {

// One object owns at most one Java child at a time: the first command starts it, later commands
// reuse it while it runs, and the object's destruction (or a failure of the protocol) kills it.
// Each command has kelp_java_bridge_timeout_seconds, counted from the command, for its writes and
// its reply; past them the child is killed and the command fails. Replies are bounded by what the
// command can return. Failures are itk::ExceptionObject; a cancellation of the caller's call (a
// Ctrl-C, vorn::cancellationRequested) kills the child and throws vorn::ZCancellationException. The object
// stays usable (the next command starts a new child). One thread at a time per object.
class SCIFIOImageIO : public StreamingImageIOBase
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SCIFIOImageIO);

  using Self = SCIFIOImageIO;
  using Superclass = StreamingImageIOBase;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(SCIFIOImageIO, StreamingImageIOBase);

  // Up to five dimensions: x, y, z, t, c.
  bool SupportsDimension(unsigned long dim) override { return dim < 6; }

  // Asks the bridge ("canRead"). A name holding a tab, carriage return or line feed is never sent:
  // false, without starting a child.
  bool CanReadFile(const char* fileName) override;
  // "info": every key of the reply into the metadata dictionary as text (a key already there keeps
  // its value, unless the dictionary came from another file), then the dimensions (x, y, z, t, c
  // with trailing sizes of 1 dropped), spacing, component type, byte order and components.
  void ReadImageInformation() override;
  // "read" of the IO region: exactly components x region pixels x component bytes into `buffer`,
  // components adjacent, x fastest, in this machine's byte order.
  void Read(void* buffer) override;
  bool CanWriteFile(const char* fileName) override;
  void WriteImageInformation() override {}
  // "write" of the IO region from `buffer` (components x region pixels x component bytes).
  void Write(const void* buffer) override;

  // "series": selects a series of the file and clears the metadata dictionary. Always true.
  virtual bool SetSeries(int series);
  // "seriesCount".
  virtual int GetSeriesCount();

protected:
  SCIFIOImageIO();
  ~SCIFIOImageIO() override;
  void PrintSelf(std::ostream& os, Indent indent) const override;
  SizeType GetHeaderSize() const override { return 0; }

private:
  void LaunchJavaProcess();
  void DestroyJavaProcess();
  // Fails (without sending anything) for a name the line protocol can not carry.
  void CheckSendable(const std::string& name) const;
  // The time limit of one command: its seconds (0: none) and the moment they end.
  struct Limit
  {
    unsigned seconds = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // The limit of a command starting now.
  static Limit StartCommand();
  // Writes all of `bytes` to the child's standard input; returns the count written, which is less
  // only when the child has closed its input. Past the limit the child is killed and the call fails.
  std::size_t Send(const std::string& bytes, const Limit& limit);
  std::size_t Send(const char* data, std::size_t size, const Limit& limit);
  // One text reply (carriage returns removed, ending in two line feeds) of at most maxBytes.
  std::string ReadReply(const Limit& limit, std::size_t maxBytes);
  // Exactly `size` bytes of standard output into `buffer`.
  void ReceiveRaw(char* buffer, std::size_t size, const Limit& limit);
  // Reads one standard-error chunk, checks it and keeps the tail of `errors`.
  void TakeErrorChunk(std::vector<char>& scratch, std::string& errors);
  // The error check of one standard-error chunk: the bridge's failure prefixes stop the child and fail.
  void CheckErrorChunk(const std::string& chunk);
  [[noreturn]] void FailNoAnswer(unsigned timeout);
  [[noreturn]] void FailInterrupted();

  std::vector<std::string> m_JavaCommand;
  std::vector<const char*> m_Arguments;  // into m_JavaCommand, null-terminated
  pid_t m_Pid = -1;                      // the child (and its process group), or -1
  int m_Input = -1;                      // write end of the child's standard input
  int m_Output = -1;                     // read end of its standard output
  int m_Error = -1;                      // read end of its standard error
  bool m_OutputOpen = false;
  bool m_ErrorOpen = false;
  bool m_Interleaved = true;
  std::string m_InformationFileName;  // the file of the last information read
  MetaDataDictionary m_SavedDictionary;
};

// Registers SCIFIOImageIO as an override of "itkImageIOBase".
class SCIFIOImageIOFactory : public ObjectFactoryBase
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SCIFIOImageIOFactory);

  using Self = SCIFIOImageIOFactory;
  using Superclass = ObjectFactoryBase;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  const char* GetITKSourceVersion() const override;
  const char* GetDescription() const override;

  itkFactorylessNewMacro(Self);
  itkTypeMacro(SCIFIOImageIOFactory, ObjectFactoryBase);

protected:
  SCIFIOImageIOFactory();
  ~SCIFIOImageIOFactory() override = default;
};

}  // namespace itk

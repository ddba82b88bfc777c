// The guards around jxrlib's decoder, which zjxrguard.cpp interposes in every binary that links the
// library. jxrlib indexes a table with a run length taken from the coded data unchecked, so a
// damaged stream makes it read far outside the table: the guard refuses such a run and notes it
// here, and the decoder fails the stream once jxrlib returns. jxrlib also loses part of the decoder
// of an image with alpha inside its codestream when it ends it: the guard frees that part.
#pragma once

namespace vorn::detail {

// Notes, on the calling thread, that the guard stopped jxrlib on damaged coded data.
void noteJxrCorruption() noexcept;

// Whether the guard stopped jxrlib on the calling thread while the scope was alive.
class JxrCorruptionScope
{
public:
  JxrCorruptionScope() noexcept;
  bool seen() const noexcept;

private:
  unsigned m_before;
};

}  // namespace vorn::detail

// libFuzzer target: reads the input as a Leica container (or, when it starts with '<', as the XML
// of a collection), parses its XML into records and scenes and builds their infos.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "img/containers/zleica.h"
#include "fuzz/fuzzsupport.h"
#include "img/core/zexception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const bool xmlText = size > 0 && data[0] == '<';
    const vorn::LeicaContainer container = vorn::readLeicaContainer(stream, size, xmlText);
    std::vector<vorn::LeicaImage> records;
    // References resolve inside a folder that does not exist, so nothing outside is opened.
    vorn::parseLeicaXml(container.xml, QStringLiteral("/nonexistent-leica-fuzz"), records);
    std::vector<vorn::KelpInfo> infos;
    vorn::leicaInfos(infos, vorn::splitLeicaScenes(records));
  } catch (const vorn::ZException&) {
  }
  return 0;
}

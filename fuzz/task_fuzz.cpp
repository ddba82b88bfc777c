// libFuzzer target: reads the input as a task file (loadJsonObject) and what a task read takes from
// it besides plain members: the "log_file" text and a "tile_grid" image. The compact text of what was
// read must read back to the same object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/json/value_to.hpp>
#include <boost/system/system_error.hpp>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::optional<boost::json::object> loaded = vorn::fuzz::inputTask(data, size);
  if (!loaded)
    return 0;
  const boost::json::object& task = *loaded;
  try {
    if (const boost::json::value* v = task.if_contains("log_file"))
      (void)boost::json::value_to<QString>(*v);
    if (const boost::json::value* v = task.if_contains("tile_grid"))
      (void)boost::json::value_to<vorn::Kelp>(*v);
  } catch (const vorn::ZException&) {
  } catch (const boost::system::system_error&) {
  }
  if (vorn::parseJson(vorn::jsonCompactString(task)) != boost::json::value(task))
    std::abort();  // what this library writes it reads back
  return 0;
}

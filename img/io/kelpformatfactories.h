// The formats every registry builds. The list names each format class, so it is defined above the
// format areas (img/library); the registry knows the formats only through KelpFormat.
#pragma once

#include <memory>
#include <vector>

#include "img/io/kelpformat.h"

namespace vorn {

using FormatFactory = std::unique_ptr<KelpFormat> (*)();

// The library's formats in construction order, one factory each. Each is stored under its own
// fileFormat(); dispatch runs in key order, whatever the order here. The first call also sets up
// what the format libraries need process-wide before their first format object exists.
const std::vector<FormatFactory>& formatFactories();

}  // namespace vorn

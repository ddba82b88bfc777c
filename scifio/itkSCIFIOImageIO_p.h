// The read command's block and the layout of its reply, apart from the process plumbing; the text
// side of the protocol is itkSCIFIOReply_p.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <itkImageIORegion.h>

#include "scifio/itkSCIFIOReply_p.h"

namespace itk::scifio {

// The five (index, size) pairs of "read" for the file's sizes X, Y, Z, T, C: each region dimension
// takes the next file dimension it fits in, the file dimensions skipped on the way and those after
// the last region dimension are sent as (0, 1). Empty when a region dimension other than (0, 1)
// fits no remaining file dimension, or a number does not fit 32 bits: such a block can not be asked
// for, and the child would answer another block than the one expected.
std::optional<std::array<std::pair<std::int32_t, std::int32_t>, 5>> readPairs(const ImageIORegion& region,
                                                                              const std::array<std::int64_t, 5>& sizes);

// Reorders planes stored component after component (each plane `pixels` values of `componentBytes`
// bytes per component, `components` planes in a row) into pixels with their components adjacent,
// for `planes` consecutive planes of `buffer`.
void interleavePlanes(char* buffer, std::size_t planes, std::size_t pixels, std::size_t components,
                      std::size_t componentBytes);

}  // namespace itk::scifio

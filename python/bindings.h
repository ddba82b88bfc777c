// The registration steps of the module body, one per library area, in the order the module body
// (module.cpp) calls them. Each adds its enumerations, exception types or classes to the module.
#pragma once

#include "python/casters.h"

namespace vorn::python {

void bindEnums(py::module_& m);       // the seven enumerations of the image model
void bindCol4(py::module_& m);        // col4 and its conversion from tuples
void bindExceptions(py::module_& m);  // ZCancellationException, ZException and their translation
void bindKelpWriteParameters(py::module_& m);
void bindKelpInfo(py::module_& m);
void bindVoxelCoordinate(py::module_& m);  // ZVoxelCoordinate and its conversion from tuples
void bindKelpRegion(py::module_& m);
void bindKelpSource(py::module_& m);
void bindKelp(py::module_& m);                      // the image class: files, array exchange
void bindKelpOps(py::module_& m);                   // the image's processing methods and number operators
void bindPuncta(py::module_& m);                    // ZPunctum, then ZPuncta
void bindStitchImage(py::module_& m);               // ZStitchImage: the stitching task
void bindPunctaDetection(py::module_& m);           // ZPunctaDetection: the puncta detection task
void bindSectionsRegistration(py::module_& m);      // ZSectionsRegistration: the sections registration task
void bindChromaticShiftCorrection(py::module_& m);  // ZChromaticShiftCorrection: the chromatic shift task
void bindNCCMatch(py::module_& m);                  // KelpNCCMatch
void bindROIUtils(py::module_& m);                  // ZROIUtils: ROI shapes to masks
void bindProviders(py::module_& m);                 // sub-blocks and providers that Python code may subclass
void bindMerge(py::module_& m);                     // KelpMerge: tiles placed and merged into one image
void bindAutoThreshold(py::module_& m);             // KelpAutoThreshold: the 8-bit triangle threshold of a file
void bindTrees(py::module_& m);                     // SwcNode and ZSwc
void bindMesh(py::module_& m);                      // ZMeshType, then ZMesh

}  // namespace vorn::python

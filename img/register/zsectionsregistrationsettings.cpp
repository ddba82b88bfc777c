/*
 * Holds the parameters of a sections run and one static table that ties each task-file key to the
 * member it fills and the setter that belongs to it. The setters and the table work on the same
 * members, so a value set from code and one read from a task file end up in the same place. The
 * form base class is a friend, which lets it reach the private table. A new parameter needs a
 * member, a setter and a table entry.
 */
#include "img/register/zsectionsregistrationsettings.h"

#include "img/register/zregistrationnames.h"

namespace vorn {

ZSectionsRegistrationSettings::ZSectionsRegistrationSettings() = default;

ZSectionsRegistrationSettings::~ZSectionsRegistrationSettings() = default;

// The index counts from 0 through the concatenated stack, so its upper bound is known only once
// the run has opened the files; doWork then rejects an index outside 0 to depth - 1.
void ZSectionsRegistrationSettings::setInputOutput(const QStringList& inputFiles, const QString& resultFile,
                                                   std::int64_t fixedSliceIndex)
{
  m_inputFiles = inputFiles;
  m_resultFile = resultFile;
  m_fixedSliceIndex = fixedSliceIndex;
}

// With -1 the run picks the channel and stores its choice in this member, so a write after the run
// saves the chosen index instead of -1.
void ZSectionsRegistrationSettings::setReferenceChannel(std::int64_t refChannel)
{
  m_referenceChannel = refChannel;
}

void ZSectionsRegistrationSettings::setRemoveBackground(bool v)
{
  m_removeBackground = v;
}

void ZSectionsRegistrationSettings::setRemoveHighForeground(bool v)
{
  m_removeHighForeground = v;
}

void ZSectionsRegistrationSettings::setAllowFlip(bool v)
{
  m_allowFlip = v;
}

// Also turns the automatic channel choice to the smallest sum and fills the outside of warped
// sections with their maximum.
void ZSectionsRegistrationSettings::setBrightBackground(bool v)
{
  m_brightBackground = v;
}

void ZSectionsRegistrationSettings::setUseMultithreading(bool v)
{
  m_useMultithreading = v;
}

void ZSectionsRegistrationSettings::setMetric(const QString& metric)
{
  m_metric = metric;
}

void ZSectionsRegistrationSettings::setTransform(const QString& transform)
{
  m_transform = transform;
}

void ZSectionsRegistrationSettings::setOptimizer(const QString& optimizer)
{
  m_optimizer = optimizer;
}

void ZSectionsRegistrationSettings::setNumScales(std::uint64_t numScales)
{
  m_numScales = numScales;
}

// For 4 sections, 2 neighbours give the pairs (0,1), (0,2), (1,2), (1,3) and (2,3). With 0 there
// are no pairs, and the run ends in std::out_of_range.
void ZSectionsRegistrationSettings::setNumNeighbors(std::uint64_t numNeighbors)
{
  m_numNeighbors = numNeighbors;
}

// The array order and readStep differ on purpose: input_files is written first but has read step
// 2, after fixed_slice_index (0) and result_file (1).
const task::Table<ZSectionsRegistrationSettings>& ZSectionsRegistrationSettings::taskTable()
{
  using task::Number;
  constexpr int paths = 1;
  // Write order; readStep gives the read order. Sections are planes: the plane transforms apply.
  static const task::Field<Settings> fields[] = {
    {.key = "input_files",
     .member = &Settings::m_inputFiles,
     .setter = "setInputOutput",
     .readStep = 2,
     .group = paths,
     .nonEmpty = true},
    {.key = "result_file",
     .member = &Settings::m_resultFile,
     .setter = "setInputOutput",
     .readStep = 1,
     .group = paths,
     .nonEmpty = true},
    {.key = "fixed_slice_index",
     .member = &Settings::m_fixedSliceIndex,
     .setter = "setInputOutput",
     .readStep = 0,
     .group = paths},
    {.key = "reference_channel",
     .member = &Settings::m_referenceChannel,
     .setter = "setReferenceChannel",
     .readStep = 3},
    {.key = "remove_background",
     .member = &Settings::m_removeBackground,
     .setter = "setRemoveBackground",
     .readStep = 4},
    {.key = "remove_high_foreground",
     .member = &Settings::m_removeHighForeground,
     .setter = "setRemoveHighForeground",
     .readStep = 5},
    {.key = "allow_flip", .member = &Settings::m_allowFlip, .setter = "setAllowFlip", .readStep = 6},
    {.key = "bright_background",
     .member = &Settings::m_brightBackground,
     .setter = "setBrightBackground",
     .readStep = 7},
    {.key = "metric",
     .member = &Settings::m_metric,
     .setter = "setMetric",
     .readStep = 8,
     .choices = registrationMetricNames},
    {.key = "transform",
     .member = &Settings::m_transform,
     .setter = "setTransform",
     .readStep = 9,
     .choices = [] { return registrationTransformNames(false); }},
    {.key = "optimizer",
     .member = &Settings::m_optimizer,
     .setter = "setOptimizer",
     .readStep = 10,
     .choices = registrationOptimizerNames},
    {.key = "use_multithreading",
     .member = &Settings::m_useMultithreading,
     .setter = "setUseMultithreading",
     .readStep = 11},
    {.key = "num_scales",
     .member = &Settings::m_numScales,
     .setter = "setNumScales",
     .readStep = 12,
     .number = Number::count32},
    {.key = "num_neighbors",
     .member = &Settings::m_numNeighbors,
     .setter = "setNumNeighbors",
     .readStep = 13,
     .number = Number::count32},
  };
  // Static because the caller receives a reference that must outlive this call.
  static const task::Table<Settings> table{fields};
  return table;
}

}  // namespace vorn

/*
 * Holds the parameters of the correction and describes them once, in a table that drives reading,
 * writing and checking of task files. The setters only store; the judgement comes later, from the
 * rows of the table. The method decides how much of the rest counts: with "Registration" the
 * metric, transform and optimizer are checked, with a preset name they are left alone. The
 * accepted names are fetched from the functions beside the code that uses them, so the checks
 * follow those tables.
 */
#include "img/chromatic/zchromaticshiftcorrectionsettings.h"

#include "img/register/zregistrationnames.h"

namespace vorn {

namespace {

// The header spells the same text again as the default of m_method. The two must stay equal, or a
// default object would no longer select the registration.
const QString kRegistration = QStringLiteral("Registration");

}  // namespace

ZChromaticShiftCorrectionSettings::ZChromaticShiftCorrectionSettings() = default;

ZChromaticShiftCorrectionSettings::~ZChromaticShiftCorrectionSettings() = default;

// Both paths are set in one call, which is why their two rows in the table share this setter and a
// group.
void ZChromaticShiftCorrectionSettings::setInputOutput(const QString& inputFile, const QString& resultFile)
{
  m_inputFile = inputFile;
  m_resultFile = resultFile;
}

// Whether the channel exists can only be told once the image is open, so doWork compares it with
// the channel count.
void ZChromaticShiftCorrectionSettings::setReferenceChannel(std::int64_t refChannel)
{
  m_referenceChannel = refChannel;
}

void ZChromaticShiftCorrectionSettings::setTargetChannel(std::int64_t targetChannel)
{
  m_targetChannel = targetChannel;
}

void ZChromaticShiftCorrectionSettings::setRemoveBackground(bool v)
{
  m_removeBackground = v;
}

void ZChromaticShiftCorrectionSettings::setRemoveHighForeground(bool v)
{
  m_removeHighForeground = v;
}

// Serves both methods: it selects the target's maximum instead of its minimum as the fill of the
// warp, and it is also passed to the registration.
void ZChromaticShiftCorrectionSettings::setBrightBackground(bool v)
{
  m_brightBackground = v;
}

// Read by the registration only; applyPreset leaves the transform's own multithreading on.
void ZChromaticShiftCorrectionSettings::setUseMultithreading(bool v)
{
  m_useMultithreading = v;
}

void ZChromaticShiftCorrectionSettings::setNumScales(std::uint64_t numScales)
{
  m_numScales = numScales;
}

void ZChromaticShiftCorrectionSettings::setMethod(const QString& method)
{
  m_method = method;
}

void ZChromaticShiftCorrectionSettings::setMetric(const QString& metric)
{
  m_metric = metric;
}

void ZChromaticShiftCorrectionSettings::setTransform(const QString& transform)
{
  m_transform = transform;
}

void ZChromaticShiftCorrectionSettings::setOptimizer(const QString& optimizer)
{
  m_optimizer = optimizer;
}

// The comparison is exact and every other text counts as a preset name. "registration" in lower
// case therefore gives false, and applyPreset would throw "Unknown preset name".
bool ZChromaticShiftCorrectionSettings::usesRegistration() const
{
  return m_method == kRegistration;
}

// A new parameter needs a member, a setter and a row here. The row order is the order of writing,
// while readStep sets the order of reading: result_file has step 0 and input_file step 1, although
// input_file is written first.
const task::Table<ZChromaticShiftCorrectionSettings>& ZChromaticShiftCorrectionSettings::taskTable()
{
  using task::Number;
  constexpr int paths = 1;
  // Evaluated on the object being checked, so a metric, transform or optimizer name that is not
  // valid does not stop a run with a preset.
  constexpr auto registration = [](const Settings& s) { return s.usesRegistration(); };
  // Write order; readStep gives the read order. Metric, transform and optimizer serve the
  // registration only, so only it judges them.
  static const task::Field<Settings> fields[] = {
    {.key = "input_file",
     .member = &Settings::m_inputFile,
     .setter = "setInputOutput",
     .readStep = 1,
     .group = paths,
     .nonEmpty = true},
    {.key = "result_file",
     .member = &Settings::m_resultFile,
     .setter = "setInputOutput",
     .readStep = 0,
     .group = paths,
     .nonEmpty = true},
    {.key = "reference_channel",
     .member = &Settings::m_referenceChannel,
     .setter = "setReferenceChannel",
     .readStep = 2},
    {.key = "target_channel", .member = &Settings::m_targetChannel, .setter = "setTargetChannel", .readStep = 3},
    {.key = "remove_background",
     .member = &Settings::m_removeBackground,
     .setter = "setRemoveBackground",
     .readStep = 4},
    {.key = "remove_high_foreground",
     .member = &Settings::m_removeHighForeground,
     .setter = "setRemoveHighForeground",
     .readStep = 5},
    {.key = "bright_background",
     .member = &Settings::m_brightBackground,
     .setter = "setBrightBackground",
     .readStep = 6},
    {.key = "method",
     .member = &Settings::m_method,
     .setter = "setMethod",
     .readStep = 7,
     .choices =
       [] {
         // Gives seven names, "Registration" and then the six presets. A preset added to the map
         // is accepted here without a further change.
         std::vector<QString> names{kRegistration};
         for (const QString& preset : chromaticPresetNames())
           names.push_back(preset);
         return names;
       },
     .unknownText = "Unknown preset name: {}. Abort"},
    {.key = "metric",
     .member = &Settings::m_metric,
     .setter = "setMetric",
     .readStep = 8,
     .choices = chromaticMetricNames,
     .checkIf = registration},
    {.key = "transform",
     .member = &Settings::m_transform,
     .setter = "setTransform",
     .readStep = 9,
     .choices = chromaticTransformNames,
     .checkIf = registration},
    {.key = "optimizer",
     .member = &Settings::m_optimizer,
     .setter = "setOptimizer",
     .readStep = 10,
     .choices = registrationOptimizerNames,
     .checkIf = registration},
    {.key = "use_multithreading",
     .member = &Settings::m_useMultithreading,
     .setter = "setUseMultithreading",
     .readStep = 11},
    {.key = "num_scales",
     .member = &Settings::m_numScales,
     .setter = "setNumScales",
     .readStep = 12,
     .number = Number::count32},
  };
  // Static like the fields it is built from, so all objects share one table and the returned
  // reference stays valid.
  static const task::Table<Settings> table{fields};
  return table;
}

}  // namespace vorn

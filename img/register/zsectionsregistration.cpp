// The sections registration task: the process around its parameters. The parameters and their task
// form are in zsectionsregistrationsettings.cpp, the work in zsectionsregistrationwork.cpp.
#include "img/register/zsectionsregistration.h"

namespace vorn {

ZSectionsRegistration::ZSectionsRegistration() = default;

ZSectionsRegistration::~ZSectionsRegistration() = default;

void ZSectionsRegistration::adoptRunChoices(const ZSectionsRegistration& run)
{
  if (m_referenceChannel == -1)
    m_referenceChannel = run.m_referenceChannel;
  m_sliceStatistics = run.m_sliceStatistics;
}

void ZSectionsRegistration::read(const boost::json::object& task)
{
  readTask(task);
}

void ZSectionsRegistration::write(boost::json::object& task) const
{
  writeTask(task);
}

void ZSectionsRegistration::checkSettings() const
{
  checkTask();
}

}  // namespace vorn

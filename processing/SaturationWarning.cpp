/*
 * Remembers the last reported setting; only a different setting reports again.
 */
#include "processing/SaturationWarning.h"

namespace Velquari::US
{
	bool SaturationWarning::reportFor(const std::string& setting)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_reported == setting)
			return false;
		m_reported = setting;
		return true;
	}
}

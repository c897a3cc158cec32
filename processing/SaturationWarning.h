#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace Velquari::US
{
	/// Says once per setting that a step's output saturated: a stream whose every frame saturates
	/// at the same setting is told once, and again when the setting changes and it still does.
	/// Thread-safe.
	class SaturationWarning
	{
	public:
		/// Whether saturated output under `setting` (the value of the setting to change, as text)
		/// is to be reported now: it was not reported last for the same setting.
		bool reportFor(const std::string& setting);

	private:
		std::mutex m_mutex;
		std::optional<std::string> m_reported;
	};
}

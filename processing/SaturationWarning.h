#pragma once

#include <velquari/Lib/SharedImage.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Velquari::US
{
	/// The samples (every channel of every element) of `image` that equal `low` or `high`: the
	/// ends of the integer range a step's results are saturated to. Read from the host copy when
	/// the image has one, else from its device copy (on the CPU device layer in place, on a GPU
	/// through a download); a float image has none at the ends of its range.
	std::uint64_t countSamplesAt(const SharedImage& image, double low, double high);
	/// `countSamplesAt` the smallest and the largest value of the image's integer sample type.
	std::uint64_t countSamplesAtTypeLimits(const SharedImage& image);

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

#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace Velquari::Testing
{
	/// How much the process's resident memory rose at its peak since the probe was made: it resets
	/// the kernel's high-water mark (VmHWM, by writing 5 to /proc/self/clear_refs) and reads it
	/// back against the resident memory it started from. Other threads of the process count too.
	class PeakMemoryProbe
	{
	public:
		PeakMemoryProbe()
		{
			std::ofstream clear("/proc/self/clear_refs");
			clear << "5" << std::flush;
			m_usable = bool(clear);
			m_start = statusKiB("VmRSS:");
		}

		/// Whether the kernel let the peak be reset (else `peakGrowthBytes` means nothing).
		bool usable() const { return m_usable && m_start >= 0; }
		/// Bytes by which the resident memory peaked above its start.
		std::int64_t peakGrowthBytes() const { return (statusKiB("VmHWM:") - m_start) * 1024; }

	private:
		static std::int64_t statusKiB(const std::string& key)
		{
			std::ifstream status("/proc/self/status");
			std::string word;
			while (status >> word)
				if (word == key)
				{
					std::int64_t kiB = -1;
					status >> kiB;
					return kiB;
				}
			return -1;
		}

		bool m_usable = false;
		std::int64_t m_start = -1;
	};
}

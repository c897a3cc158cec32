#pragma once

#include "bmode/BmodePath.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace Velquari::US::Testing
{
	/// Sets the B-mode path variable ("gl", "cpu", or unset for null) for its lifetime and restores
	/// the previous value after.
	class ScopedBmodePath
	{
	public:
		explicit ScopedBmodePath(const char* path)
		{
			if (const char* previous = std::getenv(BmodePath::kEnvironmentVariable))
				m_previous = previous;
			set(path);
		}
		~ScopedBmodePath() { set(m_previous ? m_previous->c_str() : nullptr); }
		ScopedBmodePath(const ScopedBmodePath&) = delete;
		ScopedBmodePath& operator=(const ScopedBmodePath&) = delete;

	private:
		static void set(const char* path)
		{
			if (path)
				setenv(BmodePath::kEnvironmentVariable, path, 1);
			else
				unsetenv(BmodePath::kEnvironmentVariable);
		}

		std::optional<std::string> m_previous;
	};
}

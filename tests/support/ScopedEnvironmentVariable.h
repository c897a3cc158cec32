#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace Velquari::Testing
{
	/// Sets an environment variable (or unsets it, for null) for its lifetime and restores the
	/// previous value after.
	class ScopedEnvironmentVariable
	{
	public:
		ScopedEnvironmentVariable(const char* name, const char* value) : m_name(name)
		{
			if (const char* previous = std::getenv(name))
				m_previous = previous;
			set(value);
		}
		~ScopedEnvironmentVariable() { set(m_previous ? m_previous->c_str() : nullptr); }
		ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
		ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

	private:
		void set(const char* value)
		{
			if (value)
				setenv(m_name.c_str(), value, 1);
			else
				unsetenv(m_name.c_str());
		}

		std::string m_name;
		std::optional<std::string> m_previous;
	};
}

#pragma once

#include <string>

namespace Velquari::Utils
{
	/// A version number "major.minor.patch", with an optional suffix ("beta") and build text.
	class Version
	{
	public:
		Version(int majorNumber, int minorNumber, int patchNumber, std::string suffix = {}, std::string build = {})
		    : m_major(majorNumber), m_minor(minorNumber), m_patch(patchNumber), m_suffix(std::move(suffix)), m_build(std::move(build))
		{
		}

		/// "1.2.3", then "-" and the suffix when there is one, then "+" and the build text when
		/// there is one: "1.2.3-beta+abc123".
		std::string toString() const
		{
			std::string text = std::to_string(m_major) + "." + std::to_string(m_minor) + "." + std::to_string(m_patch);
			if (!m_suffix.empty())
				text += "-" + m_suffix;
			if (!m_build.empty())
				text += "+" + m_build;
			return text;
		}

		bool operator==(const Version& o) const
		{
			return m_major == o.m_major && m_minor == o.m_minor && m_patch == o.m_patch && m_suffix == o.m_suffix &&
			       m_build == o.m_build;
		}
		bool operator!=(const Version& o) const { return !(*this == o); }

	private:
		int m_major;
		int m_minor;
		int m_patch;
		std::string m_suffix;
		std::string m_build;
	};
}

#pragma once

namespace Velquari
{
	class Properties;

	/// Anything the host stores and restores through a `Properties` tree.
	/// Both operations do nothing sensible with a null pointer: implementations return at once.
	class Configurable
	{
	public:
		virtual ~Configurable() = default;
		/// Reads the object's keys from `p`; missing keys leave fields unchanged.
		virtual void configure(const Properties* p) = 0;
		/// Writes the object's keys into `p`.
		virtual void configuration(Properties* p) const = 0;
		/// Restores the defaults; the host's version does nothing.
		virtual void configureDefaults() {}
	};
}

#pragma once

#include <velquari/Core/Configurable.h>
#include <velquari/Core/Properties.h>

#include <string>
#include <utility>
#include <vector>

namespace Velquari
{
	/// A named, persisted setting of an algorithm. Attributes ("min", "max", "step",
	/// "suffix", "decimals", "values") describe it to user interfaces and are written
	/// next to the value.
	class ParameterBase : public Configurable
	{
	public:
		explicit ParameterBase(std::string name) : m_name(std::move(name)) {}
		~ParameterBase() override = default;
		virtual const std::string& name() const { return m_name; }

		/// Sets an attribute, replacing one of the same name in place. Throws std::invalid_argument
		/// for a name `Properties::isValidAttributeName` refuses.
		void setAttribute(const std::string& attribute, const std::string& value);
		const std::vector<std::pair<std::string, std::string>>& attributes() const { return m_attributes; }

	protected:
		/// Writes every attribute onto the parameter `name()` of `p` (nothing for null).
		void writeAttributes(Properties* p) const;

	private:
		std::string m_name;
		std::vector<std::pair<std::string, std::string>> m_attributes;
	};

	/// A parameter holding a value of type T (any type `Properties::param` reads).
	template <class T>
	class Parameter : public ParameterBase
	{
	public:
		Parameter(std::string name, T defaultValue) : ParameterBase(std::move(name)), m_value(std::move(defaultValue)) {}

		const T& value() const { return m_value; }
		void setValue(T value) { m_value = std::move(value); }
		operator const T&() const { return m_value; }
		Parameter& operator=(T value)
		{
			m_value = std::move(value);
			return *this;
		}

		/// Reads the value under the parameter's name; a missing or unreadable key keeps the value.
		void configure(const Properties* p) override
		{
			if (p)
				p->param(name(), m_value);
		}
		void configuration(Properties* p) const override
		{
			if (!p)
				return;
			p->setParam(name(), m_value);
			writeAttributes(p);
		}

	private:
		T m_value;
	};
}

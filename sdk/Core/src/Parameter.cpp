#include <velquari/Core/Parameter.h>

#include <fmt/format.h>

#include <stdexcept>

namespace Velquari
{
	void ParameterBase::setAttribute(const std::string& attribute, const std::string& value)
	{
		// Refused here rather than when the configuration is written, far from the mistake.
		if (!Properties::isValidAttributeName(attribute))
			throw std::invalid_argument(fmt::format(
			    "Invalid attribute name \"{}\" for parameter \"{}\": expected an XML name other than \"name\"",
			    attribute, name()));
		for (auto& [name, text] : m_attributes)
			if (name == attribute)
			{
				text = value;
				return;
			}
		m_attributes.emplace_back(attribute, value);
	}

	void ParameterBase::writeAttributes(Properties* p) const
	{
		if (!p)
			return;
		for (const auto& [attribute, value] : m_attributes)
			p->setParamAttribute(name(), attribute, value);
	}
}

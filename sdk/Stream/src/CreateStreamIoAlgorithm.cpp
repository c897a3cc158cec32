/*
 * Copies one Properties object's parameters, attributes and sub-blocks into another, and reads a
 * bool from the first of several keys present.
 */
#include <velquari/Stream/CreateStreamIoAlgorithm.h>

namespace Velquari::detail
{
	void copyPropertiesInto(const Properties& from, Properties& to)
	{
		for (const std::string& key : from.paramKeys())
		{
			to.setParam(key, from.paramText(key).value_or(std::string()));
			for (const auto& [attribute, value] : from.paramAttributes(key))
				to.setParamAttribute(key, attribute, value);
		}
		for (const Properties* block : from.subPropertiesList())
			to.addSubProperties(block->name(), *block);
	}

	// Earlier keys win; when none is present `value` keeps what the caller put in it.
	void readFirstBool(const Properties& p, std::initializer_list<const char*> keys, bool& value)
	{
		for (const char* key : keys)
			if (p.contains(key))
			{
				p.param(key, value);
				return;
			}
	}
}

/*
 * Converts optional doubles to and from text. An absent value writes as empty text, and blank text
 * reads back as absent; any other text goes through the plain double conversion.
 */
#include <velquari/Core/Properties.h>

namespace Velquari::detail
{
	namespace
	{
		bool isBlank(const std::string& text)
		{
			for (char c : text)
				if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
					return false;
			return true;
		}
	}

	template <>
	std::string toText(const std::optional<double>& value)
	{
		return value ? toText(*value) : std::string();
	}

	template <>
	bool fromText(const std::string& text, std::optional<double>& value)
	{
		// Whitespace only counts as empty, like the surrounding whitespace numbers may carry.
		if (isBlank(text))
		{
			value.reset();
			return true;
		}
		double number = 0;
		// On a parse failure, `value` keeps its previous contents.
		if (!fromText(text, number))
			return false;
		value = number;
		return true;
	}
}

/*
 * Describes and checks a parameter's accepted values from its attributes. `attribute`,
 * `enumerationValues` and `bounds` read the raw limits and names. `allowedValues` turns them into
 * one phrase, and `refusal` uses that phrase in its messages. `refusal` first asks the parameter
 * whether it reads the text at all, then checks every number of its kept text against the bounds.
 * Nothing is cached: each call reads the attributes again.
 */
#include "ParameterText.h"

#include "Messages.h"

#include <fmt/format.h>

#include <cctype>
#include <tuple>
#include <vector>

namespace Velquari::Tool
{
	namespace
	{
		// When a key occurs more than once the first one wins; no match gives nothing rather than
		// an empty string.
		std::optional<std::string> attribute(const ParameterBase& parameter, const std::string& name)
		{
			for (const auto& [key, value] : parameter.attributes())
				if (key == name)
					return value;
			return std::nullopt;
		}

		std::string trimmed(const std::string& text)
		{
			const auto first = text.find_first_not_of(" \t\r\n");
			if (first == std::string::npos)
				return {};
			// Cuts spaces, tabs and line breaks from both ends; text made only of them becomes
			// empty, and inner blanks stay, so " a b \n" gives "a b".
			return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
		}

		/// The names of an enumeration's values, from its comma-separated "values" attribute.
		std::vector<std::string> enumerationValues(const ParameterBase& parameter)
		{
			std::vector<std::string> names;
			const std::optional<std::string> values = attribute(parameter, "values");
			// A "values" attribute on a parameter that is not an enumeration gives no names.
			if (parameter.valueTypeName() != "enumeration" || !values)
				return names;
			std::size_t start = 0;
			// Using `<=` lets a trailing comma yield an empty last name. For "Lowpass, Highpass"
			// the first comma is at 7, giving "Lowpass"; start becomes 8, no comma follows, so the
			// rest trims to "Highpass" and start passes the end.
			while (start <= values->size())
			{
				const std::size_t comma = std::min(values->find(',', start), values->size());
				names.push_back(trimmed(values->substr(start, comma - start)));
				start = comma + 1;
			}
			return names;
		}

		/// The bounds of a number: its "min" and "max" attributes; an enumeration with named values
		/// and no bounds of its own goes from 0 to the last value.
		struct Bounds
		{
			std::optional<double> min;
			std::optional<double> max;
			std::string minText;
			std::string maxText;
		};

		Bounds bounds(const ParameterBase& parameter)
		{
			Bounds b;
			// Pairs each attribute name with where its number and its text go. An attribute that
			// does not parse as a number is dropped as if it were absent. The text keeps the
			// attribute as written (trimmed), not a reformatted number.
			for (auto [name, limit, text] : {std::tuple{"min", &b.min, &b.minText}, std::tuple{"max", &b.max, &b.maxText}})
				if (const std::optional<std::string> value = attribute(parameter, name))
				{
					double parsed = 0;
					if (detail::fromText(*value, parsed))
					{
						*limit = parsed;
						*text = trimmed(*value);
					}
				}
			const std::vector<std::string> names = enumerationValues(parameter);
			// The enumeration default applies only when neither bound is given; a lone "min" or
			// "max" keeps the other side open. Three names give 0 to 2.
			if (!names.empty() && !b.min && !b.max)
			{
				b.min = 0;
				b.max = double(names.size() - 1);
				b.minText = "0";
				b.maxText = std::to_string(names.size() - 1);
			}
			return b;
		}

		/// "a number", "an integer", "2 integers".
		std::string withArticle(const std::string& type)
		{
			if (type.empty())
				return "its type";
			// A leading digit marks a counted type such as "2 integers", which takes no article.
			if (std::isdigit(static_cast<unsigned char>(type.front())))
				return type;
			// Only lower-case vowels count, so "integer" gets "an " and any upper-case start gets
			// "a ".
			return (std::string("aeiou").find(type.front()) != std::string::npos ? "an " : "a ") + type;
		}

		std::string rangeText(const Bounds& b)
		{
			if (b.min && b.max)
				return fmt::format("{} to {}", b.minText, b.maxText);
			if (b.min)
				return fmt::format("{} or more", b.minText);
			// Reached only with just a maximum; both callers reach this only when at least one
			// bound is set.
			return fmt::format("{} or less", b.maxText);
		}
	}

	std::string allowedValues(const ParameterBase& parameter)
	{
		const Bounds b = bounds(parameter);
		const std::string& type = parameter.valueTypeName();
		// Without bounds the suffix and enumeration names are not shown.
		if (!b.min && !b.max)
			return type == "bool" ? "true, false, 1 or 0" : "any " + (type.empty() ? std::string("value") : type);
		std::string text = rangeText(b);
		if (const std::optional<std::string> suffix = attribute(parameter, "suffix"))
			text += " " + trimmed(*suffix);
		const std::vector<std::string> names = enumerationValues(parameter);
		if (!names.empty())
		{
			std::vector<std::string> numbered;
			for (std::size_t i = 0; i < names.size(); ++i)
				numbered.push_back(fmt::format("{} {}", i, names[i]));
			// The suffix comes before the list of names, each name numbered by its position.
			text += fmt::format(" ({})", fmt::join(numbered, ", "));
		}
		return text;
	}

	std::optional<std::string> refusal(const ParameterBase& parameter, const std::string& key, const std::string& text)
	{
		// Unreadable text is refused before any range check, and the message names the type with
		// its article.
		if (!parameter.readsAs(text))
			return fmt::format(Messages::valueUnreadable, key, text, withArticle(parameter.valueTypeName()),
			                   allowedValues(parameter));
		const Bounds b = bounds(parameter);
		std::vector<double> numbers;
		// With no bounds, or when the kept text does not parse as numbers, readable text is
		// accepted unchecked.
		if ((!b.min && !b.max) || !detail::fromText(parameter.keptText(text), numbers))
			return std::nullopt;
		for (const double v : numbers)
			if ((b.min && !(v >= *b.min)) || (b.max && !(v <= *b.max)))
				return fmt::format(Messages::valueOutOfRange, key, trimmed(text), allowedValues(parameter));
		return std::nullopt;
	}
}

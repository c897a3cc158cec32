#pragma once

#include <velquari/Core/Parameter.h>

#include <optional>
#include <string>

namespace Velquari::Tool
{
	/// The values a parameter allows, from its type and its "min", "max", "values" and "suffix"
	/// attributes: "0.1 to 4", "1 or more MHz", "0 to 2 (0 Lowpass, 1 Highpass, 2 Bandpass)",
	/// "true, false, 1 or 0", "any 2 integers".
	std::string allowedValues(const ParameterBase& parameter);

	/// Why `text` is no value for `parameter` under `key` (one line of Messages::valueUnreadable
	/// or valueOutOfRange), or nothing when the parameter takes it.
	std::optional<std::string> refusal(const ParameterBase& parameter, const std::string& key, const std::string& text);
}

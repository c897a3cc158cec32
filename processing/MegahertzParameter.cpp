/*
 * Holds an optional frequency in MHz that also accepts hertz, told apart only by magnitude: a
 * value whose absolute value exceeds the MHz maximum is hertz. hertz() scales MHz values up, while
 * configure and keptText bring hertz values down to MHz.
 */
#include "processing/MegahertzParameter.h"

#include <velquari/Core/Properties.h>

#include <cmath>

namespace Velquari::US
{
	namespace
	{
		constexpr double kHzPerMHz = 1e6;

		std::string numberText(double value)
		{
			// The shortest text that reads back as the same double.
			return detail::toText(value);
		}
	}

	MegahertzParameter::MegahertzParameter(std::string name, double minimum, double maximum, ParameterOwner* owner)
	    : Parameter<std::optional<double>>(std::move(name), std::nullopt, owner), m_maximum(maximum)
	{
		// An empty value has no default to write.
		setWriteDefault(false);
		setAttribute("suffix", "MHz");
		setAttribute("decimals", "3");
		setAttribute("min", numberText(minimum));
		setAttribute("max", numberText(maximum));
	}

	bool MegahertzParameter::isHertz(double value) const { return std::abs(value) > m_maximum; }

	std::optional<double> MegahertzParameter::hertz() const
	{
		const std::optional<double> v = value();
		if (!v)
			return std::nullopt;
		// With a maximum of 50, a value of 5 gives 5e6 Hz, while 5e6 is already hertz and is
		// returned as it is.
		return isHertz(*v) ? *v : *v * kHzPerMHz;
	}

	void MegahertzParameter::configure(const Properties* p)
	{
		if (!p)
			return;
		std::optional<double> read = value();
		if (readUnderAnyName([&](const std::string& key) { return p->param(key, read); }))
			setValue(read && isHertz(*read) ? std::optional<double>(*read / kHzPerMHz) : read);
	}

	std::string MegahertzParameter::keptText(const std::string& text) const
	{
		double v = 0;
		// With a maximum of 50, "5000000" is kept as "5"; unparsable or in-range text passes
		// through unchanged.
		if (!detail::fromText(text, v) || !isHertz(v))
			return text;
		return numberText(v / kHzPerMHz);
	}
}
